#pragma once
// Picking up the session an earlier run stored, and signing out.

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "core/operation.hpp"

namespace varn {

// Loads the stored session, renews it at once and replies with its `User`; null when nothing
// is stored or the project rejected the stored session (which is then forgotten).
asio::awaitable<Result<Json>> restore_session(SessionStore& store);

// Signs out locally first (memory, protected storage, signal), then tells the project. A failed
// request fails the command, but the launcher is signed out all the same.
asio::awaitable<Result<Json>> logout(SessionStore& store, OperationState& ops);

}  // namespace varn
