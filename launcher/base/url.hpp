#pragma once
// A URL parser and serialiser after the WHATWG URL Standard, for the addresses the launcher
// trusts (API origin, download origins) and the local page's address. Parsing never throws;
// a URL that does not parse is std::nullopt. Every serialised part is ASCII.
//
// Non-ASCII host names go through libidn2 (UTS #46, non-transitional), which also applies the
// IDNA2008 label rules: a few hosts a browser accepts (emoji, some symbols, hyphens at label
// ends, digits breaking the bidi rule) do not parse here. It fails closed; no host parses to a
// different result than in a browser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

struct Url {
  std::string scheme;  // lower-cased, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a domain in ASCII form, a dotted IPv4 address, a bracketed IPv6
  // address, or (non-special schemes) the opaque host as written. "" is the empty host of
  // "file:///x"; nullopt is no host at all ("mailto:x", "foo:/x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  // The serialised path as URL.pathname gives it: "/a/b", "" (a non-special URL with no
  // path), or the opaque path of "mailto:x" when opaque_path is set.
  std::string path;
  std::optional<std::string> query;     // without "?"; "" is the empty query of "x?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque_path = false;

  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs of those),
  // "null" for every other URL.
  std::string origin() const;
  // The path's segments: "/a/b/" gives {"a", "b", ""}, "/" gives {""}; an opaque path gives
  // itself as the one segment, an empty path none.
  std::vector<std::string> path_segments() const;
  bool is_special() const;

  bool operator==(const Url&) const = default;
};

// Parses input (UTF-8; ill-formed sequences count as U+FFFD) as a URL, relative to base when
// one is given.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The scheme's default port (443 for https, 80 for http, ...), none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, as URLSearchParams reads and writes it.
FormPairs parse_form_pairs(std::string_view text);
std::string serialize_form_pairs(const FormPairs& pairs);
// What URLSearchParams.append does to a URL: the query is read as pairs, the new pairs are
// added, and the query becomes their serialisation (none when that is empty).
void append_form_pairs(Url& url, const FormPairs& pairs);

}  // namespace varn
