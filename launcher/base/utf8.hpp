#pragma once
// One UTF-8 well-formedness rule for every reader and writer: overlong forms, surrogates and
// values past U+10FFFF are ill-formed, so no character can hide in an unusual encoding.

#include <cstddef>
#include <string_view>

namespace varn {

// What a lead byte promises: the sequence's length (0 for a byte that leads nothing) and the
// range its second byte must fall in, which rules out overlongs, surrogates and values past
// U+10FFFF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
};

inline Utf8Lead utf8_lead(unsigned char lead) {
  Utf8Lead out;
  if (lead >= 0xc2 && lead <= 0xdf) {
    out.length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    out.length = 3;
    if (lead == 0xe0) out.low = 0xa0;
    if (lead == 0xed) out.high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    out.length = 4;
    if (lead == 0xf0) out.low = 0x90;
    if (lead == 0xf4) out.high = 0x8f;
  }
  return out;
}

// Length of the well-formed sequence at `at` (lead byte >= 0x80), or 0 when it is not one.
// Inline: the redaction and the JSON writer call it once per non-ASCII character.
inline std::size_t utf8_sequence_length(const unsigned char* at, std::size_t remaining) {
  const Utf8Lead lead = utf8_lead(at[0]);
  if (lead.length == 0 || remaining < lead.length) return 0;
  if (at[1] < lead.low || at[1] > lead.high) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if ((at[i] & 0xc0) != 0x80) return 0;
  }
  return lead.length;
}

// Where no well-formed sequence starts at `at`: the length of its maximal subpart, the longest
// start of a well-formed sequence found there, at least one byte. One replacement character
// stands for it, so "E2 82 41" reads as one U+FFFD and "A", as Unicode's decoders do.
inline std::size_t utf8_ill_formed_length(const unsigned char* at, std::size_t remaining) {
  const Utf8Lead lead = utf8_lead(at[0]);
  if (lead.length == 0 || remaining < 2 || at[1] < lead.low || at[1] > lead.high) return 1;
  std::size_t length = 2;
  while (length < lead.length && length < remaining && (at[length] & 0xc0) == 0x80) ++length;
  return length;
}

// Appends `size` bytes decoded as UTF-8, each ill-formed subpart replaced by one U+FFFD.
template <class Text>
void append_utf8_lossy(Text& out, const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      // A run of ASCII is copied whole.
      std::size_t j = i + 1;
      while (j < size && bytes[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(bytes + i), j - i);
      i = j;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes + i, size - i);
    if (length != 0) {
      out.append(reinterpret_cast<const char*>(bytes + i), length);
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += utf8_ill_formed_length(bytes + i, size - i);
    }
  }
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
