#include "game/output_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/defer.hpp>

#include "base/utf8.hpp"
#include "core/log_redaction.hpp"

namespace varn {

std::vector<std::string_view> KnownSecrets::views() const {
  std::vector<std::string_view> out;
  out.reserve(secrets_.size());
  for (const auto& secret : secrets_) {
    if (!secret.empty()) out.push_back(secret.view());  // an empty entry matches nothing
  }
  return out;
}

void OutputCapture::push_output_line(std::string_view stream, std::string_view text,
                                     std::span<const std::string_view> secrets) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // The line itself or a fixed text, written straight into the entry: no copy in between.
  const std::string_view redacted = redacted_view(text, secrets);
  WipedString entry;
  entry.reserve(stream.size() + 3 + redacted.size());
  entry.append("[").append(stream).append("] ").append(redacted);
  std::lock_guard lock(mutex_);
  total_bytes_ += entry.size() + 1;
  lines_.push_back(std::move(entry));
  while (total_bytes_ > kOutputTailMaxBytes && !lines_.empty()) {
    total_bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();  // the wiping allocator zeroes it
    truncated_ = true;
  }
}

void OutputCapture::record_output_line(std::string_view stream, std::span<const std::uint8_t> raw, bool oversize,
                                       std::span<const std::string_view> secrets) {
  if (oversize) {
    push_output_line(stream, kOversizedLineText, secrets);
    return;
  }
  // Plain ASCII decodes to itself: the raw bytes are judged where they are, without a copy.
  const auto first_high = std::find_if(raw.begin(), raw.end(), [](std::uint8_t byte) { return byte >= 0x80; });
  if (first_high == raw.end()) {
    push_output_line(stream, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), secrets);
    return;
  }
  WipedString text;
  text.reserve(raw.size());
  append_utf8_lossy(text, raw.data(), raw.size());
  push_output_line(stream, text, secrets);
}

OutputTail OutputCapture::tail() const {
  std::lock_guard lock(mutex_);
  OutputTail out;
  out.truncated = truncated_;
  out.lines.assign(lines_.begin(), lines_.end());
  return out;
}

std::uint64_t OutputCapture::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

OutputLineSplitter::OutputLineSplitter(std::string_view stream, SharedOutputCapture capture, SharedKnownSecrets secrets)
    : stream_(stream), capture_(std::move(capture)), secrets_(std::move(secrets)) {
  if (secrets_) secret_views_ = secrets_->views();
  line_.reserve(kOutputLineMaxBytes);
  secure_wipe(line_.data(), line_.capacity());  // from here on, only written bytes need wiping
}

OutputLineSplitter::~OutputLineSplitter() { secure_wipe(line_.data(), line_.capacity()); }

// The buffer only grows by appends between two wipes, so the bytes it holds are all that was
// written since the last wipe; the rest of its capacity is still zero. The whole capacity is
// wiped once more when the splitter ends.
void OutputLineSplitter::wipe_line() {
  secure_wipe(line_.data(), line_.size());
  line_.clear();
}

void OutputLineSplitter::feed(std::span<const std::uint8_t> chunk) {
  // Whole runs between newlines at a time: the same rule as byte by byte (a byte past the cap
  // turns the line oversize, newlines end lines), without a branch per byte.
  const std::uint8_t* at = chunk.data();
  const std::uint8_t* const end = at + chunk.size();
  while (at < end) {
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const std::uint8_t* const run_end = newline ? newline : end;
    const std::size_t run = static_cast<std::size_t>(run_end - at);
    if (!oversize_ && run > 0) {
      if (line_.size() + run > kOutputLineMaxBytes) {
        wipe_line();
        oversize_ = true;
      } else {
        line_.insert(line_.end(), at, run_end);
      }
    }
    if (!newline) break;
    capture_->record_output_line(stream_, line_, oversize_, secret_views_);
    wipe_line();
    oversize_ = false;
    at = newline + 1;
  }
}

void OutputLineSplitter::finish() {
  if (!line_.empty() || oversize_) capture_->record_output_line(stream_, line_, oversize_, secret_views_);
  secure_wipe(line_.data(), line_.capacity());
  line_.clear();
  oversize_ = false;
}

asio::awaitable<void> pump_game_output(ChildPipe pipe, std::string stream, SharedOutputCapture capture,
                                       SharedKnownSecrets secrets) {
  OutputLineSplitter splitter(stream, capture, std::move(secrets));
  std::array<std::uint8_t, kOutputReadBytes> buffer{};
  // Also when the monitor aborts the task in the middle of a chunk.
  struct WipeOnExit {
    std::array<std::uint8_t, kOutputReadBytes>& bytes;
    ~WipeOnExit() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe_buffer{buffer};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t since_yield = 0;
  for (;;) {
    auto got = co_await pipe.async_read(buffer);
    if (!got) {
      capture->push_output_line(stream, kOutputReadFailedText, {});
      break;
    }
    if (*got == 0) break;
    splitter.feed(std::span<const std::uint8_t>(buffer.data(), *got));
    secure_wipe(buffer.data(), buffer.size());
    // A game that floods its output keeps the pipe full, so reads never wait; the pump lets
    // the run time's other tasks (and an abort) in now and then.
    since_yield += *got;
    if (since_yield >= kOutputYieldBytes) {
      since_yield = 0;
      co_await asio::defer(executor, asio::use_awaitable);
    }
  }
  splitter.finish();
}

}  // namespace varn
