#include "shell/font_binding.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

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
