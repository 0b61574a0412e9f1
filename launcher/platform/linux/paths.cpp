/*
 * Finds the per-user folders and the path of the running binary from the environment, the password
 * database and /proc. The data root comes from XDG_DATA_HOME, else from the home folder, and the
 * runtime folder falls back to the data folder, so a failure to find a home passes unchanged up
 * that chain. Environment values are read afresh on each call, while the executable path is kept
 * from the first call.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace varn {
namespace {

std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;  // relative values are ignored, as the XDG rules say
  return std::filesystem::path(value);
}

SysResult<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_environment("HOME")) return *home;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  while (true) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int failure = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit, so the buffer doubles, say from 4096 to 8192 bytes.
    // Once it holds 1 MiB or more, ERANGE is returned like other failures.
    if (failure == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure != 0) return sys_fail(SysErrorKind::other, failure);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return sys_fail(SysErrorKind::not_found);
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

SysResult<std::filesystem::path> local_app_data_root() {
  if (auto data_home = absolute_from_environment("XDG_DATA_HOME")) return *data_home;
  auto home = home_folder();
  if (!home) return home;
  return *home / ".local" / "share";
}

SysResult<std::filesystem::path> data_folder() {
  auto root = local_app_data_root();
  if (!root) return root;
  return *root / kApplicationId;
}

SysResult<std::filesystem::path> runtime_folder() {
  if (auto runtime = absolute_from_environment("XDG_RUNTIME_DIR")) return *runtime / kApplicationId;
  return data_folder();
}

std::optional<std::filesystem::path> running_executable_path() {
  // The first call decides for the whole run: a failed lookup is kept as nullopt and not tried
  // again.
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::vector<char> buffer(4096);
    while (true) {
      ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) return std::nullopt;
      // Only a length below the buffer size proves the name whole. readlink writes no terminator,
      // so the length bounds the string.
      if (static_cast<std::size_t>(length) < buffer.size()) {
        return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
      }
      if (buffer.size() >= (1u << 16)) return std::nullopt;
      buffer.resize(buffer.size() * 2);  // readlink truncates silently: a full buffer may be a cut name
    }
  }();
  return path;
}

}  // namespace varn
