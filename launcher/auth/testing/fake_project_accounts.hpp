/*
 * Plays the account server for tests, answering HTTPS routes from accounts and sessions held in
 * memory. Each request goes through one wrapper that takes the lock, lets a scripted override win,
 * parses the body as JSON and then runs the handler of its route. Password login, registration and
 * Microsoft login all end in the same step, which opens a session under a new access token; later
 * bearer requests find their account through that token. Tests add accounts first, run the client,
 * then look at the accounts, the number of sessions and the number of refreshes.
 */
#pragma once
// Test-only: the account side of the project API, with state. Accounts with passwords and
// trusted devices, sessions whose refresh tokens rotate (a spent one is refused), mailed codes,
// and Microsoft links keyed by the game-services token. Any route can be overridden with a
// scripted reply for fault injection.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/testing/loopback_https.hpp"

namespace varn::auth_testing {

struct FakeAccount {
  std::string id;
  std::string username;
  std::string email;
  std::string password;
  // When set, login() refuses a correct password until the device's fingerprint is in
  // trusted_fingerprints.
  bool require_trusted_device = false;
  std::set<std::string> trusted_fingerprints;
  std::optional<std::string> microsoft_token;  // the game-services token linked to it
};

struct FakeSession {
  std::string username;
  std::string session_id;
  std::string refresh_token;
};

class FakeProjectAccounts {
 public:
  // The handlers capture `this` and stay registered in the server, so this object must still exist
  // when the last request arrives.
  explicit FakeProjectAccounts(LoopbackHttps& server) : server_(server) {
    post("/api/v1/auth/login", [this](const nlohmann::json& body, const RecordedRequest&) { return login(body); });
    post("/api/v1/auth/register", [this](const nlohmann::json& body, const RecordedRequest&) { return register_account(body); });
    post("/api/v1/auth/refresh", [this](const nlohmann::json& body, const RecordedRequest&) { return refresh(body); });
    post("/api/v1/auth/logout", [this](const nlohmann::json&, const RecordedRequest& r) {
      auto session = bearer_session(r);
      if (!session) return error_reply(401, "UNAUTHENTICATED");
      // `first` is the access token. Erasing the entry ends the refresh token too, because
      // refresh() searches the same map.
      sessions_.erase(session->first);
      return json_reply(200, "{}");
    });
    post("/api/v1/auth/password/reset/request", [](const nlohmann::json&, const RecordedRequest&) { return json_reply(200, "{}"); });
    post("/api/v1/auth/password/reset", [this](const nlohmann::json& body, const RecordedRequest&) {
      if (body.value("token", "") != mailed_code) return error_reply(400, "TOKEN_INVALID");
      // Only the mailed code and the new password are read, not an account name, so the new
      // password goes to every account.
      for (auto& [name, account] : accounts_) account.password = body.value("password", "");
      return json_reply(200, "{}");
    });
    post("/api/v1/auth/device/verify", [this](const nlohmann::json& body, const RecordedRequest&) {
      // The right code is not enough: a login must have been refused for its device first, since
      // that is what fills pending_device.
      if (body.value("token", "") != mailed_code || !pending_device) return error_reply(400, "TOKEN_INVALID");
      accounts_[pending_device->first].trusted_fingerprints.insert(pending_device->second);
      // Makes the approval single-use: the same code gets TOKEN_INVALID again until another login
      // is refused for its device.
      pending_device.reset();
      return json_reply(200, "{}");
    });
    post("/api/v1/auth/email/verify", [this](const nlohmann::json& body, const RecordedRequest&) {
      if (body.value("token", "") != mailed_code) return error_reply(400, "TOKEN_INVALID");
      return json_reply(200, "{}");
    });
    post("/api/v1/me/password", [this](const nlohmann::json& body, const RecordedRequest& r) {
      auto session = bearer_session(r);
      if (!session) return error_reply(401, "UNAUTHENTICATED");
      auto& account = accounts_[session->second.username];
      if (body.value("current_password", "") != account.password) return error_reply(400, "PASSWORD_WRONG");
      account.password = body.value("new_password", "");
      return json_reply(200, "{}");
    });
    post("/api/v1/me/email/verify/resend", [this](const nlohmann::json&, const RecordedRequest& r) {
      return bearer_session(r) ? json_reply(200, "{}") : error_reply(401, "UNAUTHENTICATED");
    });
    post("/api/v1/me/microsoft", [this](const nlohmann::json& body, const RecordedRequest& r) {
      auto session = bearer_session(r);
      if (!session) return error_reply(401, "UNAUTHENTICATED");
      auto& account = accounts_[session->second.username];
      account.microsoft_token = body.value("minecraft_access_token", "");
      // Starts from a copy of the extra fields and sets `user` last, so a test can add fields but
      // cannot replace `user`.
      nlohmann::ordered_json reply = link_reply_extra;
      reply["user"] = user_of(account);
      return json_reply(200, reply.dump());
    });
    route("DELETE", "/api/v1/me/microsoft", [this](const nlohmann::json&, const RecordedRequest& r) {
      auto session = bearer_session(r);
      if (!session) return error_reply(401, "UNAUTHENTICATED");
      accounts_[session->second.username].microsoft_token.reset();
      return Reply{200, "", "text/plain", {}};
    });
    post("/api/v1/auth/microsoft/login", [this](const nlohmann::json& body, const RecordedRequest&) {
      const std::string token = body.value("minecraft_access_token", "");
      for (auto& [name, account] : accounts_) {
        // An account without a link holds nullopt, which equals no string, not even the empty one
        // a missing field gives.
        if (account.microsoft_token == token) return open_session(account);
      }
      return error_reply(403, "MICROSOFT_NOT_LINKED");
    });
  }

