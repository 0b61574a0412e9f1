#include "policy/approved_sources.hpp"

#include <gtest/gtest.h>

namespace varn {
namespace {

const char* const kInvalidUrl = "INVALID_SOURCE_URL";
const char* const kInsecure = "INSECURE_SOURCE";
const char* const kNotOrigin = "INVALID_SOURCE_ORIGIN";

TEST(SourceUrl, CheckAndOriginRules) {
  struct Case {
    const char* address;
    const char* check;   // check_source_url: "" passes, else the code
    const char* origin;  // source_origin: the origin text, or the code
  };
  const Case cases[] = {
      {"https://cdn.example.org", "", "https://cdn.example.org"},
      {"https://cdn.example.org/", "", "https://cdn.example.org"},
      {"HTTPS://CDN.Example.ORG:443/", "", "https://cdn.example.org"},
      {"https://cdn.example.org:8443", "", "https://cdn.example.org:8443"},
      {"https://Bücher.example", "", "https://xn--bcher-kva.example"},
      {"https://[::1]:8443/", "", "https://[::1]:8443"},
      {"https://127.1/", "", "https://127.0.0.1"},
      {"https://cdn.example.org/files/a.jar", "", kNotOrigin},
      {"https://cdn.example.org/?", "", kNotOrigin},
      {"https://cdn.example.org?x=1", "", kNotOrigin},
      {"https://cdn.example.org//", "", kNotOrigin},
      // A path that resolves to "/" is an origin after parsing.
      {"https://cdn.example.org/a/..", "", "https://cdn.example.org"},
      {"https://cdn.example.org/#", kInsecure, kInsecure},
      {"https://cdn.example.org#top", kInsecure, kInsecure},
      {"http://cdn.example.org", kInsecure, kInsecure},
      {"wss://cdn.example.org", kInsecure, kInsecure},
      {"https://user@cdn.example.org", kInsecure, kInsecure},
      {"https://user:secret@cdn.example.org", kInsecure, kInsecure},
      {"https://:secret@cdn.example.org", kInsecure, kInsecure},
      {"https://cdn.example.org./", kInsecure, kInsecure},
      {"https://cdn.example.org.:8443/", kInsecure, kInsecure},
      {"file:///etc/passwd", kInsecure, kInsecure},
      {"mailto:owner@example.org", kInsecure, kInsecure},
      {"cdn.example.org", kInvalidUrl, kInvalidUrl},
      {"https://", kInvalidUrl, kInvalidUrl},
      {"https://cdn.example.org:99999/", kInvalidUrl, kInvalidUrl},
      {"https://a b/", kInvalidUrl, kInvalidUrl},
      {"", kInvalidUrl, kInvalidUrl},
  };
  const std::map<std::string, std::string> messages = {
      {kInvalidUrl, "Некорректный URL источника."},
      {kInsecure, "Разрешены только HTTPS URL без credentials и fragment."},
      {kNotOrigin, "Approved origin должен содержать только HTTPS host и port."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = check_source_url(c.address);
    if (std::string(c.check).empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << checked->href();
      EXPECT_EQ(checked.error(), (LauncherError{c.check, messages.at(c.check), false}));
    }
    const auto origin = source_origin(c.address);
    if (messages.contains(c.origin)) {
      ASSERT_FALSE(origin.has_value()) << *origin;
      EXPECT_EQ(origin.error(), (LauncherError{c.origin, messages.at(c.origin), false}));
    } else {
      ASSERT_TRUE(origin.has_value()) << origin.error();
      EXPECT_EQ(*origin, c.origin);
    }
  }
}

class ApproveComponentSource : public testing::Test {
 protected:
  ApproveComponentSource() {
    policy_.approved_sources = {
        {"https://mods.example.org", {FileKind::mod}, "https://example.org", "decision-1"},
        {"https://MODS.example.org:443/", {FileKind::library}, "https://example.org", "decision-2"},
        {"https://cdn.example.org:8443", {FileKind::client, FileKind::asset}, "https://example.org", "decision-3"},
        // Never passes load_policy; the walk must step over it, not fail on it.
        {"https://broken.example.org/path", {FileKind::java}, "https://example.org", "decision-4"},
        {"https://java.example.org", {FileKind::java}, "https://example.org", "decision-5"},
    };
  }
  Policy policy_;
};

TEST_F(ApproveComponentSource, AcceptsOnlyAnApprovedOriginForTheKind) {
  struct Case {
    const char* name;
    const char* address;
    FileKind kind;
    const char* code;  // "" when accepted
  };
  const Case cases[] = {
      {"exact origin", "https://mods.example.org/m/a.jar", FileKind::mod, ""},
      {"upper-case host and explicit 443", "https://MODS.EXAMPLE.ORG:443/m/a.jar", FileKind::mod, ""},
      {"query under the origin", "https://mods.example.org/a.jar?token=1", FileKind::mod, ""},
      {"second entry of the same origin adds its kind", "https://mods.example.org/l.jar", FileKind::library, ""},
      {"kind on neither entry of the origin", "https://mods.example.org/c.jar", FileKind::client,
       "SOURCE_NOT_APPROVED"},
      {"port 8443 source", "https://cdn.example.org:8443/c.jar", FileKind::client, ""},
      {"port 8443 source without the port", "https://cdn.example.org/c.jar", FileKind::client,
       "SOURCE_NOT_APPROVED"},
      {"port 443 source with port 8443", "https://mods.example.org:8443/a.jar", FileKind::mod,
       "SOURCE_NOT_APPROVED"},
      {"kind approved for another origin", "https://mods.example.org/x.png", FileKind::asset,
       "SOURCE_NOT_APPROVED"},
      {"sub-domain is another origin", "https://eu.mods.example.org/a.jar", FileKind::mod, "SOURCE_NOT_APPROVED"},
      {"bad source is skipped, a later one accepts", "https://java.example.org/jre.zip", FileKind::java, ""},
      {"bad source approves nothing", "https://broken.example.org/path", FileKind::java, "SOURCE_NOT_APPROVED"},
      // The URL rules come first, even where a source would match.
      {"http", "http://mods.example.org/a.jar", FileKind::mod, "INSECURE_SOURCE"},
      {"user name", "https://u@mods.example.org/a.jar", FileKind::mod, "INSECURE_SOURCE"},
      {"password", "https://:p@mods.example.org/a.jar", FileKind::mod, "INSECURE_SOURCE"},
      {"fragment", "https://mods.example.org/a.jar#x", FileKind::mod, "INSECURE_SOURCE"},
      {"host ending in a dot", "https://mods.example.org./a.jar", FileKind::mod, "INSECURE_SOURCE"},
      {"not a URL", "mods.example.org/a.jar", FileKind::mod, "INVALID_SOURCE_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto approved = approve_component_source(policy_, c.address, c.kind);
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(approved.has_value()) << approved.error();
      EXPECT_EQ(approved->href(), parse_url(c.address)->href());
    } else {
      ASSERT_FALSE(approved.has_value()) << approved->href();
      EXPECT_EQ(approved.error().code, c.code);
      EXPECT_FALSE(approved.error().recoverable);
    }
  }
}

TEST_F(ApproveComponentSource, RefusalMessage) {
  const auto refused = approve_component_source(policy_, "https://other.example.org/", FileKind::mod);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (LauncherError{"SOURCE_NOT_APPROVED",
                                            "Компонент требует официального источника, явно одобренного владельцем.",
                                            false}));
}

TEST(ApproveComponentSourceBuiltin, NoSourcesRefuseEveryValidAddress) {
  const auto policy = load_policy(
      R"({"api_origin":"https://api.example.org","approved_sources":[],"manifest_public_keys":{},)"
      R"("minimum_sequence":{},"max_manifest_bytes":4194304,"max_file_bytes":2147483648,)"
      R"("max_build_bytes":34359738368,"max_files":100000,"download_concurrency":4,"microsoft_client_id":null})");
  ASSERT_TRUE(policy.has_value()) << policy.error();
  for (FileKind kind : {FileKind::asset, FileKind::project_core, FileKind::config}) {
    const auto refused = approve_component_source(*policy, "https://api.example.org/x", kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "SOURCE_NOT_APPROVED");
  }
  EXPECT_EQ(approve_component_source(*policy, "http://api.example.org/x", FileKind::asset).error().code,
            "INSECURE_SOURCE");
}

}  // namespace
}  // namespace varn
