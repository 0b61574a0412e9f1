#pragma once
// At most one launcher per user session. The running launcher holds an exclusive lock on
// `launcher.lock` in the runtime folder for its whole life (the descriptor is close-on-exec, so
// a restarted image takes the lock afresh); a second launcher finds the lock taken, asks the
// first one to present its window through the socket `launcher.sock` beside it, and ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/sys_error.hpp"

namespace varn {

enum class InstanceRefusal {
  already_running,  // another process holds the lock
  unavailable,      // the folder or the lock file could not be made or used
};

class SingleInstanceGuard {
 public:
  // Takes the lock in `runtime_folder()`, creating the folder (0700) when missing.
  static std::expected<SingleInstanceGuard, InstanceRefusal> acquire();
  // The same in another folder (tests, or a caller that knows better).
  static std::expected<SingleInstanceGuard, InstanceRefusal> acquire_in(const std::filesystem::path& folder);

  // Asks the running launcher to present itself. True when it confirmed the request; callers
  // ignore the answer (the second launcher ends either way). Waits at most about a second.
  static bool request_activation();
  static bool request_activation_in(const std::filesystem::path& folder);

  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Stops serving, removes the socket and releases the lock.
  ~SingleInstanceGuard();

  // Listens on the socket on a background thread of its own and calls `on_activate` there
  // (not on the caller's thread: post to the main loop from it) each time a process of the
  // same user asks. Peers of another user are ignored. A stale socket from an earlier run is
  // replaced, which is safe because the lock is ours. Called at most once per guard.
  SysStatus serve_activation(std::function<void()> on_activate);

 private:
  struct State;
  explicit SingleInstanceGuard(std::unique_ptr<State> state) noexcept;
  void release() noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace varn
