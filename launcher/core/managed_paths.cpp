#include "core/managed_paths.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "core/system_helpers.hpp"
#include "platform/files.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsafeTextMessage = "Путь manifest не является безопасным относительным путём.";
constexpr std::string_view kUnsafeSegmentMessage =
    "Путь содержит traversal, reserved name или неоднозначный Windows segment.";

LauncherError unsafe_text() { return launcher_error_new("PATH_UNSAFE", kUnsafeTextMessage); }
LauncherError unsafe_segment() { return launcher_error_new("PATH_UNSAFE", kUnsafeSegmentMessage); }
LauncherError reparse_point_error() {
  return launcher_error_new("PATH_REPARSE_POINT", "Reparse point/junction в managed пути запрещён.");
}
LauncherError instance_missing() {
  return launcher_error_new("INSTANCE_MISSING", "Корневая директория instance отсутствует.");
}
LauncherError parent_not_directory() {
  return launcher_error_new("PATH_NOT_DIRECTORY", "Один из родителей managed файла не является директорией.");
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Decodes one UTF-8 sequence at `pos`; none for an ill-formed one (overlong forms,
// surrogates and values past U+10FFFF included), since such a name means different things
// to different file systems.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (at[0] < 0x80) {
    ++pos;
    return at[0];
  }
  const std::size_t length = utf8_sequence_length(at, text.size() - pos);
  if (length == 0) return std::nullopt;
  char32_t value = at[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (at[i] & 0x3F);
  pos += length;
  return value;
}

bool is_forbidden_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'<': case U'>': case U'"': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

bool is_device_name(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

bool segment_is_safe(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == ' ' || segment.back() == '.') return false;
  // The launcher's own working names (temporary files, quarantine) start with ".varn-".
  if (ascii_lowered(segment.substr(0, 6)) == ".varn-") return false;
  return !is_device_name(segment);
}

template <class F>
void for_each_segment(std::string_view relative, F&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (!visit(relative.substr(start, last ? std::string_view::npos : slash - start), last)) return;
    if (last) return;
    start = slash + 1;
  }
}

// "a/b/" names the folder "a/b"; a trailing separator would make lstat follow a link at "b".
fs::path without_trailing_separator(const fs::path& path) {
  if (path.has_relative_path() && !path.has_filename()) return path.parent_path();
  return path;
}

enum class Presence { missing, directory, other };

// One lstat that answers both questions a step asks: is it a link, and is it a folder.
Result<Presence> inspect_entry(const fs::path& path) {
  auto info = query_entry(without_trailing_separator(path));
  if (!info) {
    if (info.error().kind == SysErrorKind::not_found || info.error().kind == SysErrorKind::not_directory) {
      return Presence::missing;
    }
    return fail(filesystem_error(info.error()));
  }
  switch (info->type) {
    case EntryType::symlink: return fail(reparse_point_error());
    case EntryType::directory: return Presence::directory;
    default: return Presence::other;
  }
}

// The names that lead from `top` down to `folder`, both compared after lexical
// normalisation; none when `top` is not `folder` or one of its ancestors.
std::optional<std::vector<fs::path>> names_below(const fs::path& top, const fs::path& folder) {
  const fs::path top_normal = without_trailing_separator(top.lexically_normal());
  const fs::path folder_normal = without_trailing_separator(folder.lexically_normal());
  auto t = top_normal.begin();
  auto f = folder_normal.begin();
  for (; t != top_normal.end(); ++t, ++f) {
    if (f == folder_normal.end() || *t != *f) return std::nullopt;
  }
  std::vector<fs::path> names;
  for (; f != folder_normal.end(); ++f) {
    if (*f == ".." || *f == "." || f->empty()) return std::nullopt;
    names.push_back(*f);
  }
  return names;
}

// A folder that must be a real folder after ensure_managed_directory made or found it.
Status require_directory(const fs::path& path) {
  auto presence = inspect_entry(path);
  if (!presence) return fail(std::move(presence.error()));
  if (*presence != Presence::directory) return fail(filesystem_error());
  return {};
}

}  // namespace

Result<std::string> validate_relative_path(std::string_view relative) {
  if (relative.empty() || relative.size() > kManagedPathMaxBytes || relative.front() == '/' ||
      relative.find('\\') != std::string_view::npos || relative.find(':') != std::string_view::npos) {
    return fail(unsafe_text());
  }
  for (std::size_t pos = 0; pos < relative.size();) {
    const auto c = decode_utf8(relative, pos);
    if (!c || is_forbidden_character(*c)) return fail(unsafe_text());
  }
  bool safe = true;
  for_each_segment(relative, [&](std::string_view segment, bool) {
    safe = segment_is_safe(segment);
    return safe;
  });
  if (!safe) return fail(unsafe_segment());
  return std::string(relative);
}

