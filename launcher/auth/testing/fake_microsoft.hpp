#pragma once
// Test-only: the identity platform's device-code and token endpoints, Xbox Live user
// authentication, XSTS and the game-services login on one loopback server, each with a
// scripted reply; token polls take their replies from a queue. Also a monotonic clock whose
// waits return at once and move time on, so poll loops run in microseconds.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "auth/microsoft_flow.hpp"
#include "auth/testing/loopback_https.hpp"

namespace varn::auth_testing {

inline const std::string kMinecraftToken = "mc-access-" + std::string(32, 't');

class FakeMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration));
      now_ += duration;
      hook = on_sleep;
    }
    if (hook) hook();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::vector<std::chrono::seconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::function<void()> on_sleep;  // runs during each wait (set before the run)

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::vector<std::chrono::seconds> waits_;
};

class FakeMicrosoft {
 public:
  FakeMicrosoft() {
    serve("/consumers/oauth2/v2.0/devicecode", [this] { return device_code; });
    serve("/consumers/oauth2/v2.0/token", [this] {
      if (token_polls.empty()) return json_reply(200, R"({"token_type":"Bearer","access_token":"ms-access","refresh_token":"ignored"})");
      Reply next = token_polls.front();
      token_polls.pop_front();
      return next;
    });
    serve("/user/authenticate", [this] { return user_authentication; });
    serve("/xsts/authorize", [this] { return xsts; });
    serve("/authentication/login_with_xbox", [this] { return minecraft_login; });
  }

  static Reply pending() { return json_reply(400, R"({"error":"authorization_pending"})"); }
  static Reply slow_down() { return json_reply(400, R"({"error":"slow_down"})"); }

  MicrosoftEndpoints endpoints() const { return {server.base(), server.base(), server.base(), server.base()}; }

  // Set these before the run under test; the handlers read them under the lock.
  Reply device_code = json_reply(
      200, R"({"device_code":"dc-secret","user_code":"ABCD-1234","verification_uri":"https://www.microsoft.com/link","expires_in":900,"interval":5,"message":"x"})");
  std::deque<Reply> token_polls;
  Reply user_authentication =
      json_reply(200, R"({"Token":"xbl-user-token","DisplayClaims":{"xui":[{"uhs":"UserHash42"}]}})");
  Reply xsts = json_reply(200, R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"UserHash42"}]}})");
  Reply minecraft_login = json_reply(200, R"({"username":"x","access_token":")" + kMinecraftToken + R"(","expires_in":86400})");

  LoopbackHttps server;

 private:
  void serve(const std::string& path, std::function<Reply()> reply) {
    server.route("POST", path, [this, reply = std::move(reply)](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return reply();
    });
  }
  std::mutex mutex_;
};

}  // namespace varn::auth_testing
