#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/linux/file_handle.hpp"

extern char** environ;

namespace varn {
namespace {

bool acceptable_address(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Owns the spawn attribute objects so that every way out destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

SysStatus open_in_system_browser(const Url& url) {
  std::string address = url.href();
  if (!acceptable_address(address)) return sys_fail(SysErrorKind::invalid_data);

  SpawnSetup setup;
  int failure = posix_spawn_file_actions_init(&setup.actions);
  if (failure != 0) return sys_fail_errno(failure);
  setup.actions_ready = true;
  failure = posix_spawnattr_init(&setup.attributes);
  if (failure != 0) return sys_fail_errno(failure);
  setup.attributes_ready = true;

  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    failure = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", flags, 0);
    if (failure != 0) return sys_fail_errno(failure);
  }
  // Descriptors opened without close-on-exec (by a library, say) stay out of the browser.
  failure = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (failure != 0) return sys_fail_errno(failure);

  // The child starts with no blocked signals and default handlers, whatever this process set up.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  char* arguments[] = {program.data(), address.data(), nullptr};
  pid_t child = -1;
  failure = posix_spawnp(&child, program.c_str(), &setup.actions, &setup.attributes, arguments, environ);
  if (failure != 0) return sys_fail_errno(failure);

  // The opener usually hands the address on and ends at once; a detached waiter reaps it so
  // that no zombie stays behind and the caller never waits for it.
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is left to be reaped at our exit; the address was handed on.
  }
  return {};
}

}  // namespace varn
