/*
 * Turns a finished Microsoft sign-in into either a link on the current project account or a new
 * project session, and can remove such a link. microsoft_complete runs the token chain first, then
 * looks for a session and hands the game-services token to one of two coroutines, which post it to
 * different endpoints. Both build their reply through link_result, so the caller sees one shape.
 * An error at any step ends the call early and is passed up as it came.
 */
#include "auth/microsoft_link.hpp"

#include <utility>

#include "auth/microsoft_token_chain.hpp"
#include "auth/secret_json.hpp"

namespace varn {
namespace {

constexpr std::string_view kLinkPath = "/api/v1/me/microsoft";
constexpr std::string_view kMicrosoftLoginPath = "/api/v1/auth/microsoft/login";

Json link_result(const User& user, bool linked, Json premium_name, bool premium_name_conflict) {
  Json result = Json::object();
  result["user"] = user_json(user);
  result["linked"] = linked;
  result["premiumName"] = std::move(premium_name);
  result["premiumNameConflict"] = premium_name_conflict;
  return result;
}

asio::awaitable<Result<Json>> link_signed_in_account(SessionStore& store, const SecretString& minecraft_token) {
  auto access_token = co_await require_access_token(store);
  if (!access_token) co_return fail(std::move(access_token.error()));
  Json body = Json::object();
  body["minecraft_access_token"] = minecraft_token.view();
  auto reply = co_await api_request_json(store.api_client(), kLinkPath, HttpMethod::post, &*access_token, &body);
  // The body holds its own copy of the token. It is wiped before the reply is checked, so the
  // error returns below cannot skip the wipe.
  wipe_json_value(body);
  if (!reply) co_return fail(std::move(reply.error()));
  const Json* user_value = reply->is_object() && reply->contains("user") ? &(*reply)["user"] : nullptr;
  if (user_value == nullptr) co_return fail(invalid_response_error());
  auto user = deserialize_user_value(*user_value);
  if (!user) co_return fail(invalid_response_error());
  Json premium_name(nullptr);
  // Both optional members count only in their own type: a name of 42 stays null and a conflict of
  // "true" in quotes stays false. Neither fails a request that has already succeeded.
  if (auto it = reply->find("premium_name"); it != reply->end() && it->is_string()) premium_name = *it;
  bool conflict = false;
  if (auto it = reply->find("premium_name_conflict"); it != reply->end() && it->is_boolean()) conflict = it->get<bool>();
  co_return link_result(*user, true, std::move(premium_name), conflict);
}

asio::awaitable<Result<Json>> sign_in_with_microsoft(SessionStore& store, const SecretString& minecraft_token) {
  // Held until this coroutine ends, so one lock covers the device registration, the request and
  // store_session, which takes the guard.
  AuthLockGuard auth = co_await store.lock_auth();
  // Capturing by reference works because this coroutine stays suspended until the pool has run the
  // lambda.
  auto device = co_await on_blocking_pool([&] { return store.device_registration(); });
  if (!device) co_return fail(std::move(device.error()));
  Json body = Json::object();
  body["device"] = serialize_device_registration(*device);
  body["minecraft_access_token"] = minecraft_token.view();
  auto reply = co_await api_request_auth(store.api_client(), kMicrosoftLoginPath, HttpMethod::post, nullptr, &body,
                                         deserialize_auth_response);
  wipe_json_value(body);
  if (!reply) co_return fail(std::move(reply.error()));
  auto user = co_await store_session(store, auth, std::move(*reply));
  if (!user) co_return fail(std::move(user.error()));
  // False here means that this call made no link; the account signing in is already linked.
  co_return link_result(*user, false, Json(nullptr), false);
}

}  // namespace

asio::awaitable<Result<Json>> microsoft_complete(SessionStore& store, const Policy& policy, MicrosoftFlow& flow) {
  auto client = build_microsoft_client(policy, flow);
  if (!client) co_return fail(std::move(client.error()));
  auto minecraft_token = co_await complete_microsoft_sign_in(*client, flow);
  if (!minecraft_token) co_return fail(std::move(minecraft_token.error()));
  // The session present now, after minutes of polling perhaps, decides the branch; it is not
  // tested again.
  if (co_await has_session(store)) co_return co_await link_signed_in_account(store, *minecraft_token);
  co_return co_await sign_in_with_microsoft(store, *minecraft_token);
}

asio::awaitable<Result<Json>> microsoft_unlink(SessionStore& store) {
  auto access_token = co_await require_access_token(store);
  if (!access_token) co_return fail(std::move(access_token.error()));
  // The reply body is limited in size but never parsed.
  ApiRequest request{std::string(kLinkPath), HttpMethod::delete_, &*access_token, nullptr, kApiStatusReplyBytes};
  auto reply = co_await api_request(store.api_client(), request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Json(nullptr);
}

}  // namespace varn
