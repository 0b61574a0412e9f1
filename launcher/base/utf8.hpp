#pragma once
// One UTF-8 well-formedness rule for every reader and writer: overlong forms, surrogates and
// values past U+10FFFF are ill-formed, so no character can hide in an unusual encoding.

#include <cstddef>
#include <string_view>

namespace varn {

// Length of the well-formed sequence at `at` (lead byte >= 0x80), or 0 when it is not one.
// Inline: the redaction and the JSON writer call it once per non-ASCII character.
inline std::size_t utf8_sequence_length(const unsigned char* at, std::size_t remaining) {
  const unsigned char lead = at[0];
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  std::size_t length = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (remaining < length) return 0;
  if (at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

inline bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace varn
