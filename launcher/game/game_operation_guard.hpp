#pragma once
// Frees the launcher however a launch or its game session ends. The launch and the session
// monitor each hold one from the moment they own the operation flag; their ordinary ends tell it
// so, and any other end (an exception leaving the task, the task destroyed by the run time's
// shutdown) still empties the stop slot and frees the flag, after publishing the failure when
// an exception is the cause.

#include "core/error.hpp"
#include "core/operation.hpp"
#include "game/game_session.hpp"

namespace varn {

class GameOperationGuard {
 public:
  GameOperationGuard(OperationState& ops, GameStopSlot& stop) noexcept;
  GameOperationGuard(const GameOperationGuard&) = delete;
  GameOperationGuard& operator=(const GameOperationGuard&) = delete;
  ~GameOperationGuard();

  // Ends the operation with `error` now: published first, then the slot emptied and the flag freed.
  void fail(const LauncherError& error) noexcept;
  // The owner ended the operation itself, or handed it on; nothing is left to do.
  void dismiss() noexcept { armed_ = false; }

 private:
  void release() noexcept;

  OperationState& ops_;
  GameStopSlot& stop_;
  int exceptions_at_start_;
  bool armed_ = true;
};

}  // namespace varn
