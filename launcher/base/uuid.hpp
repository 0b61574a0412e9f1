#pragma once
// 128-bit identifiers: the text forms the launcher reads, and random version-4 values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case, hyphenated 8-4-4-4-12 (36 characters).
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

// Accepts 32 hexadecimal digits of either case, plain or hyphenated 8-4-4-4-12; the hyphenated
// form also inside one pair of braces or after the prefix "urn:uuid:" (lower case, exactly as
// written). Nothing else: no white space, no braces around the plain form, no prefix plus braces.
std::optional<Uuid> parse_uuid(std::string_view text);

// 122 random bits from the system's random source, with the version (4) and variant (10) bits set.
Uuid random_uuid_v4();

}  // namespace varn
