#pragma once
// Helpers for the platform tests only: error kinds as text, and work run in a forked child
// (for another process holding a lock, or an unprivileged user, since the tests run as root).

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/sys_error.hpp"

namespace varn::platform_test {

inline constexpr uid_t kUnprivilegedId = 65534;

template <class T>
std::string kind_of(const std::expected<T, SysError>& result) {
  return result ? std::string("ok") : std::string(sys_error_kind_name(result.error().kind));
}

// Runs `body` in a forked child and returns its exit status (the body's result, 0-125), or
// -1 when the child did not end normally.
inline int run_in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int status = 126;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, with the child dropped to an unprivileged user first (127 when it cannot drop).
inline int run_as_unprivileged(const std::function<int()>& body) {
  return run_in_child([&body] {
    if (::setgroups(0, nullptr) != 0) return 127;
    if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) return 127;
    return body();
  });
}

}  // namespace varn::platform_test