  void add_account(FakeAccount account) {
    std::lock_guard lock(mutex_);
    accounts_[account.username] = std::move(account);
  }
  // Returns a copy taken under the lock, so a test can read it while requests go on. An unknown
  // username gives a default account and leaves that entry in the map.
  FakeAccount account(const std::string& username) {
    std::lock_guard lock(mutex_);
    return accounts_[username];
  }
  // Makes every request to `path` answer `reply` until cleared.
  void override_route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    overrides_[path] = std::move(reply);
  }
  void clear_override(const std::string& path) {
    std::lock_guard lock(mutex_);
    overrides_.erase(path);
  }
  int refresh_calls() const { return refresh_calls_.load(); }
  // A refresh swaps one entry for another and leaves this count as it was; a login adds one and a
  // logout removes one.
  std::size_t live_sessions() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  // The code is pasted in unescaped, so it must need no JSON escaping: "TOKEN_INVALID" gives
  // {"error":{"code":"TOKEN_INVALID"}}.
  static Reply error_reply(int status, const std::string& code) {
    return json_reply(status, R"({"error":{"code":")" + code + R"("}})");
  }

  // Handlers read these public fields on server threads under the lock, while tests write them
  // without it, so set them only when no request is running.
  std::uint64_t expires_in = 3600;
  std::string mailed_code = std::string(43, 'c');
  nlohmann::ordered_json link_reply_extra = nlohmann::ordered_json::object();
  std::optional<std::pair<std::string, std::string>> pending_device;  // username, fingerprint

 private:
  using BodyHandler = std::function<Reply(const nlohmann::json&, const RecordedRequest&)>;

  void post(const std::string& path, BodyHandler handler) { route("POST", path, std::move(handler)); }

  void route(const std::string& method, const std::string& path, BodyHandler handler) {
    server_.route(method, path, [this, path, handler = std::move(handler)](const RecordedRequest& request) {
      // Held for the whole handler, so handlers use the maps directly. They must not call the
      // public methods that lock, because this mutex is not recursive.
      std::lock_guard lock(mutex_);
      // Overrides match on the path alone, so one for /api/v1/me/microsoft answers both POST and
      // DELETE. The handler is skipped: no state changes, and an overridden refresh is not
      // counted.
      if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
      // With exceptions off, an empty or malformed body gives a discarded value instead of a
      // throw, so routes that ignore their body, such as logout, work without one.
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      return handler(body, request);
    });
  }

  static nlohmann::ordered_json user_of(const FakeAccount& account) {
    // The reply carries a nested field named ignored_extra, so a client that rejects unknown
    // fields fails here. An account with id "id-steve" gets the UUID "mc-id-steve", whether or not
    // it is linked.
    return nlohmann::ordered_json{{"id", account.id},       {"username", account.username},
                                  {"minecraft_uuid", "mc-" + account.id},
                                  {"rank", "player"},       {"balance", 100},
                                  {"email_verified", true}, {"account_type", "offline"},
                                  {"ignored_extra", {{"a", 1}}}};
  }

