#include "game/output_capture.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace varn {
namespace {

std::vector<std::string> lines_of(const OutputCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.tail().lines) out.emplace_back(line);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct OutputCase {
  std::string name;
  std::string input;  // bytes on the stream, then its end
  std::vector<std::string> stored;
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const OutputCase& row, std::ostream* out) { *out << row.name; }

class OutputSplitting : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputSplitting, StoresEachLineRedactedAndPrefixed) {
  const OutputCase& row = GetParam();
  auto capture = std::make_shared<OutputCapture>();
  auto secrets = std::make_shared<KnownSecrets>();
  secrets->add("ticket_0123456789abcdefghijklmnopqrst");
  secrets->add("");
  OutputLineSplitter splitter("stdout", capture, secrets);
  // Fed in small pieces, so lines cross chunk edges.
  for (std::size_t at = 0; at < row.input.size(); at += 7) {
    splitter.feed(bytes_of(std::string_view(row.input).substr(at, 7)));
  }
  splitter.finish();
  EXPECT_EQ(lines_of(*capture), row.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputSplitting,
    ::testing::Values(
        OutputCase{"TrailingCarriageReturnTrimmed", "abc\r\n", {"[stdout] abc"}},
        OutputCase{"InnerCarriageReturnIsAControlCharacter", "a\rb\n", {"[stdout] [REDACTED]"}},
        OutputCase{"EmptyLine", "\n", {"[stdout] "}},
        OutputCase{"LastLineWithoutNewline", "one\ntwo", {"[stdout] one", "[stdout] two"}},
        OutputCase{"LineOfExactly4096Bytes", std::string(4096, 'w') + "\n", {"[stdout] " + std::string(4096, 'w')}},
        OutputCase{"LineOf4097Bytes", std::string(4097, 'w') + "\nnext\n",
                   {"[stdout] [OVERSIZED LINE OMITTED]", "[stdout] next"}},
        OutputCase{"CarriageReturnCountsTowardTheCap", std::string(4096, 'w') + "\r\n",
                   {"[stdout] [OVERSIZED LINE OMITTED]"}},
        OutputCase{"InvalidBytesBecomeReplacementCharacters", "x\xff" "y\n", {"[stdout] x\xEF\xBF\xBDy"}},
        OutputCase{"ManyInvalidBytesGrowPastTheCap", std::string(2000, '\xff') + "\n",
                   {"[stdout] [OVERSIZED LINE OMITTED]"}},
        OutputCase{"KnownSecretAnywhere", "joined ticket_0123456789abcdefghijklmnopqrst now\n",
                   {"[stdout] [REDACTED]"}}),
    [](const ::testing::TestParamInfo<OutputCase>& row) { return row.param.name; });

TEST(OutputTail, KeepsAtMostTheCapAndMarksTheDrop) {
  OutputCapture capture;
  // "[stdout] " + 1014 bytes = 1023, counted 1024: 48 lines total exactly 49152.
  const std::string line(1014, 'x');
  for (int i = 0; i < 48; ++i) capture.push_output_line("stdout", line, {});
  EXPECT_EQ(capture.total_bytes(), 49152u);
  EXPECT_FALSE(capture.tail().truncated);
  EXPECT_EQ(capture.tail().lines.size(), 48u);
  capture.push_output_line("stdout", "one more", {});
  const OutputTail tail = capture.tail();
  EXPECT_TRUE(tail.truncated);
  EXPECT_LE(capture.total_bytes(), 49152u);
  EXPECT_EQ(tail.lines.size(), 48u);
  EXPECT_EQ(std::string(tail.lines.back()), "[stdout] one more");
}

TEST(OutputTail, AReadFailureLineComesBeforeThePendingPartialLine) {
  auto capture = std::make_shared<OutputCapture>();
  OutputLineSplitter splitter("stderr", capture, std::make_shared<KnownSecrets>());
  splitter.feed(bytes_of("abc"));
  capture->push_output_line("stderr", kOutputReadFailedText, {});
  splitter.finish();
  EXPECT_EQ(lines_of(*capture), (std::vector<std::string>{"[stderr] [OUTPUT READ FAILED]", "[stderr] abc"}));
}

}  // namespace
}  // namespace varn
