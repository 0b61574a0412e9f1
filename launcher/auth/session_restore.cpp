/*
 * Brings a stored session back into memory and ends the current one. Both coroutines hold the auth
 * lock from their first session step to their return, and take the session lock in short scopes,
 * because refresh_session locks the session itself. Restoring runs from protected storage through
 * memory to a renewal at the project; signing out clears memory first and goes to the network
 * last.
 */
#include "auth/session_restore.hpp"

#include <utility>

#include "core/protected_secrets.hpp"

namespace varn {
namespace {

constexpr std::string_view kLogoutPath = "/api/v1/auth/logout";

}  // namespace

asio::awaitable<Result<Json>> restore_session(SessionStore& store) {
  AuthLockGuard auth = co_await store.lock_auth();
  auto stored = co_await on_blocking_pool(
      [&] { return protected_secret_read(store.secrets_dir(), kSessionSecretLabel); });
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return Json(nullptr);
  // SecretBytes wipes its whole capacity on release, on every path below.
  const SecretBytes bytes = std::move(**stored);
  auto loaded = deserialize_credentials(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!loaded) co_return fail(invalid_response_error());

  // Compared before the move overwrites memory: loading s-1 over s-1 sends no signal, loading s-1
  // into an empty store sends one.
  bool same_session = false;
  {
    SessionGuard session = co_await store.lock_session();
    same_session = session.session() && session.session()->session_id == loaded->session_id;
    session.session() = std::move(*loaded);
  }
  if (!same_session) store.notify_session_changed();

  auto renewed = co_await refresh_session(store, auth);
  if (renewed) co_return user_json(*renewed);
  const std::string& code = renewed.error().code;
  // These two codes mean the project turned the session down. A reply such as MAINTENANCE returns
  // here instead and leaves the loaded session for a later try.
  if (code != "AUTH_REQUIRED" && code != "ACCESS_DENIED") co_return fail(std::move(renewed.error()));

  {
    SessionGuard session = co_await store.lock_session();
    session.session().reset();
  }
  auto deleted = co_await on_blocking_pool(
      [&] { return protected_secret_delete(store.secrets_dir(), kSessionSecretLabel); });
  if (!deleted) co_return fail(std::move(deleted.error()));
  store.notify_session_changed();
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> logout(SessionStore& store, OperationState& ops) {
  clear_last_crash(ops);
  AuthLockGuard auth = co_await store.lock_auth();
  // Copied out because the reset below drops the session while the request still points at its
  // token.
  std::optional<SecretString> token;
  {
    SessionGuard session = co_await store.lock_session();
    if (session.session()) token = session.session()->access_token;
  }
  {
    SessionGuard session = co_await store.lock_session();
    session.session().reset();
  }
  store.notify_session_changed();
  auto deleted = co_await on_blocking_pool(
      [&] { return protected_secret_delete(store.secrets_dir(), kSessionSecretLabel); });
  if (!deleted) co_return fail(std::move(deleted.error()));
  if (!token) co_return Json(nullptr);
  ApiRequest request{std::string(kLogoutPath), HttpMethod::post, &*token, nullptr, kApiSignOutReplyBytes};
  auto reply = co_await api_request(store.api_client(), request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Json(nullptr);
}

}  // namespace varn
