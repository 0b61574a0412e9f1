/*
 * Turns 16-byte identifiers into text and back, and makes random ones. The text's length alone
 * picks the form to try, and a wrapper is checked and cut off first. The digit reader thus gets
 * exactly 32 or 36 characters, which keeps its writes inside the 16 bytes.
 */
#include "base/uuid.hpp"

#include "base/crypto.hpp"

namespace varn {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 32 hex digits; in the hyphenated form a hyphen must sit after digits 8, 12, 16
// and 20 and nowhere else.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Indexes include earlier hyphens: 12 digits plus the hyphen at 8 give 13.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) return std::nullopt;
    auto& byte = uuid.bytes[digit / 2];
    // The high digit overwrites, the low one is merged in: "3e" gives 0x30, then 0x3e.
    byte = static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : byte | value);
    ++digit;
  }
  return uuid;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes: the first 4 make 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view urn_prefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(urn_prefix)) return std::nullopt;
      return parse_digits(text.substr(urn_prefix.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid random_uuid_v4() {
  Uuid uuid;
  random_fill(uuid.bytes);
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  // Keeps the low six bits: 0xff becomes 0xbf, so this byte's first digit is 8, 9, a or b.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

}  // namespace varn
