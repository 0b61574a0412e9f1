#pragma once
// The bounded, redacted tail of what the game writes to its standard output and error. Two
// pump tasks cut the raw bytes into lines (4096 raw bytes at most), decode them lossily, drop
// every line that might carry a secret and keep the last 49152 counted bytes for a crash
// report. Nothing of it reaches the log or the page; every buffer that held raw output is
// wiped before it is reused or freed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "platform/child_process.hpp"

namespace varn {

inline constexpr std::size_t kOutputReadBytes = 2048;
inline constexpr std::size_t kOutputLineMaxBytes = 4096;
// A pump whose reads never wait lets other tasks run after this much.
inline constexpr std::size_t kOutputYieldBytes = 65536;
inline constexpr std::uint64_t kOutputTailMaxBytes = 49152;
inline constexpr std::string_view kOutputReadFailedText = "[OUTPUT READ FAILED]";

// Texts wiped when the last holder lets go; never changed once the pumps run.
class KnownSecrets {
 public:
  void add(std::string_view secret) { secrets_.emplace_back(secret); }
  std::vector<std::string_view> views() const;
  std::size_t size() const { return secrets_.size(); }

 private:
  std::vector<SecretString> secrets_;
};
using SharedKnownSecrets = std::shared_ptr<const KnownSecrets>;

struct OutputTail {
  std::vector<WipedString> lines;
  bool truncated = false;
};

class OutputCapture {
 public:
  // Trims trailing carriage returns, redacts, prefixes "[stream] ", appends, enforces the cap.
  void push_output_line(std::string_view stream, std::string_view text, std::span<const std::string_view> secrets);
  // Lossy UTF-8 decoding (or the oversize text), then push_output_line.
  void record_output_line(std::string_view stream, std::span<const std::uint8_t> raw, bool oversize,
                          std::span<const std::string_view> secrets);
  OutputTail tail() const;
  std::uint64_t total_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<WipedString> lines_;
  std::uint64_t total_bytes_ = 0;
  bool truncated_ = false;
};
using SharedOutputCapture = std::shared_ptr<OutputCapture>;

// Cuts a byte stream into lines for the capture; shared by the pump and its tests.
class OutputLineSplitter {
 public:
  OutputLineSplitter(std::string_view stream, SharedOutputCapture capture, SharedKnownSecrets secrets);
  ~OutputLineSplitter();
  void feed(std::span<const std::uint8_t> chunk);
  // The pending last line (without a newline), then wipes the line buffer.
  void finish();

 private:
  void wipe_line();

  std::string stream_;
  SharedOutputCapture capture_;
  SharedKnownSecrets secrets_;
  std::vector<std::string_view> secret_views_;
  WipedBytes line_;
  bool oversize_ = false;
};

// Reads the pipe to its end (or its first failure) into the capture.
asio::awaitable<void> pump_game_output(ChildPipe pipe, std::string stream, SharedOutputCapture capture,
                                       SharedKnownSecrets secrets);

}  // namespace varn