  // Call with the lock held. One counter step names all three values, so the first session is
  // access-1, refresh-1 and sess-1. Earlier sessions of the same account stay live.
  Reply open_session(const FakeAccount& account) {
    const std::string n = std::to_string(++counter_);
    FakeSession session{account.username, "sess-" + n, "refresh-" + n};
    const std::string access = "access-" + n;
    sessions_[access] = session;
    return auth_reply(account, access, session);
  }

  Reply auth_reply(const FakeAccount& account, const std::string& access, const FakeSession& session) {
    nlohmann::ordered_json reply{{"user", user_of(account)},  {"access_token", access},
                                 {"refresh_token", session.refresh_token},
                                 {"expires_in", expires_in}, {"session_id", session.session_id},
                                 {"device_id", "dev-1"}};
    return json_reply(200, reply.dump());
  }

  Reply login(const nlohmann::json& body) {
    const std::string identifier = body.value("identifier", "");
    for (auto& [name, account] : accounts_) {
      if (account.username != identifier && account.email != identifier) continue;
      // A wrong password and an unknown identifier give the same status and code, so the client
      // cannot tell them apart.
      if (account.password != body.value("password", "")) return error_reply(401, "INVALID_CREDENTIALS");
      // The body is const, so the subscript cannot add a missing key: a login request has to carry
      // a `device` object.
      const std::string fingerprint = body["device"].value("fingerprint", "");
      if (account.require_trusted_device && !account.trusted_fingerprints.contains(fingerprint)) {
        // Keeps just the latest refused device; a second refusal replaces the first, and
        // device/verify then trusts only the newer one.
        pending_device = {account.username, fingerprint};
        return error_reply(403, "DEVICE_NOT_TRUSTED");
      }
      return open_session(account);
    }
    return error_reply(401, "INVALID_CREDENTIALS");
  }

  // Only the username has to be unique. The new account needs no trusted device and is signed in
  // at once, without a separate login.
  Reply register_account(const nlohmann::json& body) {
    const std::string username = body.value("username", "");
    if (accounts_.contains(username)) return error_reply(409, "ALREADY_EXISTS");
    FakeAccount account{"id-" + username, username, body.value("email", ""), body.value("password", ""), false, {}, {}};
    accounts_[username] = account;
    return open_session(account);
  }

  Reply refresh(const nlohmann::json& body) {
    ++refresh_calls_;
    const std::string token = body.value("refresh_token", "");
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.refresh_token != token) continue;
      // Copied before the erase, which destroys the map entry. The function returns inside this
      // branch, so the erased iterator is not advanced.
      FakeSession session = it->second;
      sessions_.erase(it);  // rotation: the old access and refresh tokens are spent
      const std::string n = std::to_string(++counter_);
      // The session id survives the rotation. After a first login, a refresh with refresh-1 yields
      // access-2 and refresh-2 but still sess-1, and sending refresh-1 again gets 401.
      session.refresh_token = "refresh-" + n;
      const std::string access = "access-" + n;
      sessions_[access] = session;
      return auth_reply(accounts_[session.username], access, session);
    }
    return error_reply(401, "REFRESH_TOKEN_INVALID");
  }

  // Returns a copy of the access token and its session, or nullopt when the header is missing, has
  // another scheme or names a spent token. Call with the lock held.
  std::optional<std::pair<std::string, FakeSession>> bearer_session(const RecordedRequest& request) {
    const std::string header = request.header("authorization");
    if (!header.starts_with("Bearer ")) return std::nullopt;
    // 7 is the length of "Bearer " with its space, so the rest is the bare token.
    auto it = sessions_.find(header.substr(7));
    if (it == sessions_.end()) return std::nullopt;
    return *it;
  }

  LoopbackHttps& server_;
  std::mutex mutex_;
  std::map<std::string, FakeAccount> accounts_;
  std::map<std::string, FakeSession> sessions_;  // by access token
  std::map<std::string, Reply> overrides_;
  // Atomic because refresh_calls() reads it without taking the lock.
  std::atomic<int> refresh_calls_{0};
  int counter_ = 0;
};

}  // namespace varn::auth_testing
