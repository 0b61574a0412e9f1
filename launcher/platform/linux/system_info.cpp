/*
 * Gathers facts about the machine from the kernel and from small text files: memory size, machine
 * id and a one-line system description. The functions ending in _from do the parsing and choosing
 * on what they are given, and their short counterparts supply the real paths and the kernel
 * release. The description is assembled only from values that pass one character and length check;
 * a refused distribution value is left out, while a refused kernel release means no description at
 * all.
 */
#include "platform/system_info.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <array>

#include "platform/files.hpp"

namespace varn {
namespace {

constexpr std::size_t kVersionValueMaxLength = 63;
// A machine id or os-release far beyond any real one is not read whole.
constexpr std::uint64_t kSmallFileCap = 64 * 1024;

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of UTF-8
// sequences are refused.
bool is_version_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '-';
}

// The whole value or nothing: a value with one odd character is refused, not trimmed.
std::optional<std::string> usable_version_value(std::string_view value) {
  if (value.empty() || value.size() > kVersionValueMaxLength) return std::nullopt;
  for (char c : value) {
    if (!is_version_character(c)) return std::nullopt;
  }
  return std::string(value);
}

// One os-release value: shell-like, so it may be in double quotes (with backslash escapes) or
// in single quotes (taken literally). A value whose quotes do not close is unusable.
std::optional<std::string> unquote(std::string_view raw) {
  if (raw.empty()) return std::string();
  char quote = raw.front();
  if (quote != '"' && quote != '\'') return std::string(raw);
  // The length test catches a lone quote, which would otherwise match itself as both opening and
  // closing quote.
  if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    // The backslash is dropped and the next character taken as it is, so "a\"b" gives a"b. In
    // single quotes the backslash is kept.
    if (quote == '"' && c == '\\' && i + 1 < inner.size()) {
      value.push_back(inner[++i]);
    } else if (c == quote) {
      return std::nullopt;  // an unescaped quote inside: not one simple value
    } else {
      value.push_back(c);
    }
  }
  return value;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t equals = line.find('=');
    // The whole left side must equal the key, so BUILD_ID does not match ID. A last assignment
    // with bad quotes resets found to nullopt, and an earlier good one is not brought back.
    if (equals != std::string_view::npos && line.substr(0, equals) == key) {
      found = unquote(line.substr(equals + 1));  // the last assignment wins, as in a shell
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

std::optional<std::string> read_small_text(const std::filesystem::path& path) {
  auto file = open_for_read(path);
  if (!file) return std::nullopt;
  auto bytes = file->read_all(kSmallFileCap);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::uint64_t> total_physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // totalram counts units of mem_unit bytes: 1000 units of 4096 make 4,096,000 bytes. It is
  // widened to 64 bits before multiplying, so a 32-bit count cannot overflow.
  std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

SysResult<std::string> read_machine_id_from(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    auto file = open_for_read(candidate);
    if (!file) {
      // Only a missing file hands over to the next candidate. One that exists but cannot be read
      // is an error, so a different id is not silently used in its place.
      if (file.error().kind == SysErrorKind::not_found) continue;
      return std::unexpected(file.error());
    }
    auto bytes = file->read_all(kSmallFileCap);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    // Exactly one line feed is removed, and before the length is checked, so an id of the maximum
    // length may still end its line. "abc\n\n" gives "abc\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) continue;  // an image not yet given an id leaves the file empty
    if (text.size() > kMachineIdMaxLength) return sys_fail(SysErrorKind::too_large);
    return text;
  }
  return sys_fail(SysErrorKind::not_found);
}

SysResult<std::string> read_machine_id() {
  static const std::array<std::filesystem::path, 2> kCandidates = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_id_from(kCandidates);
}

std::optional<std::string> os_version_text_from(std::string_view os_release_text,
                                                std::optional<std::string_view> kernel_release) {
  if (!kernel_release) return std::nullopt;
  auto kernel = usable_version_value(*kernel_release);
  if (!kernel) return std::nullopt;
  std::optional<std::string> id;
  std::optional<std::string> version;
  if (auto raw = os_release_value(os_release_text, "ID")) id = usable_version_value(*raw);
  if (auto raw = os_release_value(os_release_text, "VERSION_ID")) version = usable_version_value(*raw);

  std::string text = "Linux ";
  // The version is added only after an id, as a number alone would not say what it belongs to.
  // With debian, 12 and 6.1.0 the text is "Linux debian 12 (kernel 6.1.0)".
  if (id) {
    text += *id;
    text += ' ';
    if (version) {
      text += *version;
      text += ' ';
    }
  }
  text += "(kernel ";
  text += *kernel;
  text += ')';
  return text;
}

std::optional<std::string> os_version_text() {
  struct utsname names {};
  std::optional<std::string> kernel;
  if (::uname(&names) == 0) kernel = std::string(names.release);
  std::optional<std::string> os_release = read_small_text("/etc/os-release");
  // Tried only when the first file could not be read. If both fail, the empty text still yields
  // "Linux (kernel ...)".
  if (!os_release) os_release = read_small_text("/usr/lib/os-release");
  return os_version_text_from(os_release.value_or(std::string()), kernel);
}

}  // namespace varn
