#include "updater/process_services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.hpp"
#include "platform/files.hpp"

namespace varn {

bool hard_link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  // No AT_SYMLINK_FOLLOW: a link at `existing` would be linked itself, never what it names.
  return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0) == 0;
}

std::vector<std::string> current_process_arguments() {
  std::vector<std::string> out;
  auto file = open_for_read("/proc/self/cmdline");
  if (!file) return out;
  auto bytes = file->read_all(1 << 20);
  if (!bytes) return out;
  std::string current;
  for (const std::uint8_t byte : *bytes) {
    if (byte == 0) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void restart_executable(const std::optional<std::filesystem::path>& executable) {
  std::vector<std::string> arguments = current_process_arguments();
  std::fflush(nullptr);
  if (executable && !arguments.empty()) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(executable->c_str(), argv.data());
    write_log("ERROR", "update", "the restarted launcher could not be started");
  }
  _exit(0);
}

}  // namespace varn
