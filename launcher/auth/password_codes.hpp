#pragma once
// Password reset and change, the e-mail confirmation resend, and confirming a mailed code for a
// new device or the account's address. Each is one call to the project API; none changes the
// launcher's session.

#include <optional>
#include <string>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

namespace varn {

// The code with every White_Space character removed: exactly 43 of A-Z a-z 0-9 "-" "_"
// (TOKEN_INVALID otherwise).
Result<SecretString> check_email_code(std::string_view code);

enum class CodePurpose { device, email };

// Command bodies; the dispatcher has run the caller check and read the argument record. Each
// consumes its texts and wipes them in every outcome. Replies are null.
asio::awaitable<Result<Json>> password_reset(const ApiClient& api, std::optional<std::string> email,
                                             std::optional<SecretString> code, std::optional<SecretString> password);
asio::awaitable<Result<Json>> change_password(SessionStore& store, SecretString current, SecretString new_password);
asio::awaitable<Result<Json>> resend_email_verification(SessionStore& store);
asio::awaitable<Result<Json>> verify_account_code(const ApiClient& api, CodePurpose purpose, SecretString code);

}  // namespace varn
