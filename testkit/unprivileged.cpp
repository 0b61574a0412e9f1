/*
 * Runs a body on a new thread that gives up root first, and joins it, so the report is complete
 * before the caller reads it.
 */
#include "testkit/unprivileged.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace varn::testkit {
namespace {

// The calling thread's credentials alone, groups first (only root may set them), the user last.
bool drop_this_threads_privileges() {
  if (::syscall(SYS_geteuid) != 0) return true;
  const long id = static_cast<long>(kUnprivilegedId);
  // The user goes last: once it is no longer root, the group calls would be refused.
  return ::syscall(SYS_setgroups, 0L, nullptr) == 0 && ::syscall(SYS_setresgid, id, id, id) == 0 &&
         ::syscall(SYS_setresuid, id, id, id) == 0 && ::syscall(SYS_geteuid) == id;
}

}  // namespace

std::string run_unprivileged(const std::function<std::string()>& body) {
  std::string report;
  std::thread([&] {
    if (!drop_this_threads_privileges()) {
      report = "<could not drop privileges>";
      return;
    }
    try {
      report = body();
    } catch (const std::exception& error) {
      // An exception leaving the thread's function would end the whole process, so it becomes
      // report text.
      report = std::string("<the body threw: ") + error.what() + ">";
    }
  }).join();
  return report;
}

}  // namespace varn::testkit
