/*
 * Checks how append_utf8_lossy replaces ill-formed bytes, using one parameterised test over a
 * table of byte strings. Each row writes its expected text in a short notation, which is expanded
 * to real UTF-8 before the comparison.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varn {
namespace {

struct LossyCase {
  // Also becomes the test name's suffix, so it must be unique and hold only characters GoogleTest
  // accepts there.
  std::string name;
  std::string bytes;
  std::string decoded;  // "R" stands for one U+FFFD
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const LossyCase& row, std::ostream* out) { *out << row.name; }

// Every 'R' is expanded, so a row cannot expect a literal capital R in its output.
std::string with_replacements(const std::string& pattern) {
  std::string out;
  for (const char c : pattern) {
    if (c == 'R') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

class LossyUtf8 : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const LossyCase& row = GetParam();
  std::string out;
  append_utf8_lossy(out, reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size());
  EXPECT_EQ(out, with_replacements(row.decoded));
}

// A truncated sequence gives one replacement for all its valid leading bytes, but a second byte
// outside the lead's range leaves the lead to be replaced alone. So F0 9F gives one, while F0 8F
// BF BF gives four, as F0 needs at least 90 next and the rest lead nothing. In the mixed example
// F1 80 80, E1 80 and C2 give one each before "b".
INSTANTIATE_TEST_SUITE_P(
    Rows, LossyUtf8,
    ::testing::Values(
        LossyCase{"WellFormedPassesUnchanged", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                  "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        LossyCase{"TruncatedThreeByteBeforeAscii", "\xE2\x82" "A", "RA"},
        LossyCase{"TruncatedTwoByteBeforeAscii", "\xC3" "A", "RA"},
        LossyCase{"TruncatedTwoByteAtTheEnd", "a\xC3", "aR"},
        LossyCase{"TruncatedThreeByteAtTheEnd", "a\xE2\x82", "aR"},
        LossyCase{"ThreeByteLeadAlone", "\xE2" "A", "RA"},
        LossyCase{"TruncatedFourByteBeforeAscii", "\xF0\x9F\x98" "A", "RA"},
        LossyCase{"TruncatedFourByteAtTheEnd", "\xF0\x9F", "R"},
        LossyCase{"TruncatedThenWellFormed", "\xE2\x82\xE2\x82\xAC", "R\xE2\x82\xAC"},
        LossyCase{"TwoTruncatedInARow", "\xE1\x80\xE1\x80", "RR"},
        LossyCase{"OverlongTwoByte", "\xC0\xAF\xC1\xBF", "RRRR"},
        LossyCase{"OverlongThreeByte", "\xE0\x80\xAF", "RRR"},
        LossyCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", "RRRR"},
        LossyCase{"Surrogate", "\xED\xA0\x80", "RRR"},
        LossyCase{"TruncatedSurrogateNeighbour", "\xED\x9F" "A", "RA"},
        LossyCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "RRRR"},
        LossyCase{"LeadBytePastF4", "\xF5\x80\x80\x80", "RRRR"},
        LossyCase{"ByteFF", "a\xFF" "b", "aRb"},
        LossyCase{"LoneContinuationBytes", "\x80\x80\xBF", "RRR"},
        // The mixed example of Unicode's own text on substitution of maximal subparts.
        LossyCase{"UnicodeMixedExample", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "aRRRbRcRRd"}),
    [](const ::testing::TestParamInfo<LossyCase>& row) { return row.param.name; });

}  // namespace
}  // namespace varn
