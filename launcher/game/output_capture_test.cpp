#include "game/output_capture.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "game/game_session.hpp"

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
        OutputCase{"OneReplacementPerIllFormedSequence", "\xE2\x82" "A \xF0\x9F\x98\n", {"[stdout] \xEF\xBF\xBD" "A \xEF\xBF\xBD"}},
        // The pieces are 7 bytes: the euro sign's three bytes fall into two of them.
        OutputCase{"SequenceAcrossTwoReads", "abcdef\xE2\x82\xAC\n", {"[stdout] abcdef\xE2\x82\xAC"}},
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


void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(wrote, 0);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// The pump on the run time, over real descriptors.
class OutputPump : public ::testing::Test {
 protected:
  void run_pump(int fd, std::string_view stream, SharedKnownSecrets secrets = std::make_shared<KnownSecrets>()) {
    auto pumped = asio::co_spawn(runtime.executor(), pump_game_output(ChildPipe(fd), std::string(stream), capture, secrets),
                                 asio::use_future);
    ASSERT_EQ(pumped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    pumped.get();
  }

  Runtime runtime{RuntimeOptions{2, 1, {}}};
  std::shared_ptr<OutputCapture> capture = std::make_shared<OutputCapture>();
};

TEST_F(OutputPump, AReadFailureStoresItsLineThenThePendingPartialLineAndEnds) {
  // A stream socket whose peer went away with bytes it never read: the bytes already sent
  // arrive, then the next read fails with a reset.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  write_all(ends[1], "one\nabc");
  write_all(ends[0], "x");  // left unread at the peer
  ::close(ends[1]);
  run_pump(ends[0], "stderr");
  EXPECT_EQ(lines_of(*capture),
            (std::vector<std::string>{"[stderr] one", "[stderr] [OUTPUT READ FAILED]", "[stderr] abc"}));
}

TEST_F(OutputPump, ABusyPipeIsReadWholeAcrossChunksAndYields) {
  auto secrets = std::make_shared<KnownSecrets>();
  secrets->add("ticket_0123456789abcdefghijklmnopqrst");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Far more than one yield's worth, with lines of odd lengths so they cross every chunk edge.
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; input.size() < 600000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 997), 'q');
    if (i % 501 == 0) line += " ticket_0123456789abcdefghijklmnopqrst";
    input += line + "\n";
    expected.push_back(i % 501 == 0 ? "[stdout] [REDACTED]" : "[stdout] " + line);
  }
  input += std::string(5000, 'z') + "\nlast";
  expected.push_back("[stdout] [OVERSIZED LINE OMITTED]");
  expected.push_back("[stdout] last");
  std::thread writer([&] {
    write_all(fds[1], input);
    ::close(fds[1]);
  });
  run_pump(fds[0], "stdout", secrets);
  writer.join();
  const OutputTail tail = capture->tail();
  EXPECT_TRUE(tail.truncated);
  ASSERT_GE(tail.lines.size(), 10u);
  ASSERT_LE(tail.lines.size(), expected.size());
  const std::vector<std::string> kept(tail.lines.begin(), tail.lines.end());
  EXPECT_EQ(kept, std::vector<std::string>(expected.end() - static_cast<std::ptrdiff_t>(kept.size()), expected.end()));
}

TEST_F(OutputPump, AnAbortEndsAPumpWhosePipeStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  write_all(fds[1], "before\npartial");
  SharedPumpTask pump = spawn_output_pump(runtime.executor(), ChildPipe(fds[0]), "stdout", capture,
                                          std::make_shared<KnownSecrets>());
  const auto stored_before = [&] { return lines_of(*capture) == std::vector<std::string>{"[stdout] before"}; };
  for (int i = 0; i < 3000 && !stored_before(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stored_before());
  pump->request_abort();
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = pump->done->try_receive().has_value();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  // An aborted pump stores nothing more: its partial line is lost.
  EXPECT_EQ(lines_of(*capture), std::vector<std::string>{"[stdout] before"});
  ::close(fds[1]);
}

TEST_F(OutputPump, AnAbortEndsAPumpWhosePipeIsNeverEmpty) {
  // A writer that keeps the pipe full: the pump's reads never wait, and the abort must still land.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> stop{false};
  // Once the pump is gone the writer's next write fails instead of ending the test binary.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::thread writer([&] {
    std::string lines;
    while (lines.size() < 65536) lines += "a flood of plain words\n";
    while (!stop.load()) {
      if (::write(fds[1], lines.data(), lines.size()) <= 0) break;
    }
  });
  SharedPumpTask pump = spawn_output_pump(runtime.executor(), ChildPipe(fds[0]), "stdout", capture,
                                          std::make_shared<KnownSecrets>());
  // The abort comes once the pump is inside the flood: it has stored lines of it.
  const auto reading = [&] { return !lines_of(*capture).empty(); };
  for (int i = 0; i < 3000 && !reading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reading());  // no ASSERT: the writer thread must still be stopped and joined below
  pump->request_abort();
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = pump->done->try_receive().has_value();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  stop = true;
  writer.join();  // its write fails once the pump has closed the reading end
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace varn
