#pragma once
// The one error value of the native side. Creating one writes it to the log, so the log holds
// every error the launcher produced, whether or not it reached the page.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varn {

struct SysError;

struct LauncherError {
  std::string code;
  std::string message;
  bool recoverable = false;

  bool operator==(const LauncherError&) const = default;
};

template <class T>
using Result = std::expected<T, LauncherError>;
using Status = std::expected<void, LauncherError>;

inline std::unexpected<LauncherError> fail(LauncherError error) { return std::unexpected(std::move(error)); }

// Logs "code: message", except for exactly "AUTH_REQUIRED", which it does not log.
LauncherError launcher_error_new(std::string_view code, std::string_view message);
// Logs "code (retryable): message" always.
LauncherError launcher_error_recoverable(std::string_view code, std::string_view message);

// Conversions for callers that have nothing to add to a failure; the failure's own text is
// never kept.
LauncherError filesystem_error(const SysError& failure);
LauncherError filesystem_error();
LauncherError invalid_response_error();
// A fault of ours (an exception where none was expected); says nothing of what failed.
LauncherError internal_error();
LauncherError network_error(bool timed_out);

std::string launcher_error_display(const LauncherError& error);
std::string launcher_error_debug(const LauncherError& error);
nlohmann::ordered_json serialize_launcher_error(const LauncherError& error);

std::ostream& operator<<(std::ostream& out, const LauncherError& error);  // the debug form

}  // namespace varn
