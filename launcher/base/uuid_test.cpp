#include "base/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace varn {
namespace {

constexpr Uuid kSample{{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00}};

TEST(ParseUuid, AcceptsEveryStandardForm) {
  const char* const accepted[] = {
      "123e4567-e89b-12d3-a456-426614174000",           // hyphenated
      "123E4567-E89B-12D3-A456-426614174000",           // upper case
      "123e4567-E89b-12D3-a456-426614174000",           // mixed case
      "123e4567e89b12d3a456426614174000",               // plain
      "123E4567E89B12D3A456426614174000",               // plain, upper case
      "{123e4567-e89b-12d3-a456-426614174000}",         // braced
      "urn:uuid:123e4567-e89b-12d3-a456-426614174000",  // URN
      "urn:uuid:123E4567-E89B-12D3-A456-426614174000",  // URN, upper-case digits
  };
  for (const char* text : accepted) {
    const auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(*uuid, kSample) << text;
  }
}

TEST(ParseUuid, RefusesEverythingElse) {
  const char* const refused[] = {
      "",
      "123e4567e89b12d3a45642661417400",                    // 31 digits
      "123e4567e89b12d3a4564266141740000",                  // 33 digits
      "123e4567-e89b-12d3-a456-42661417400",                // 35 characters, one digit short
      "123e4567-e89b-12d3-a456-4266141740000",              // 37 characters
      "123e456-7e89b-12d3-a456-426614174000",               // first hyphen one early
      "123e4567-e89b-12d3a-456-426614174000",               // fourth group too long
      "123e4567e-89b-12d3-a456-426614174000",               // hyphen after 9 digits
      "123e4567-e89b-12d3-a456-4266-14174000",              // hyphen in the last group
      "123e4567+e89b+12d3+a456+426614174000",               // other separators
      "{123e4567e89b12d3a456426614174000}",                 // braces around the plain form
      "{123e4567-e89b-12d3-a456-426614174000",              // unclosed brace
      "123e4567-e89b-12d3-a456-426614174000}",              // closing brace only
      "(123e4567-e89b-12d3-a456-426614174000)",             // other brackets
      "urn:uuid:{123e4567-e89b-12d3-a456-426614174000}",    // URN with braces
      "urn:uuid:123e4567e89b12d3a456426614174000",          // URN with the plain form
      "URN:UUID:123e4567-e89b-12d3-a456-426614174000",      // prefix in upper case
      "uuid:123e4567-e89b-12d3-a456-426614174000",          // partial prefix
      "{urn:uuid:123e4567-e89b-12d3-a456-426614174000}",    // prefix inside braces
      "123g4567-e89b-12d3-a456-426614174000",               // non-hex digit
      "123e4567-e89b-12d3-a456-42661417400 ",               // trailing space in place of a digit
      " 123e4567-e89b-12d3-a456-426614174000",              // leading white space
      "123e4567-e89b-12d3-a456-426614174000\n",             // trailing line feed
      "0x123e4567e89b12d3a456426614174000",                 // hex prefix
  };
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text).has_value()) << '"' << text << '"';
  // A NUL inside is not the end of the text.
  EXPECT_FALSE(parse_uuid(std::string("123e4567-e89b-12d3-a456-42661417400\0", 36)).has_value());
}

TEST(Uuid, WritesLowerCaseHyphenated) {
  EXPECT_EQ(kSample.to_string(), "123e4567-e89b-12d3-a456-426614174000");
  const Uuid high{{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}};
  EXPECT_EQ(high.to_string(), "ffeeddcc-bbaa-9988-7766-554433221100");
}

TEST(RandomUuidV4, SetsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = random_uuid_v4();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] >> 6, 0b10);
    const std::string text = uuid.to_string();
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(parse_uuid(text), uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The 122 random bits do vary: across 200 draws every byte position takes several values.
  for (std::size_t position = 0; position < 16; ++position) {
    std::set<std::uint8_t> values;
    for (int i = 0; i < 64; ++i) values.insert(random_uuid_v4().bytes[position]);
    EXPECT_GT(values.size(), 4u) << position;
  }
}

}  // namespace
}  // namespace varn
