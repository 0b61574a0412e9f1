// The demo project's accounts. Passwords are kept as Argon2 hashes and tokens only as their
// SHA-256, also in the state file: the demo server stores no credential in the clear.

#include <sodium.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/uuid.hpp"
#include "demo/demo_project.hpp"

namespace varn::demo {
namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string token_digest(std::string_view token) { return hex_lower(sha256(token)); }

// 32 random bytes as unpadded base64url: 43 characters.
std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  random_fill(bytes);
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  return text;
}

std::string password_hash(std::string_view password) {
  std::string hash(crypto_pwhash_STRBYTES, '\0');
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  hash.resize(hash.find('\0'));
  return hash;
}

bool password_matches(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

DemoAccounts::Reply error(int status, std::string_view code) { return {status, testkit::FakeProjectApi::error_body(code)}; }

std::string text_of(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> bearer_of(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  if (!header.starts_with("Bearer ") || header.size() == 7) return std::nullopt;
  return header.substr(7);
}

}  // namespace

DemoAccounts::DemoAccounts(fs::path file) : file_(std::move(file)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  load();
  if (!users_.contains(std::string(kDemoUsername))) {
    DemoUser demo{"9e2c4b1a-6f3d-4e8a-b5c7-0d1e2f3a4b5c", std::string(kDemoUsername), std::string(kDemoEmail),
                  password_hash(kDemoPassword), "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f", 1500};
    users_[demo.username] = demo;
    save();
  }
}

nlohmann::ordered_json DemoAccounts::user_json(const DemoUser& user) {
  return nlohmann::ordered_json{{"id", user.id},
                                {"username", user.username},
                                {"minecraft_uuid", user.minecraft_uuid},
                                {"rank", "player"},
                                {"balance", user.balance},
                                {"email_verified", true},
                                {"account_type", "offline"}};
}

void DemoAccounts::load() {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_json_strict(text.str());
  if (!parsed || !parsed->is_object()) throw std::runtime_error(file_.string() + " is damaged; run scripts/demo --reset");
  for (const auto& entry : (*parsed)["users"]) {
    DemoUser user{entry.value("id", ""), entry.value("username", ""), entry.value("email", ""),
                  entry.value("password_hash", ""), entry.value("minecraft_uuid", ""), entry.value("balance", 0)};
    users_[user.username] = user;
  }
  for (const auto& entry : (*parsed)["sessions"]) {
    sessions_[entry.value("access_sha256", "")] =
        DemoSession{entry.value("username", ""), entry.value("session_id", ""), entry.value("refresh_sha256", ""),
                    entry.value("expires_at", std::int64_t{0})};
  }
}

// Called with the lock held.
void DemoAccounts::save() {
  if (file_.empty()) return;
  Json users = Json::array();
  for (const auto& [name, user] : users_) {
    users.push_back(Json{{"id", user.id},
                         {"username", user.username},
                         {"email", user.email},
                         {"password_hash", user.password_hash},
                         {"minecraft_uuid", user.minecraft_uuid},
                         {"balance", user.balance}});
  }
  Json sessions = Json::array();
  for (const auto& [access, session] : sessions_) {
    sessions.push_back(Json{{"access_sha256", access},
                            {"username", session.username},
                            {"session_id", session.session_id},
                            {"refresh_sha256", session.refresh_sha256},
                            {"expires_at", session.expires_at}});
  }
  const std::string text = write_json(Json{{"users", users}, {"sessions", sessions}}) + "\n";
  fs::create_directories(file_.parent_path());
  const fs::path staged = file_.string() + ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + staged.string());
  }
  fs::rename(staged, file_);
}

std::optional<DemoUser> DemoAccounts::bearer_user(const httplib::Request& request) {
  auto token = bearer_of(request);
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(token_digest(*token));
  if (found == sessions_.end() || found->second.expires_at <= now_seconds()) return std::nullopt;
  auto user = users_.find(found->second.username);
  if (user == users_.end()) return std::nullopt;
  return user->second;
}

DemoAccounts::Reply DemoAccounts::auth_reply(const DemoUser& user, const std::string& access, const std::string& refresh,
                                             const std::string& session_id) {
  nlohmann::ordered_json reply{{"user", user_json(user)},
                               {"access_token", access},
                               {"refresh_token", refresh},
                               {"expires_in", access_lifetime_seconds},
                               {"session_id", session_id},
                               {"device_id", "demo-device"}};
  return {200, reply.dump()};
}

// Called with the lock held. The reply carries the tokens; the table keeps their digests.
DemoAccounts::Reply DemoAccounts::open_session(const DemoUser& user) {
  const std::string access = random_token();
  const std::string refresh = random_token();
  DemoSession session{user.username, random_uuid_v4().to_string(), token_digest(refresh),
                      now_seconds() + access_lifetime_seconds};
  sessions_[token_digest(access)] = session;
  save();
  return auth_reply(user, access, refresh, session.session_id);
}

