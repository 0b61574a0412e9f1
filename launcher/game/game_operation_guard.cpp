#include "game/game_operation_guard.hpp"

#include <exception>

namespace varn {

GameOperationGuard::GameOperationGuard(OperationState& ops, GameStopSlot& stop) noexcept
    : ops_(ops), stop_(stop), exceptions_at_start_(std::uncaught_exceptions()) {}

GameOperationGuard::~GameOperationGuard() {
  if (!armed_) return;
  // Unwinding: the page hears of the failure like any other. A task destroyed unfinished by
  // the run time's end publishes nothing: the window it would tell may be gone already.
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    try {
      fail_operation(ops_, internal_error());
    } catch (...) {
      // Nothing more can be told; the flag is freed all the same.
    }
  }
  release();
}

void GameOperationGuard::fail(const LauncherError& error) noexcept {
  if (!armed_) return;
  try {
    fail_operation(ops_, error);
  } catch (...) {
  }
  release();
}

void GameOperationGuard::release() noexcept {
  armed_ = false;
  // A sender left in the slot would answer a later stop for a session that no longer runs.
  // The flag is still ours, so no launch can be filling the slot; a stop command holding the
  // lock takes the sender out itself.
  try {
    if (auto guard = stop_.lock.try_lock()) stop_.sender.reset();
  } catch (...) {
  }
  release_operation(ops_);
}

}  // namespace varn
