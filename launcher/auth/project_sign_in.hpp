#pragma once
// Signing in to a project account, and registering one, with a user name or e-mail address and
// a password. Both send this installation's device registration and end in `store_session`.

#include <string>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "core/operation.hpp"

namespace varn {

// Command bodies; the dispatcher has run the caller check. Each consumes its texts and wipes
// them in every outcome. Reply: the signed-in `User`.
asio::awaitable<Result<Json>> authenticate_project(SessionStore& store, OperationState& ops, SecretString identifier,
                                                   SecretString password);
asio::awaitable<Result<Json>> register_project(SessionStore& store, OperationState& ops, std::string username,
                                               std::string email, SecretString password);

// The input rules, in their order (AUTH_INPUT_INVALID with each command's own message).
Status check_sign_in_input(std::string_view identifier, std::string_view password);
Status check_registration_input(std::string_view username, std::string_view email, std::string_view password);

}  // namespace varn
