#pragma once
// The page's content security policy: the configured text split into directives, and the
// header value the asset handler sends with an HTML file (hashes and nonces appended).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

using ContentSecurityPolicy = std::vector<CspDirective>;

// Placeholders an HTML file may carry where a fresh nonce belongs (the launcher's page has none).
inline constexpr std::string_view kScriptNoncePlaceholder = "__VARN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VARN_STYLE_NONCE__";

// Directives are separated by ";", sources by white space; empty pieces are dropped.
ContentSecurityPolicy parse_csp(std::string_view text);
std::string write_csp(const ContentSecurityPolicy& policy);

struct CspSources {
  std::span<const std::string_view> script_hashes;  // global list first, then the file's own
  std::span<const std::string_view> style_hashes;
};

using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();  // from the operating system's random source

// Builds the header value for one HTML answer. Every nonce placeholder in `html` is replaced by
// a fresh nonce, which is also appended to its directive.
std::string html_csp_header(std::string_view configured_policy, std::string& html, const CspSources& sources,
                            const NonceSource& next_nonce = random_nonce);

}  // namespace varn
