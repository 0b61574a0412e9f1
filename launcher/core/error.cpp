/*
 * Builds launcher errors, logs them as they are built, and renders them as text or JSON. The
 * fixed-text helpers all end in one of the two general constructors, which set the recoverable
 * flag and write the log line. The log entry therefore comes from the call itself, even if the
 * caller drops the result, while rendering or copying an error logs nothing more.
 */
#include "core/error.hpp"

#include <ostream>

#include "core/log.hpp"
#include "platform/sys_error.hpp"

namespace varn {
namespace {

// Code and message reach the log as one string, so redaction judges them together: a message
// containing "token" hides the code as well.
void log_error(std::string_view code, std::string_view separator, std::string_view message) {
  std::string line;
  line.reserve(code.size() + separator.size() + message.size());
  line.append(code).append(separator).append(message);
  write_log(LogLevel::error, LogTarget::error, line);
}

// Quotes and escapes text so that a line break or quote inside a field cannot be taken for the end
// of it.
void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned matters here: as negative chars, UTF-8 bytes from 0x80 up would pass the c < 0x20
  // test and index hex out of range.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

LauncherError launcher_error_new(std::string_view code, std::string_view message) {
  if (code != "AUTH_REQUIRED") log_error(code, ": ", message);
  return LauncherError{std::string(code), std::string(message), false};
}

LauncherError launcher_error_recoverable(std::string_view code, std::string_view message) {
  log_error(code, " (retryable): ", message);
  return LauncherError{std::string(code), std::string(message), true};
}

LauncherError filesystem_error() {
  return launcher_error_recoverable("FILESYSTEM_ERROR",
                                    "Операция с файлами не выполнена. Проверьте доступ и свободное место.");
}

LauncherError filesystem_error(const SysError&) { return filesystem_error(); }

LauncherError invalid_response_error() {
  return launcher_error_new("INVALID_RESPONSE", "Ответ не соответствует ожидаемому формату.");
}

LauncherError internal_error() {
  return launcher_error_new(
      "INTERNAL_ERROR", "Внутренняя ошибка лаунчера. Повторите действие; если ошибка повторяется, перезапустите лаунчер.");
}

LauncherError network_error(bool timed_out) {
  if (timed_out) {
    return launcher_error_recoverable("NETWORK_TIMEOUT", "Время ожидания безопасного соединения истекло.");
  }
  return launcher_error_recoverable("NETWORK_ERROR", "Не удалось выполнить запрос с проверкой TLS.");
}

std::string launcher_error_display(const LauncherError& error) { return error.code + ": " + error.message; }

std::string launcher_error_debug(const LauncherError& error) {
  std::string out = "LauncherError { code: ";
  append_debug_text(out, error.code);
  out += ", message: ";
  append_debug_text(out, error.message);
  out += ", recoverable: ";
  out += error.recoverable ? "true" : "false";
  out += " }";
  return out;
}

nlohmann::ordered_json serialize_launcher_error(const LauncherError& error) {
  // The ordered type keeps insertion order, so these assignments fix the order of members in the
  // output.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = error.code;
  value["message"] = error.message;
  value["recoverable"] = error.recoverable;
  return value;
}

std::ostream& operator<<(std::ostream& out, const LauncherError& error) { return out << launcher_error_debug(error); }

}  // namespace varn
