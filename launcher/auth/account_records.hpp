#pragma once
// The three records the account code exchanges with the project API and protected storage:
// the player's `User`, the `AuthResponse` of every call that opens or renews a session, and the
// `Credentials` the launcher keeps. Readers are lenient about unknown keys but strict about
// everything else; a record never reads in part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace varn {

struct User {
  std::string id;
  std::string username;
  std::string minecraft_uuid;
  std::string rank;
  std::int64_t balance = 0;
  bool email_verified = false;
  std::string account_type;

  bool operator==(const User&) const = default;
};

// Tokens live in wiped buffers; `user`, `session_id` and `device_id` are not secrets.
struct AuthResponse {
  User user;
  SecretString access_token;
  SecretString refresh_token;
  std::uint64_t expires_in = 0;
  std::string session_id;
  std::string device_id;
};

// Every text is wiped when a copy is released.
struct Credentials {
  SecretString access_token;
  SecretString refresh_token;
  std::uint64_t expires_at = 0;
  SecretString session_id;
  SecretString device_id;

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials() { expires_at = 0; }
};

// `User` from a parsed value (the link reply, or the `user` member of a sign-in reply). Object or
// positional array of seven values.
JsonResult<User> deserialize_user_value(const Json& value);
JsonResult<User> deserialize_user_value(const SecretJson& value);
// Whole texts: one JSON value, white space after it, no key twice anywhere.
JsonResult<AuthResponse> deserialize_auth_response(std::string_view text);
JsonResult<Credentials> deserialize_credentials(std::string_view text);

// Appends the compact object with the seven keys in declaration order.
void serialize_user(const User& user, std::string& out);
// The same as a JSON value, for a command's reply.
Json user_json(const User& user);
// null when there is none.
Json optional_user_json(std::optional<User> user);
// Appends {"access_token","refresh_token","expires_at","session_id","device_id"} to a wiped
// buffer: the text is what the protected secret "session" holds.
void serialize_credentials(const Credentials& credentials, WipedString& out);

User clone_user(const User& user);

}  // namespace varn
