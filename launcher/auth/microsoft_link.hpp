#pragma once
// Finishing the Microsoft sign-in at the project: with a session, link the Microsoft account
// (and its licence) to it; without one, sign in with it. And removing the link.

#include "auth/microsoft_flow.hpp"
#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "policy/policy.hpp"

namespace varn {

// Reply {"user","linked","premiumName","premiumNameConflict"}. The game-services token only
// passes through: it is sent once and wiped.
asio::awaitable<Result<Json>> microsoft_complete(SessionStore& store, const Policy& policy, MicrosoftFlow& flow);

// Reply null; AUTH_REQUIRED without a session.
asio::awaitable<Result<Json>> microsoft_unlink(SessionStore& store);

}  // namespace varn
