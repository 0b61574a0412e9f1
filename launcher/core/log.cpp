#include "core/log.hpp"

#include "core/managed_paths.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log_redaction.hpp"
#include "platform/files.hpp"

namespace varn {
namespace {

struct OpenLog {
  File file;
  std::uint64_t size = 0;
};

SysResult<OpenLog> open_log_file(const std::filesystem::path& file_path) {
  SysResult<File> file = varn::open_append(file_path);
  if (!file) return std::unexpected(file.error());
  const SysResult<std::uint64_t> size = file->size();
  if (!size) return std::unexpected(size.error());
  return OpenLog{std::move(*file), *size};
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Marks the lock broken when the section it guards is left by an exception, so that a
// half-done rotation or count is never built on.
class BreakOnUnwind {
 public:
  explicit BreakOnUnwind(bool& broken) noexcept : broken_(broken), exceptions_(std::uncaught_exceptions()) {}
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) broken_ = true;
  }
  BreakOnUnwind(const BreakOnUnwind&) = delete;
  BreakOnUnwind& operator=(const BreakOnUnwind&) = delete;

 private:
  bool& broken_;
  int exceptions_;
};

class Logger {
 public:
  Logger(std::filesystem::path folder, OpenLog log)
      : folder_(std::move(folder)),
        current_(folder_ / "launcher.log"),
        first_copy_(folder_ / "launcher.1.log"),
        second_copy_(folder_ / "launcher.2.log"),
        file_(std::move(log.file)),
        size_(log.size) {}

  void write(LogLevel level, LogTarget target, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    BreakOnUnwind guard(broken_);

    const std::string line = format_log_line(unix_seconds_now(), level, target, message);
    if (size_ + line.size() > kLogRotateBytes) {
      // Either rename may fail (the first time there is no launcher.1.log); the reopening
      // decides whether this line can be written.
      (void)varn::rename_entry(first_copy_, second_copy_);
      (void)varn::rename_entry(current_, first_copy_);
      SysResult<OpenLog> reopened = open_log_file(current_);
      // The old handle and its count stay, so the next line tries the rotation again.
      if (!reopened) return;
      file_ = std::move(reopened->file);
      size_ = reopened->size;
    }
    if (file_.write_all(line)) size_ += line.size();
  }

  // Under the lock, so a line being written finishes first; later ones find the lock broken.
  void retire() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    File closing = std::move(file_);
  }

  std::optional<std::filesystem::path> directory() {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    BreakOnUnwind guard(broken_);
    return folder_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  const std::filesystem::path folder_;
  const std::filesystem::path current_;
  const std::filesystem::path first_copy_;
  const std::filesystem::path second_copy_;
  File file_;
  std::uint64_t size_;
};

// Set once, then kept until the process ends; never freed, so a writer on another thread can
// never see it go.
std::atomic<Logger*> g_logger{nullptr};

// Loggers taken out by reset_logger_for_tests, kept reachable for the life of the process.
std::mutex g_retired_mutex;
std::vector<Logger*>* g_retired = nullptr;

}  // namespace

void init_logger(const std::filesystem::path& data_dir) noexcept {
  try {
    std::filesystem::path folder = data_dir / "logs";
    // Like every folder from the data folder down, never reached through a link.
    if (!ensure_managed_directory(folder, data_dir)) return;
    SysResult<OpenLog> opened = open_log_file(folder / "launcher.log");
    if (!opened) return;
    auto logger = std::make_unique<Logger>(std::move(folder), std::move(*opened));
    Logger* none = nullptr;
    if (g_logger.compare_exchange_strong(none, logger.get(), std::memory_order_acq_rel)) {
      logger.release();
    }
    // Otherwise the first logger stays, and this one closes the file it opened as it goes.
  } catch (...) {
    // Start-up goes on without a log.
  }
}

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::error: return "ERROR";
  }
  return {};
}

std::string_view log_target_name(LogTarget target) noexcept {
  switch (target) {
    case LogTarget::startup: return "startup";
    case LogTarget::launch: return "launch";
    case LogTarget::error: return "error";
    case LogTarget::update: return "update";
  }
  return {};
}

void write_log(LogLevel level, LogTarget target, std::string_view message) noexcept {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  if (log_level_name(level).empty() || log_target_name(target).empty()) return;
  try {
    logger->write(level, target, message);
  } catch (...) {
    // Logging never fails its caller; the lock is broken by now.
  }
}

std::string format_log_line(std::uint64_t seconds, LogLevel level_value, LogTarget target_value,
                            std::string_view message) {
  const std::string_view level = log_level_name(level_value);
  const std::string_view target = log_target_name(target_value);
  std::string stored;
  // Line breaks become spaces before the redaction, which would reject them as control
  // characters. An oversized message is omitted whatever it holds, so it is not copied.
  if (message.size() <= kRedactionLineMaxBytes && message.find_first_of("\r\n") != std::string_view::npos) {
    std::string flat(message);
    std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    stored = redact_log_line(flat);
  } else {
    stored = redact_log_line(message);
  }
  if (stored.size() > kLogMessageMaxBytes) {
    std::size_t cut = kLogMessageMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(stored[cut]) & 0xc0) == 0x80) --cut;
    stored.resize(cut);
  }

  const std::string time = std::to_string(seconds);
  std::string line;
  line.reserve(time.size() + level.size() + target.size() + stored.size() + 6);
  line.append(time).append(" ").append(level).append(" [").append(target).append("] ").append(stored).append("\n");
  return line;
}

std::optional<std::filesystem::path> log_directory() noexcept {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return std::nullopt;
  try {
    return logger->directory();
  } catch (...) {
    return std::nullopt;
  }
}

void reset_logger_for_tests() noexcept {
  Logger* old = g_logger.exchange(nullptr, std::memory_order_acq_rel);
  if (old == nullptr) return;
  try {
    old->retire();
    std::lock_guard lock(g_retired_mutex);
    if (g_retired == nullptr) g_retired = new std::vector<Logger*>();
    g_retired->push_back(old);
  } catch (...) {
    // Kept as it is: unreachable, never freed.
  }
}

}  // namespace varn