Result<std::string> validate_managed_path(std::string_view relative) {
  auto valid = validate_relative_path(relative);
  if (!valid) return valid;
  static constexpr std::array<std::string_view, 7> kPlayerData = {
      "logs", "saves", "screenshots", "options.txt", "servers.dat", "crash-reports", "usercache.json"};
  const std::string first = ascii_lowered(relative.substr(0, relative.find('/')));
  for (std::string_view protected_name : kPlayerData) {
    if (first == protected_name) {
      return fail(launcher_error_new(
          "USER_DATA_PROTECTED", "Manifest не может заменять пользовательские saves, screenshots, logs или preferences."));
    }
  }
  return valid;
}

Status reject_reparse_point(const fs::path& path) {
  auto presence = inspect_entry(path);
  if (!presence) return fail(std::move(presence.error()));
  return {};
}

Result<fs::path> resolve_managed_path(const fs::path& root, std::string_view relative, bool create_parents) {
  if (auto valid = validate_relative_path(relative); !valid) return fail(std::move(valid.error()));
  // One look at the root, not following a link, answers both questions: a link is the reparse
  // error, and anything but a folder (or nothing) is a missing instance. Every file check of a
  // verify pays for this, so it is one system call, not two.
  auto root_presence = inspect_entry(root);
  if (!root_presence) return fail(std::move(root_presence.error()));
  if (*root_presence != Presence::directory) return fail(instance_missing());

  fs::path current = without_trailing_separator(root);
  Status walk;
  for_each_segment(relative, [&](std::string_view segment, bool last) {
    current /= fs::path(std::string(segment));
    auto presence = inspect_entry(current);
    if (!presence) {
      walk = fail(std::move(presence.error()));
      return false;
    }
    if (last) return true;
    if (*presence == Presence::other) {
      walk = fail(parent_not_directory());
      return false;
    }
    if (*presence == Presence::missing && create_parents) {
      auto made = varn::create_directory(current);
      // Someone else may have made it in the meantime; what is there now is checked below.
      if (!made && made.error().kind != SysErrorKind::already_exists) {
        walk = fail(filesystem_error(made.error()));
        return false;
      }
      auto again = inspect_entry(current);
      if (!again) {
        walk = fail(std::move(again.error()));
        return false;
      }
      if (*again != Presence::directory) {
        walk = fail(parent_not_directory());
        return false;
      }
    }
    return true;
  });
  if (!walk) return fail(std::move(walk.error()));
  return current;
}

Status ensure_managed_directory(const fs::path& folder, const fs::path& top) {
  const auto names = names_below(top, folder);
  if (!names) return fail(unsafe_segment());
  const fs::path top_normal = without_trailing_separator(top.lexically_normal());

  // Everything that will be examined is examined before anything is created.
  fs::path current = top_normal;
  std::vector<fs::path> chain{current};
  for (const fs::path& name : *names) chain.push_back(current /= name);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto checked = reject_reparse_point(*it); !checked) return checked;
  }

  // The top's own parents lie outside what is managed and may be made in one go.
  auto top_presence = inspect_entry(top_normal);
  if (!top_presence) return fail(std::move(top_presence.error()));
  if (*top_presence == Presence::missing) {
    auto made = varn::create_directories(top_normal);
    if (!made && made.error().kind != SysErrorKind::already_exists) return fail(filesystem_error(made.error()));
  }
  if (auto checked = require_directory(top_normal); !checked) return checked;

  // Below the top, one level at a time, so no level is ever created through a link that
  // appeared after the first check.
  current = top_normal;
  for (const fs::path& name : *names) {
    current /= name;
    auto made = varn::create_directory(current);
    if (!made && made.error().kind != SysErrorKind::already_exists) return fail(filesystem_error(made.error()));
    if (auto checked = require_directory(current); !checked) return checked;
  }
  return {};
}

Status replace_file_checked(const fs::path& source, const fs::path& destination) {
  if (auto checked = reject_reparse_point(source); !checked) return checked;
  if (auto checked = reject_reparse_point(destination); !checked) return checked;
  return atomic_replace_file(source, destination);
}

}  // namespace varn
