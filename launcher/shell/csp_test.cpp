/*
 * Checks the policy code in two steps: first splitting and writing alone, then the whole header
 * for one HTML answer. The header cases share one test body, which compares both results of the
 * call, the header value and the rewritten HTML. A counter stands in for the random source there,
 * so the expected nonces can be written out.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell_config.hpp"

namespace varn {
namespace {

// Hashes are copied into the header unchecked, so one well-formed value serves all the cases.
constexpr std::string_view kHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// The text comes back unchanged only while kPagePolicy is written with single spaces, "; " between
// directives and no semicolon at the end.
TEST(CspTest, ConfiguredPolicySurvivesSplittingAndWriting) {
  EXPECT_EQ(write_csp(parse_csp(kPagePolicy)), kPagePolicy);
  auto policy = parse_csp(kPagePolicy);
  ASSERT_EQ(policy.size(), 9u);
  EXPECT_EQ(policy[5].name, "connect-src");
  EXPECT_EQ(policy[5].sources, std::vector<std::string>{"'none'"});
}

TEST(CspTest, StrayWhiteSpaceAndEmptyDirectivesAreDropped) {
  EXPECT_EQ(write_csp(parse_csp("  default-src\t'self' ;; ;img-src  'self'   data: ;")),
            "default-src 'self'; img-src 'self' data:");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct HeaderCase {
  const char* name;
  std::string_view policy;
  std::string html;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  std::string expected_header;
  std::string expected_html;
};

class HtmlHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HtmlHeaderTest, AppendsHashesAndNonces) {
  const HeaderCase& c = GetParam();
  // The call rewrites the HTML it is given, and the parameter is const, so it works on a copy.
  std::string html = c.html;
  // The first nonce is 7 and each further one is one higher: two scripts and a style get 7, 8 and
  // 9, the style last wherever it stands.
  std::uint64_t next = 7;
  std::string header = html_csp_header(c.policy, html, CspSources{c.script_hashes, c.style_hashes},
                                       [&next] { return next++; });
  EXPECT_EQ(header, c.expected_header);
  EXPECT_EQ(html, c.expected_html);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlHeaderTest,
    testing::Values(
        // The launcher's page: the script hash joins script-src; style-src keeps 'unsafe-inline'
        // working because nothing is added there.
        HeaderCase{"LauncherPage", kPagePolicy, "<p>", {kHash}, {},
                   "default-src 'self'; script-src 'self' " + std::string(kHash) +
                       "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                       "connect-src 'none'; object-src 'none'; base-uri 'self'; frame-src 'none'",
                   "<p>"},
        HeaderCase{"NothingToAdd", "script-src 'self'; style-src 'unsafe-inline'", "<p>", {}, {},
                   "script-src 'self'; style-src 'unsafe-inline'", "<p>"},
        // A hash alone would shut out the page's own script file.
        HeaderCase{"SelfIsAddedWhenMissing", "script-src 'strict-dynamic'", "", {kHash}, {},
                   "script-src 'strict-dynamic' 'self' " + std::string(kHash), ""},
        HeaderCase{"DirectiveIsCreatedWhenMissing", "default-src 'none'", "", {kHash}, {},
                   "default-src 'none'; script-src 'self' " + std::string(kHash), ""},
        // Each placeholder gets its own nonce, in document order, before the hashes.
        HeaderCase{"NoncesReplacePlaceholders", "script-src 'self'; style-src 'self'",
                   "<script nonce=\"__VARN_SCRIPT_NONCE__\"></script><style nonce=\"__VARN_STYLE_NONCE__\">"
                   "</style><script nonce=\"__VARN_SCRIPT_NONCE__\"></script>",
                   {kHash}, {},
                   "script-src 'self' 'nonce-7' 'nonce-8' " + std::string(kHash) + "; style-src 'self' 'nonce-9'",
                   "<script nonce=\"7\"></script><style nonce=\"9\"></style><script nonce=\"8\"></script>"}),
    [](const testing::TestParamInfo<HeaderCase>& param_info) { return std::string(param_info.param.name); });

// Two equal 64-bit values would come up by chance once in 2^64 runs, so a failure here points to
// the source.
TEST(CspTest, RandomNoncesDiffer) {
  EXPECT_NE(random_nonce(), random_nonce());
}

}  // namespace
}  // namespace varn
