#include "auth/account_input.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace varn {
namespace {

// Length in bytes of the White_Space character starting at `offset`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return 0;
  return static_cast<std::size_t>(i) - offset;
}

// Length in bytes of the White_Space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(bytes, 0, i, c);
  if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return 0;
  return end - static_cast<std::size_t>(i);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = white_space_at(text, begin);
    if (width == 0) break;
    begin += width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t width = white_space_before(text, end);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(begin, end - begin);
}

SecretString remove_white_space(std::string_view text) {
  SecretString out;
  out.storage().reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t width = white_space_at(text, i); width != 0) {
      i += width;
      continue;
    }
    // Copy one byte at a time; a broken sequence stays as it is and fails the caller's test.
    out.storage().push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace varn
