#include "shell/font_binding.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn {
namespace {

// The family fontconfig picks for `request` under the given configuration text.
std::string matched_family(const std::string& config_text, const char* request) {
  FcConfig* config = FcConfigCreate();
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(config_text.c_str()), FcTrue));
  FcConfigBuildFonts(config);
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(request));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::string family;
  FcChar8* name = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
    family = reinterpret_cast<const char*>(name);
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return family;
}

// The family list of `request` after the configuration's substitutions, as the engine sees it
// before it matches.
std::vector<std::string> substituted_families(const std::string& config_text, const char* request) {
  FcConfig* config = FcConfigCreate();
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(config_text.c_str()), FcTrue));
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(request));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  std::vector<std::string> families;
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    families.emplace_back(reinterpret_cast<const char*>(name));
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return families;
}

// Needs the system configuration and the Inter fonts (fonts-inter), which the setup installs.
TEST(FontBinding, PageFamiliesMissingOnLinuxMatchTheFallbackWhileOthersKeepTheirMatch) {
  const std::string config = font_binding_config("/etc/fonts/fonts.conf");
  for (std::string_view family : kBoundFamilies)
    EXPECT_EQ(matched_family(config, std::string(family).c_str()), kFallbackFamily) << family;
  EXPECT_EQ(matched_family(config, "Inter"), "Inter");
  // Names the page does not use are matched as the system would.
  const std::string system = matched_family("<fontconfig><include>/etc/fonts/fonts.conf</include></fontconfig>", "Segoe UI Mono");
  EXPECT_EQ(matched_family(config, "Segoe UI Mono"), system);
}

// WebKit probes every family left in a request for a strong alias before it matches, a small
// match each: the system rules append some 90 families to any name, which cost ~1.3 ms for every
// size and weight of the page's first frame.
TEST(FontBinding, APageFamilyAskedForFirstLeavesOnlyTheFallbackToProbe) {
  const std::string config = font_binding_config("/etc/fonts/fonts.conf");
  for (std::string_view family : kBoundFamilies) {
    EXPECT_EQ(substituted_families(config, std::string(family).c_str()),
              std::vector<std::string>{std::string(kFallbackFamily)})
        << family;
  }
  // Further down another request's list the name is replaced where it stands, and the list kept.
  const auto later = substituted_families(config, "Cascadia Code,Segoe UI");
  ASSERT_GE(later.size(), 3u);
  EXPECT_EQ(later[0], "Cascadia Code");
  EXPECT_EQ(later[1], kFallbackFamily);
}

TEST(FontBinding, TheBasePathIsWrittenAsXmlText) {
  const std::string config = font_binding_config("/home/a&b/<x>/fonts.conf");
  EXPECT_NE(config.find("<include ignore_missing=\"yes\">/home/a&amp;b/&lt;x&gt;/fonts.conf</include>"), std::string::npos);
  // Still a configuration fontconfig reads (the missing base is skipped).
  FcConfig* parsed = FcConfigCreate();
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(parsed, reinterpret_cast<const FcChar8*>(config.c_str()), FcTrue));
  FcConfigDestroy(parsed);
}

}  // namespace
}  // namespace varn
