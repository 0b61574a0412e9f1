#include "game/game_operation_guard.hpp"

namespace varn {

OperationFlagGuard game_operation_guard(OperationState& ops, GameStopSlot& stop) {
  // A sender left in the slot would answer a later stop for a session that no longer runs.
  // The flag is still ours, so no launch can be filling the slot; a stop command holding the
  // lock takes the sender out itself.
  return OperationFlagGuard(ops, [&stop] {
    if (auto guard = stop.lock.try_lock()) stop.sender.reset();
  });
}

}  // namespace varn
