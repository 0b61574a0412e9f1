#pragma once
// The launcher's one log file with rotation. Logging never fails its caller; every message
// passes the line redaction before it is stored.
//
// Lock order: the logger's lock is a leaf. Nothing is called under it that takes another lock,
// so callers may log while holding locks of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

// launcher.log is rotated to launcher.1.log (and that to launcher.2.log) before a line that
// would take the counted size past this.
inline constexpr std::uint64_t kLogRotateBytes = 1048576;
inline constexpr std::size_t kLogMessageMaxBytes = 1024;

// Creates <data>/logs (0700) and opens launcher.log (0600) for appending; on failure there is
// no logger for the life of the process. A second call keeps the first logger and closes the
// file it opened.
void init_logger(const std::filesystem::path& data_dir) noexcept;

// The only levels and targets the log's lines carry: its entries are ERROR [error] (an error,
// when it is made), INFO [startup] (the start-up line), INFO [launch] (a new operation state)
// and INFO [update] (an installed self-update).
enum class LogLevel { info, error };
enum class LogTarget { startup, launch, error, update };

// "INFO" and "ERROR"; "startup", "launch", "error" and "update". Empty for a value that is none
// of these (an integer cast to the type).
std::string_view log_level_name(LogLevel level) noexcept;
std::string_view log_target_name(LogTarget target) noexcept;

// Appends one line "<seconds> <level> [<target>] <message>\n". Does nothing before
// init_logger succeeded, after a writer failed while holding the logger's lock, or for a level
// or target without a name.
void write_log(LogLevel level, LogTarget target, std::string_view message) noexcept;

// One complete line: the message's line breaks become spaces, it passes the line redaction and
// is cut to kLogMessageMaxBytes at a character boundary. Level and target are written by name.
std::string format_log_line(std::uint64_t seconds, LogLevel level, LogTarget target, std::string_view message);

// The logs folder while the logger is set and usable; nothing otherwise.
std::optional<std::filesystem::path> log_directory() noexcept;

// For test programs, which run many cases in one process: afterwards there is no logger, as at
// process start, and the next init_logger sets a new one. The old logger stops writing and
// closes its file but is never freed, so a writer still holding it stays safe.
void reset_logger_for_tests() noexcept;

}  // namespace varn
