/*
 * Keeps the signed-in session consistent between memory, protected storage and listeners. A
 * sign-in or renewal reply is checked and serialised by prepare_session, written to storage, and
 * moved into memory once the write has succeeded. Callers that need a token go through
 * require_access_token, which renews a token close to expiry before copying it out. The auth lock
 * covers a whole change including its network and disk waits, while the session lock guards the
 * in-memory value and is taken second.
 */
#include "auth/session_store.hpp"

#include <cassert>
#include <limits>
#include <span>
#include <utility>

#include "auth/secret_json.hpp"
#include "core/protected_secrets.hpp"

namespace varn {
namespace {

constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";

LauncherError auth_required() { return launcher_error_new("AUTH_REQUIRED", "Войдите в аккаунт проекта."); }

// The test subtracts instead of adding, so it cannot wrap itself. With a ten below the maximum and
// b = 60, 60 > 10 holds and the maximum is returned; a plain sum would wrap to 49 and look long
// expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

bool token_length_ok(const SecretString& token) { return !token.empty() && token.size() <= kSessionTokenMaxBytes; }

// Checks a sign-in or renewal reply and turns it into the session to keep, with its JSON text.
struct PreparedSession {
  Credentials credentials;
  WipedString text;
};

// Nothing outside the returned value changes here, so a bad token, a zero lifetime or a failing
// clock leaves the current session and its record as they were. The response is read and not
// consumed, because the callers still clone its user afterwards.
Result<PreparedSession> prepare_session(const SessionStore& store, const AuthResponse& response) {
  if (!token_length_ok(response.access_token) || !token_length_ok(response.refresh_token) || response.expires_in < 1) {
    return fail(launcher_error_new("AUTH_RESPONSE_INVALID", "Credential API ответ некорректен."));
  }
  PreparedSession prepared;
  prepared.credentials.access_token = response.access_token;
  prepared.credentials.refresh_token = response.refresh_token;
  auto now = store.now();
  if (!now) return fail(std::move(now.error()));
  prepared.credentials.session_id = SecretString(std::string_view(response.session_id));
  prepared.credentials.device_id = SecretString(std::string_view(response.device_id));
  // Turns the relative lifetime into an absolute second: a reply with 3600 received at 1000 is
  // kept as 4600. A huge lifetime stops at the maximum.
  prepared.credentials.expires_at = saturating_add(*now, response.expires_in);
  serialize_credentials(prepared.credentials, prepared.text);
  return prepared;
}

std::span<const std::uint8_t> bytes_of(const WipedString& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lambda refers to the caller's text without copying it. That holds because the caller stays
// suspended, with its frame alive, until the pool has finished the write.
asio::awaitable<Status> write_session_secret(const SessionStore& store, const WipedString& text) {
  co_return co_await on_blocking_pool(
      [&] { return protected_secret_write(store.secrets_dir(), kSessionSecretLabel, bytes_of(text)); });
}

}  // namespace

Result<std::uint64_t> unix_time_at(std::chrono::system_clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  // Tested before the conversion, which rounds toward zero: half a second before 1970 would
  // otherwise become 0 and pass, and earlier instants would turn into huge unsigned numbers.
  if (since < std::chrono::system_clock::duration::zero()) {
    return fail(launcher_error_new("SYSTEM_TIME_INVALID", "Системное время некорректно."));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<std::uint64_t> unix_time_now() { return unix_time_at(std::chrono::system_clock::now()); }

SessionStore::SessionStore(ApiClient api_client, std::filesystem::path secrets_dir, SessionStoreOptions options)
    : api_client_(std::move(api_client)), secrets_dir_(std::move(secrets_dir)), options_(std::move(options)) {
  // A caller can pass options with an empty function, and calling that in now() would throw.
  if (!options_.clock) options_.clock = [] { return unix_time_now(); };
}

asio::awaitable<AuthLockGuard> SessionStore::lock_auth() { co_return AuthLockGuard(co_await auth_lock_.lock(), this); }

// Does not wait: when somebody else holds the lock the result is empty at once.
std::optional<AuthLockGuard> SessionStore::try_lock_auth() {
  auto guard = auth_lock_.try_lock();
  if (!guard) return std::nullopt;
  return AuthLockGuard(std::move(*guard), this);
}

asio::awaitable<SessionGuard> SessionStore::lock_session() {
  // The guard points into this store, so the store has to outlive it.
  co_return SessionGuard(co_await session_lock_.lock(), &current_session_);
}

void SessionStore::notify_session_changed() {
  // Serialised so the published counter never goes backwards when two signals race.
  std::lock_guard lock(signal_mutex_);
  session_changed_.set(++signal_count_);
}

Result<std::uint64_t> SessionStore::now() const { return options_.clock(); }

Result<DeviceRegistration> SessionStore::device_registration() const {
  if (options_.read_machine_id) return compute_device_registration(secrets_dir_, options_.read_machine_id);
  return compute_device_registration(secrets_dir_);
}

SharedSessionStore new_session_store(ApiClient api_client, std::filesystem::path secrets_dir,
                                     SessionStoreOptions options) {
  return std::make_shared<SessionStore>(std::move(api_client), std::move(secrets_dir), std::move(options));
}

Status check_auth_lock(const SessionStore& store, const AuthLockGuard& auth) {
  assert(auth.holds(store) && "a session writer without this store's auth lock");
  if (!auth.holds(store)) {
    return fail(launcher_error_new("INTERNAL_ERROR", "Внутренняя ошибка лаунчера: запись сессии без блокировки."));
  }
  return {};
}

// The write comes before memory and the signal, so a failed write returns with the previous
// session still current and nobody told. The session lock is taken after the write, which keeps
// readers from waiting on the disk.
asio::awaitable<Result<User>> store_session(SessionStore& store, const AuthLockGuard& auth, AuthResponse response) {
  if (auto held = check_auth_lock(store, auth); !held) co_return fail(std::move(held.error()));
  auto prepared = prepare_session(store, response);
  if (!prepared) co_return fail(std::move(prepared.error()));
  if (auto written = co_await write_session_secret(store, prepared->text); !written) {
    co_return fail(std::move(written.error()));
  }
  {
    SessionGuard session = co_await store.lock_session();
    session.session() = std::move(prepared->credentials);  // the previous one is wiped on release
  }
  store.notify_session_changed();
  co_return clone_user(response.user);
}

asio::awaitable<Result<User>> apply_session_renewal(SessionStore& store, const AuthLockGuard& auth,
                                                    SessionGuard& session, AuthResponse response) {
  if (auto held = check_auth_lock(store, auth); !held) co_return fail(std::move(held.error()));
  auto prepared = prepare_session(store, response);
  if (!prepared) co_return fail(std::move(prepared.error()));
  if (auto written = co_await write_session_secret(store, prepared->text); !written) {
    // The backend has already spent the old refresh token: keeping it would only fail later.
    session.session().reset();
    // The outcome of the deletion is dropped, because the caller needs the error of the write that
    // caused it.
    co_await on_blocking_pool([&] { (void)protected_secret_delete(store.secrets_dir(), kSessionSecretLabel); });
    store.notify_session_changed();
    co_return fail(std::move(written.error()));
  }
  session.session() = std::move(prepared->credentials);
  co_return clone_user(response.user);
}

asio::awaitable<Result<User>> refresh_session(SessionStore& store, const AuthLockGuard& auth) {
  // Checked before the request too: a renewal spends the refresh token, whatever comes after.
  if (auto held = check_auth_lock(store, auth); !held) co_return fail(std::move(held.error()));
  // Kept until the renewal is applied, so nobody can read a token that the project is replacing at
  // that moment.
  SessionGuard session = co_await store.lock_session();
  if (!session.session()) co_return fail(auth_required());
  Json body = Json::object();
  body["refresh_token"] = session.session()->refresh_token.view();
  auto reply = co_await api_request_auth(store.api_client(), kRefreshPath, HttpMethod::post, nullptr, &body,
                                         deserialize_auth_response);
  wipe_json_value(body);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return co_await apply_session_renewal(store, auth, session, std::move(*reply));
}

// The auth lock is held from the expiry check to the copy. A caller that waited for it therefore
// judges the expiry the previous renewal left behind, and does not renew again.
asio::awaitable<Result<SecretString>> require_access_token(SessionStore& store) {
  AuthLockGuard auth = co_await store.lock_auth();
  auto now = store.now();
  if (!now) co_return fail(std::move(now.error()));
  const std::uint64_t deadline = saturating_add(*now, kSessionRenewalMarginSeconds);
  bool due = false;
  {
    SessionGuard session = co_await store.lock_session();
    if (!session.session()) co_return fail(auth_required());
    // The margin includes its edge: at time 1000 the deadline is 1030, so an expiry of 1030 is due
    // and 1031 is not.
    due = session.session()->expires_at <= deadline;
  }
  // The scope above has to end first, because refresh_session takes the session lock itself.
  if (due) {
    auto renewed = co_await refresh_session(store, auth);
    if (!renewed) co_return fail(std::move(renewed.error()));
  }
  // Locked and checked anew, since the session may have been replaced by the renewal and the token
  // must come from its present state.
  SessionGuard session = co_await store.lock_session();
  if (!session.session()) co_return fail(auth_required());
  SecretString token = session.session()->access_token;
  co_return token;
}

asio::awaitable<bool> has_session(SessionStore& store) {
  SessionGuard session = co_await store.lock_session();
  co_return session.session().has_value();
}

}  // namespace varn
