/*
 * Checks the local test of a skin upload with a table of model names and base64 texts. The message
 * in each row shows which check refused the input, and so also fixes the order of the checks. No
 * session or network is involved.
 */
#include "community/skins.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace varn {
namespace {

// Both texts are spelled out again here, so a change of wording in the code fails the test.
constexpr std::string_view kShapeMessage = "Скин должен быть PNG 64×64 или 64×32 до 32 КБ.";
constexpr std::string_view kBrokenMessage = "Файл скина повреждён.";

// The PNG signature followed by filler up to `size` bytes; a size below 8 would cut the signature
// itself.
std::string png_of(std::size_t size) {
  std::vector<std::uint8_t> bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  bytes.resize(size, 0x42);
  return base64_encode(bytes);
}

std::string base64_of(std::vector<std::uint8_t> bytes) { return base64_encode(bytes); }

TEST(CheckSkinUpload, ModelLengthBase64SizeAndSignatureInThatOrder) {
  struct Row {
    std::string name;
    std::string model;
    std::string text;
    std::string_view message;  // empty: accepted
  };
  // Eight bytes encode to twelve characters ending in one "=", which the row without padding
  // relies on.
  const std::string eight = png_of(8);
  // The 45,001 exclamation marks are not base64, so getting the shape message proves the length
  // was tested before decoding. In the spare-bits row the last letter is "p" (41, binary 101001)
  // instead of "o" (40, 101000): the decoded bytes would be the same, but the two unused low bits
  // are no longer zero.
  const std::vector<Row> rows = {
      {"slim with the bare signature", "slim", eight, ""},
      {"classic at the size limit", "classic", png_of(32768), ""},
      {"one byte over the size limit", "classic", png_of(32769), kShapeMessage},
      {"model in another case", "Slim", eight, kShapeMessage},
      {"model in capitals", "CLASSIC", eight, kShapeMessage},
      {"model with a space", "slim ", eight, kShapeMessage},
      {"another model", "wide", eight, kShapeMessage},
      // A broken text under a bad model still gets the first message: the model is tested first.
      {"bad model before decoding", "Slim", "not base64!", kShapeMessage},
      {"45,000 well-formed bytes pass the length test, then fail the size", "slim", png_of(33750), kShapeMessage},
      {"45,001 bytes fail before decoding", "slim", std::string(45001, '!'), kShapeMessage},
      {"seven bytes", "slim", base64_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), kShapeMessage},
      {"empty text decodes to nothing", "slim", "", kShapeMessage},
      {"a JPEG", "slim", base64_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46}), kShapeMessage},
      {"a GIF", "slim", base64_of({'G', 'I', 'F', '8', '9', 'a', 0x40, 0x00, 0x40, 0x00}), kShapeMessage},
      {"padding left out", "slim", eight.substr(0, eight.find('=')), kBrokenMessage},
      {"line break inside", "slim", eight.substr(0, 4) + "\n" + eight.substr(4), kBrokenMessage},
      {"space inside", "slim", eight.substr(0, 4) + " " + eight.substr(4), kBrokenMessage},
      {"url-safe alphabet", "slim", "-_" + eight.substr(2), kBrokenMessage},
      {"non-zero spare bits", "slim", "iVBORw0KGgp=", kBrokenMessage},
  };
  // 33,750 bytes are 11,250 groups of three, hence exactly 45,000 characters without padding: the
  // longest text that gets as far as decoding.
  ASSERT_EQ(png_of(33750).size(), 45000u);
  ASSERT_EQ(eight, "iVBORw0KGgo=");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Status checked = check_skin_upload(row.model, row.text);
    if (row.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      // An assertion rather than an expectation, because `error()` is read next and needs a failed
      // status.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code, "SKIN_INVALID");
      EXPECT_EQ(checked.error().message, row.message);
      EXPECT_FALSE(checked.error().recoverable);
    }
  }
}

}  // namespace
}  // namespace varn
