#pragma once
// Frees the launcher however a launch or its game session ends. The launch and the session
// monitor each hold one from the moment they own the operation flag; their ordinary ends tell it
// so, and any other end (an exception leaving the task, the task destroyed by the run time's
// shutdown) still empties the stop slot and frees the flag, after publishing the failure when
// an exception is the cause.

#include "core/operation.hpp"
#include "game/game_session.hpp"

namespace varn {

OperationFlagGuard game_operation_guard(OperationState& ops, GameStopSlot& stop);

}  // namespace varn
