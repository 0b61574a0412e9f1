#include "game/output_capture.hpp"

#include <array>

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
  std::string redacted = redact_log_line(text, secrets);
  WipedString entry;
  entry.reserve(stream.size() + 3 + redacted.size());
  entry.append("[").append(stream).append("] ").append(redacted);
  secure_wipe(redacted.data(), redacted.size());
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
  WipedString text;
  text.reserve(raw.size());
  const auto* bytes = raw.data();
  std::size_t i = 0;
  while (i < raw.size()) {
    if (bytes[i] < 0x80) {
      text.push_back(static_cast<char>(bytes[i]));
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes + i, raw.size() - i);
    if (length == 0) {
      text.append("\xEF\xBF\xBD");
      ++i;
    } else {
      text.append(reinterpret_cast<const char*>(bytes + i), length);
      i += length;
    }
  }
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
}

OutputLineSplitter::~OutputLineSplitter() { secure_wipe(line_.data(), line_.capacity()); }

void OutputLineSplitter::feed(std::span<const std::uint8_t> chunk) {
  for (std::uint8_t byte : chunk) {
    if (byte == '\n') {
      capture_->record_output_line(stream_, line_, oversize_, secret_views_);
      secure_wipe(line_.data(), line_.capacity());
      line_.clear();
      oversize_ = false;
    } else if (oversize_) {
      continue;
    } else if (line_.size() >= kOutputLineMaxBytes) {
      secure_wipe(line_.data(), line_.capacity());
      line_.clear();
      oversize_ = true;
    } else {
      line_.push_back(byte);
    }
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
  for (;;) {
    auto got = co_await pipe.async_read(buffer);
    if (!got) {
      capture->push_output_line(stream, kOutputReadFailedText, {});
      break;
    }
    if (*got == 0) break;
    splitter.feed(std::span<const std::uint8_t>(buffer.data(), *got));
    secure_wipe(buffer.data(), buffer.size());
  }
  splitter.finish();
  secure_wipe(buffer.data(), buffer.size());
}

}  // namespace varn