DemoAccounts::Reply DemoAccounts::login(const Json& body) {
  const std::string identifier = text_of(body, "identifier");
  const std::string password = text_of(body, "password");
  std::lock_guard lock(mutex_);
  for (const auto& [name, user] : users_) {
    if (user.username != identifier && user.email != identifier) continue;
    if (!password_matches(user.password_hash, password)) break;
    return open_session(user);
  }
  return error(401, "INVALID_CREDENTIALS");
}

DemoAccounts::Reply DemoAccounts::register_account(const Json& body) {
  const std::string username = text_of(body, "username");
  const std::string email = text_of(body, "email");
  const std::string password = text_of(body, "password");
  if (username.size() < 3 || username.size() > 16 || email.find('@') == std::string::npos || password.size() < 12) {
    return error(422, "VALIDATION_FAILED");
  }
  std::lock_guard lock(mutex_);
  for (const auto& [name, user] : users_) {
    if (user.username == username || user.email == email) return error(409, "ALREADY_EXISTS");
  }
  DemoUser user{random_uuid_v4().to_string(), username, email, password_hash(password), random_uuid_v4().to_string(), 0};
  users_[username] = user;
  return open_session(user);
}

DemoAccounts::Reply DemoAccounts::refresh(const Json& body) {
  const std::string digest = token_digest(text_of(body, "refresh_token"));
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.refresh_sha256 != digest) continue;
    DemoSession session = it->second;
    sessions_.erase(it);  // rotation: the old pair is spent
    auto user = users_.find(session.username);
    if (user == users_.end()) break;
    const std::string access = random_token();
    const std::string refresh = random_token();
    session.refresh_sha256 = token_digest(refresh);
    session.expires_at = now_seconds() + access_lifetime_seconds;
    sessions_[token_digest(access)] = session;
    save();
    Reply reply = auth_reply(user->second, access, refresh, session.session_id);
    return reply;
  }
  return error(401, "REFRESH_TOKEN_INVALID");
}

DemoAccounts::Reply DemoAccounts::logout(const httplib::Request& request) {
  auto token = bearer_of(request);
  std::lock_guard lock(mutex_);
  if (!token || sessions_.erase(token_digest(*token)) == 0) return error(401, "UNAUTHENTICATED");
  save();
  return {};
}

void DemoAccounts::end_sessions(const std::string& username) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.username == username; });
  save();
}

DemoAccounts::Reply DemoAccounts::change_password(const httplib::Request& request, const Json& body) {
  auto user = bearer_user(request);
  if (!user) return error(401, "UNAUTHENTICATED");
  std::lock_guard lock(mutex_);
  auto& stored = users_[user->username];
  if (!password_matches(stored.password_hash, text_of(body, "current_password"))) return error(400, "PASSWORD_WRONG");
  stored.password_hash = password_hash(text_of(body, "new_password"));
  save();
  return {};
}

void register_demo_accounts(testkit::FakeProjectApi& api, DemoAccounts& accounts) {
  using Handler = testkit::FakeProjectApi::Handler;
  auto with_body = [](auto call) -> Handler {
    return [call](const httplib::Request& request, httplib::Response& response) {
      const Json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
      const DemoAccounts::Reply reply = call(request, body);
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
    };
  };
  auto accepted = [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content("{}", "application/json");
  };
  api.route("POST", "/api/v1/auth/login", with_body([&accounts](const httplib::Request&, const Json& body) {
              return accounts.login(body);
            }));
  api.route("POST", "/api/v1/auth/register", with_body([&accounts](const httplib::Request&, const Json& body) {
              return accounts.register_account(body);
            }));
  api.route("POST", "/api/v1/auth/refresh", with_body([&accounts](const httplib::Request&, const Json& body) {
              return accounts.refresh(body);
            }));
  api.route("POST", "/api/v1/auth/logout", with_body([&accounts](const httplib::Request& request, const Json&) {
              return accounts.logout(request);
            }));
  api.route("POST", "/api/v1/me/password", with_body([&accounts](const httplib::Request& request, const Json& body) {
              return accounts.change_password(request, body);
            }));
  api.route("GET", "/api/v1/me", [&accounts](const httplib::Request& request, httplib::Response& response) {
    auto user = accounts.bearer_user(request);
    if (!user) return testkit::FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
    response.status = 200;
    response.set_content(DemoAccounts::user_json(*user).dump(), "application/json");
  });
  api.route("POST", "/api/v1/me/email/verify/resend", [&accounts](const httplib::Request& request, httplib::Response& response) {
    if (!accounts.bearer_user(request)) return testkit::FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
    response.status = 200;
    response.set_content("{}", "application/json");
  });
  // No mail leaves a demo: a reset or confirmation code cannot be known, so these say so.
  api.route("POST", "/api/v1/auth/password/reset/request", accepted);
  api.refuse("POST", "/api/v1/auth/password/reset", 400, "TOKEN_INVALID");
  api.refuse("POST", "/api/v1/auth/device/verify", 400, "TOKEN_INVALID");
  api.refuse("POST", "/api/v1/auth/email/verify", 400, "TOKEN_INVALID");
}

}  // namespace varn::demo
