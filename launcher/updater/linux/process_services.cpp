#include "updater/process_services.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "platform/child_process.hpp"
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

namespace {

// The decimal numbers of a space-separated list ("12 345 ").
std::vector<int> numbers_in(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, end);
    int value = 0;
    if (!word.empty() && std::from_chars(word.data(), word.data() + word.size(), value).ec == std::errc{}) {
      out.push_back(value);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string read_small(const std::filesystem::path& path) {
  auto file = open_for_read(path);
  if (!file) return {};
  auto bytes = file->read_all(1 << 20);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::vector<int> current_children() {
  const int self = static_cast<int>(::getpid());
  // One thread runs at the start of main, and the kernel lists children per thread; where it
  // has no such list, every process's parent is read instead.
  const std::filesystem::path listed = "/proc/self/task/" + std::to_string(self) + "/children";
  std::error_code error;
  if (std::filesystem::exists(listed, error)) return numbers_in(read_small(listed));
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const std::string stat = read_small(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    const std::vector<int> fields = numbers_in(std::string_view(stat).substr(close + 4));
    if (!fields.empty() && fields.front() == self) out.push_back(pid);
  }
  return out;
}

void reap_inherited_children() {
  // An ordinary start has no children at all, and one call says so without reading every
  // process's stat; exited children of the old image are reaped on the way.
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0) return;
    break;
  }
  std::vector<int> children = current_children();
  if (children.empty()) return;
  std::thread([children = std::move(children)] {
    for (const int child : children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

void restart_executable(const std::optional<std::filesystem::path>& executable) {
  std::vector<std::string> arguments = current_process_arguments();
  // The clean-up of the launcher's exit, whoever asks for the restart: the exec keeps the
  // process, but what the game started would be left to init, running on with no owner.
  run_exit_clean_up();
  if (executable && !arguments.empty()) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Returns only on failure. The log has no entry for it: the installed release is in place
    // and starts with the next launch.
    ::execv(executable->c_str(), argv.data());
  }
  _exit(0);
}

}  // namespace varn
