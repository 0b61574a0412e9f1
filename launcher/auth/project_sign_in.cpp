/*
 * Turns sign-in or registration input into a request and the reply into a stored session. Both
 * commands clear the last crash, take the auth lock, validate, build a body and finish in
 * `sign_in_with_body`. That helper adds the device registration, sends the request and passes the
 * reply to `store_session`, with the lock still held. The JSON bodies holding credentials are
 * wiped on success and on failure.
 */
#include "auth/project_sign_in.hpp"

#include <algorithm>
#include <utility>

#include "auth/account_input.hpp"
#include "auth/secret_json.hpp"

namespace varn {
namespace {

constexpr std::string_view kLoginPath = "/api/v1/auth/login";
constexpr std::string_view kRegisterPath = "/api/v1/auth/register";

// Refers to a coroutine parameter and wipes it when the scope ends, whichever exit is taken. The
// whole capacity is wiped before `clear()`, which by itself would leave the old bytes in the
// buffer.
struct WipeText {
  std::string& text;
  ~WipeText() {
    secure_wipe(text.data(), text.capacity());
    text.clear();
  }
};

bool username_byte_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Under the auth lock: the device registration, the call, the session. `body` already holds
// the credentials; `device` is added here.
asio::awaitable<Result<Json>> sign_in_with_body(SessionStore& store, const AuthLockGuard& auth, std::string_view path,
                                                Json body) {
  // The lambda captures `store` by reference; that holds because this frame stays suspended until
  // the pool's work is done.
  auto device = co_await on_blocking_pool([&] { return store.device_registration(); });
  if (!device) {
    wipe_json_value(body);
    co_return fail(std::move(device.error()));
  }
  // Keys in ascending byte order: "device" first.
  Json ordered = Json::object();
  ordered["device"] = serialize_device_registration(*device);
  // Later keys keep the order of `body`, so callers must add theirs in ascending order too: email,
  // password, username.
  for (auto& [key, value] : body.items()) ordered[key] = std::move(value);
  wipe_json_value(body);
  auto reply = co_await api_request_auth(store.api_client(), path, HttpMethod::post, nullptr, &ordered,
                                         deserialize_auth_response);
  // Wiped before the reply is tested, so a refused sign-in does not skip it.
  wipe_json_value(ordered);
  if (!reply) co_return fail(std::move(reply.error()));
  auto user = co_await store_session(store, auth, std::move(*reply));
  if (!user) co_return fail(std::move(user.error()));
  co_return user_json(*user);
}

}  // namespace

Status check_sign_in_input(std::string_view identifier, std::string_view password) {
  // Trimming serves only the blank test. The length limit applies to the untrimmed bytes: 254
  // bytes plus a trailing space make 255 and are refused.
  if (trim_white_space(identifier).empty() || identifier.size() > 254 || password.empty() || password.size() > 256) {
    return fail(launcher_error_new("AUTH_INPUT_INVALID", "Укажите username/email и password допустимой длины."));
  }
  return {};
}

Status check_registration_input(std::string_view username, std::string_view email, std::string_view password) {
  // Sizes are bytes, so six two-byte Cyrillic letters meet the 12-byte password minimum. The email
  // needs only an "@" and at most 254 bytes; it is not trimmed.
  const bool ok = username.size() >= 3 && username.size() <= 16 &&
                  std::all_of(username.begin(), username.end(), username_byte_ok) && email.size() <= 254 &&
                  !email.empty() && email.find('@') != std::string_view::npos && password.size() >= 12 &&
                  password.size() <= 256;
  if (!ok) {
    return fail(launcher_error_new("AUTH_INPUT_INVALID",
                                   "Username: 3–16 букв/цифр/_. Укажите email и password от 12 символов."));
  }
  return {};
}

asio::awaitable<Result<Json>> authenticate_project(SessionStore& store, OperationState& ops, SecretString identifier,
                                                   SecretString password) {
  // Happens before validation, so even refused input clears the last crash.
  clear_last_crash(ops);
  // The guard lives in this frame until the command ends, so the lock spans the network call and
  // the storing of the session.
  AuthLockGuard auth = co_await store.lock_auth();
  if (auto ok = check_sign_in_input(identifier.view(), password.view()); !ok) co_return fail(std::move(ok.error()));
  Json body = Json::object();
  body["identifier"] = identifier.view();
  body["password"] = password.view();
  co_return co_await sign_in_with_body(store, auth, kLoginPath, std::move(body));
}

asio::awaitable<Result<Json>> register_project(SessionStore& store, OperationState& ops, std::string username,
                                               std::string email, SecretString password) {
  // Declared before the first suspension and the first early return, so a refusal below also wipes
  // both texts.
  WipeText wipe_username{username};
  WipeText wipe_email{email};
  clear_last_crash(ops);
  AuthLockGuard auth = co_await store.lock_auth();
  if (auto ok = check_registration_input(username, email, password.view()); !ok) co_return fail(std::move(ok.error()));
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password.view();
  body["username"] = username;
  co_return co_await sign_in_with_body(store, auth, kRegisterPath, std::move(body));
}

}  // namespace varn
