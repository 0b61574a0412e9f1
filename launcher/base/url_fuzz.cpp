// The parser must never crash on any bytes, and what it writes must read back as the same URL:
// the launcher compares serialised origins and paths, so a second parse may not change them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const varn::Url& url) {
  const std::string href = url.href();
  for (unsigned char c : href) require(c >= 0x20 && c <= 0x7E);
  const auto again = varn::parse_url(href);
  require(again.has_value());
  require(*again == url);
  require(again->href() == href);
  (void)url.origin();
  (void)url.path_segments();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = varn::parse_url(input)) check_round_trip(*url);

  static const auto base = varn::parse_url("https://api.example/api/v1/servers?x#y");
  if (const auto url = varn::parse_url(input, &*base)) check_round_trip(*url);

  const auto pairs = varn::parse_form_pairs(input);
  const std::string serialized = varn::serialize_form_pairs(pairs);
  require(varn::parse_form_pairs(serialized) == pairs);
  return 0;
}
