/*
 * Turns the configured policy text into the header value for one HTML answer. The text is split
 * into directives, the nonce placeholders in the HTML are filled in place, and the nonces and
 * hashes are added to script-src and style-src before the directives are joined again. The HTML
 * must be sent as it stands after that call, because the header names the nonces just written into
 * it.
 */
#include "shell/csp.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace varn {
namespace {

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_csp_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_csp_space(text[i])) ++i;
    // White space at the end of the text leaves an empty word here, which is not kept.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Replaces each placeholder with a fresh nonce and returns the sources for them.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder, const NonceSource& next_nonce) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    std::string nonce = std::to_string(next_nonce());
    html.replace(at, placeholder.size(), nonce);
    // The search goes on behind the inserted digits, since the text after them has moved by the
    // difference in length.
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

void amend(ContentSecurityPolicy& policy, std::string_view directive, const std::vector<std::string>& nonces,
           std::span<const std::string_view> hashes) {
  // With nothing to add, the directive is neither changed nor created. Even one hash or nonce in
  // style-src would make browsers ignore its 'unsafe-inline'.
  if (nonces.empty() && hashes.empty()) return;
  auto found = std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == directive; });
  if (found == policy.end()) {
    policy.push_back(CspDirective{std::string(directive), {}});
    // The push may move the vector's storage, so the iterator is taken afresh.
    found = std::prev(policy.end());
  }
  auto& sources = found->sources;
  // A hash or nonce alone would shut out the page's own files, so 'self' must stay.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  sources.insert(sources.end(), nonces.begin(), nonces.end());
  for (std::string_view hash : hashes) sources.emplace_back(hash);
}

}  // namespace

ContentSecurityPolicy parse_csp(std::string_view text) {
  ContentSecurityPolicy policy;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view piece = text.substr(0, end);
    // The last piece may have no semicolon. Then end + 1 would wrap round to 0, the same text
    // would be read again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto words = split_sources(piece);
    if (words.empty()) continue;
    CspDirective directive{std::move(words.front()), {}};
    directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    policy.push_back(std::move(directive));
  }
  return policy;
}

std::string write_csp(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    // The call may be interrupted or give fewer bytes than asked for, so the loop goes on until
    // all eight are filled.
    ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A nonce from a broken random source would be guessable; there is no safe fallback.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::string html_csp_header(std::string_view configured_policy, std::string& html, const CspSources& sources,
                            const NonceSource& next_nonce) {
  ContentSecurityPolicy policy = parse_csp(configured_policy);
  // All script placeholders are filled before the first style placeholder, so the nonces are drawn
  // in that order even where a style element stands between two scripts.
  auto script_nonces = fill_nonces(html, kScriptNoncePlaceholder, next_nonce);
  auto style_nonces = fill_nonces(html, kStyleNoncePlaceholder, next_nonce);
  amend(policy, "script-src", script_nonces, sources.script_hashes);
  amend(policy, "style-src", style_nonces, sources.style_hashes);
  return write_csp(policy);
}

}  // namespace varn
