#pragma once
// The one signed-in project session of the process: in memory behind `current_session`, in the
// protected secret "session", renewed through the project API, and announced to listeners
// through a change counter.
//
// Lock order: the auth lock before the session lock, never the reverse. Every writer of the
// "session" secret proves it holds the auth lock by taking an `AuthLockGuard`, so two renewals
// can never both spend the same refresh token, and a rotated token is never lost.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "auth/account_records.hpp"
#include "base/async.hpp"
#include "base/secret.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "platform/sys_error.hpp"

namespace varn {

inline constexpr std::string_view kSessionSecretLabel = "session";
inline constexpr std::size_t kSessionTokenMaxBytes = 8192;
// A token that expires within this many seconds is renewed before it is handed out.
inline constexpr std::uint64_t kSessionRenewalMarginSeconds = 30;

// Whole seconds since 1970-01-01T00:00:00Z (SYSTEM_TIME_INVALID before that).
Result<std::uint64_t> unix_time_now();
Result<std::uint64_t> unix_time_at(std::chrono::system_clock::time_point instant);

struct SessionStoreOptions {
  // The wall clock in Unix seconds; tests pass a settable one.
  std::function<Result<std::uint64_t>()> clock = [] { return unix_time_now(); };
  // The machine id behind the device fingerprint; none means the platform's.
  std::function<SysResult<std::string>()> read_machine_id;
};

class SessionStore;

// Proof that the caller holds one store's auth lock. Only the store makes one; it is move-only
// and gives the lock back only when it is destroyed, so a guard in hand that `holds(store)` is
// still that store's lock. A moved-from guard holds nothing.
class AuthLockGuard {
 public:
  AuthLockGuard(AuthLockGuard&&) noexcept = default;
  AuthLockGuard& operator=(AuthLockGuard&&) noexcept = default;
  AuthLockGuard(const AuthLockGuard&) = delete;
  AuthLockGuard& operator=(const AuthLockGuard&) = delete;

  bool holds(const SessionStore& store) const noexcept { return guard_.owns_lock() && store_ == &store; }

 private:
  friend class SessionStore;
  AuthLockGuard(AsyncMutexGuard guard, const SessionStore* store) : guard_(std::move(guard)), store_(store) {}
  AsyncMutexGuard guard_;
  const SessionStore* store_ = nullptr;
};

// What every writer of the session checks first: the guard must hold this store's auth lock.
// Debug builds stop at once; others refuse the write (INTERNAL_ERROR) and change nothing.
Status check_auth_lock(const SessionStore& store, const AuthLockGuard& auth);

// The session lock held, with access to the session it guards.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&&) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) noexcept = default;
  std::optional<Credentials>& session() noexcept { return *session_; }
  void unlock() noexcept { guard_.unlock(); }

 private:
  friend class SessionStore;
  SessionGuard(AsyncMutexGuard guard, std::optional<Credentials>* session) : guard_(std::move(guard)), session_(session) {}
  AsyncMutexGuard guard_;
  std::optional<Credentials>* session_ = nullptr;
};

class SessionStore {
 public:
  SessionStore(ApiClient api_client, std::filesystem::path secrets_dir, SessionStoreOptions options = {});
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const ApiClient& api_client() const noexcept { return api_client_; }
  const std::filesystem::path& secrets_dir() const noexcept { return secrets_dir_; }

  asio::awaitable<AuthLockGuard> lock_auth();
  std::optional<AuthLockGuard> try_lock_auth();
  // Callers parked behind the auth lock's holder, for status lines and tests.
  std::size_t auth_lock_waiting() const { return auth_lock_.waiting(); }
  asio::awaitable<SessionGuard> lock_session();

  // The session-change signal: the counter starts at 0 and each signal adds one. Listeners
  // remember the version they saw and wait with `changed(seen)`.
  Watch<std::uint64_t>& session_changed() noexcept { return session_changed_; }
  void notify_session_changed();

  Result<std::uint64_t> now() const;
  // Blocking (protected storage): run it on the blocking pool.
  Result<DeviceRegistration> device_registration() const;

 private:
  ApiClient api_client_;
  std::filesystem::path secrets_dir_;
  SessionStoreOptions options_;
  AsyncMutex auth_lock_;
  AsyncMutex session_lock_;
  std::optional<Credentials> current_session_;
  std::mutex signal_mutex_;
  std::uint64_t signal_count_ = 0;
  Watch<std::uint64_t> session_changed_{0};
};

using SharedSessionStore = std::shared_ptr<SessionStore>;

SharedSessionStore new_session_store(ApiClient api_client, std::filesystem::path secrets_dir,
                                     SessionStoreOptions options = {});

// Turns the reply of a sign-in into the current session: checked, written to protected storage,
// put in memory, signalled. Returns the reply's user.
asio::awaitable<Result<User>> store_session(SessionStore& store, const AuthLockGuard& auth, AuthResponse response);

// Renews the current session (POST /api/v1/auth/refresh) while holding the session lock across
// the request. A failed request leaves everything as it was; a renewal that cannot be written
// clears the session, deletes the secret and signals.
asio::awaitable<Result<User>> refresh_session(SessionStore& store, const AuthLockGuard& auth);

// What every renewal does with its reply, also the realtime task's own: the same checks, the
// same protected write, a signal only when that write fails. The caller holds both locks.
asio::awaitable<Result<User>> apply_session_renewal(SessionStore& store, const AuthLockGuard& auth,
                                                    SessionGuard& session, AuthResponse response);

// The current access token, renewed first when it expires within 30 seconds. Must not be called
// while holding either lock. The caller owns (and so wipes) the copy.
asio::awaitable<Result<SecretString>> require_access_token(SessionStore& store);

// Whether a session is in memory (takes and releases the session lock).
asio::awaitable<bool> has_session(SessionStore& store);

}  // namespace varn
