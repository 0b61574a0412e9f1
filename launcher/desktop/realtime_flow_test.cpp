// The realtime cycle through the launcher as the program sets it up: the setup step starts the
// task, the page signs in and out through the dispatcher, and what the task relays arrives at
// the headless shell as "launcher://realtime" events.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "community/realtime_channel.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testkit::FakeProjectApi;
using testkit::LauncherFixture;

const std::string kResync = R"({"type":"resync_required"})";
constexpr std::string_view kLogin = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";

std::string auth_reply(std::string_view access) {
  Json reply = Json::object();
  reply["user"] = Json{{"id", "u-1"},  {"username", "steve"},    {"minecraft_uuid", "mc"},     {"rank", "player"},
                       {"balance", 5}, {"email_verified", true}, {"account_type", "offline"}};
  reply["access_token"] = access;
  reply["refresh_token"] = "refresh-1";
  reply["expires_in"] = 3600;
  reply["session_id"] = "s-1";
  reply["device_id"] = "d-1";
  return write_json(reply);
}

// The launcher on the fake project API; `timing` is the realtime task's clock.
struct RealtimeWorld {
  explicit RealtimeWorld(RealtimeTiming timing)
      : launcher(api.policy_text(), [timing](SetupOptions& options) {
          options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0")); };
          options.realtime = timing;
        }) {
    api.route("POST", "/api/v1/auth/login", testkit::FakeHttpsServer::respond(200, auth_reply("access-1")));
    api.route("POST", "/api/v1/auth/logout", testkit::FakeHttpsServer::respond(200, "{}"));
  }

  void sign_in() {
    // First let the task settle into its signed-out wait: a task still in its first session step
    // when the sign-in lands opens a stream, sees the change and opens a second one at once,
    // which is right but not what these tests count.
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto& signal = launcher.app->state()->session_store->session_changed();
    while (signal.waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    auto outcome = launcher.call("authenticate_project", std::string(kLogin));
    ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->json_text : "not a command");
  }
  void sign_out() {
    auto outcome = launcher.call("logout");
    ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->json_text : "not a command");
  }

  // The payloads of the realtime events the page got, in order.
  std::vector<std::string> page() const {
    std::vector<std::string> payloads;
    for (const auto& event : launcher.shell.events()) {
      if (event.name == kRealtimeEvent) payloads.push_back(event.payload);
    }
    return payloads;
  }
  bool wait_for_page(std::size_t count, std::chrono::milliseconds timeout = 20s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (page().size() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      launcher.shell.wait_for_events(launcher.shell.events().size() + 1, 100ms);
    }
    return true;
  }
  testkit::FakeSseStream& stream() { return api.realtime(); }

  FakeProjectApi api;
  LauncherFixture launcher;
};

RealtimeTiming test_timing() {
  RealtimeTiming timing;
  timing.initial_delay = 200ms;
  timing.largest_delay = 800ms;
  // Long: whatever happens at once below cannot be the poll.
  timing.signed_out_poll = 60s;
  return timing;
}

TEST(RealtimeThroughTheLauncher, SignInConnectsAtOnceAndEventsReachThePageInOrder) {
  RealtimeWorld world(test_timing());
  ASSERT_TRUE(world.launcher.app) << world.launcher.error->code;
  std::this_thread::sleep_for(500ms);
  // Signed out: not a single request, not a line in the log.
  EXPECT_EQ(world.stream().requests().size(), 0u);
  EXPECT_EQ(world.launcher.log_text().find("ERROR"), std::string::npos) << world.launcher.log_text();

  world.sign_in();
  ASSERT_TRUE(world.stream().wait_for_connections(1, 10s));
  ASSERT_TRUE(world.wait_for_page(1));
  EXPECT_EQ(world.page().front(), kResync);
  EXPECT_EQ(world.stream().requests().front().header("Authorization"), "Bearer access-1");

  world.stream().push_event(R"({"type":"chat_message","chat_id":"c-1","text":"привет"})");
  world.stream().push_split("data: {\"type\":\"friend_request\",\"from\":\"alex\"}\n\n", 20);
  world.stream().push_split("data: {\"type\":\"presence\"}\r\n\r\n", 27);  // the boundary itself is cut
  world.stream().push(
      "data: {\"type\":\"chat_read\"}\n\ndata: {\"type\":\"nobody_knows\"}\n\n"
      "data: {\"type\":\"store_order_paid\",\"order\":7}\n\n");
  ASSERT_TRUE(world.wait_for_page(6));
  // Held back by the server: nothing reaches the page until the bytes are sent.
  world.stream().pause();
  world.stream().push_event(R"({"type":"friend_accepted"})");
  world.stream().push_event(R"({"type":"friend_removed"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world.page().size(), 6u);
  world.stream().resume();
  ASSERT_TRUE(world.wait_for_page(8));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world.page(), (std::vector<std::string>{
                              kResync,
                              R"({"type":"chat_message","chat_id":"c-1","text":"привет"})",
                              R"({"type":"friend_request","from":"alex"})",
                              R"({"type":"presence"})",
                              R"({"type":"chat_read"})",
                              R"({"type":"store_order_paid","order":7})",
                              R"({"type":"friend_accepted"})",
                              R"({"type":"friend_removed"})",
                          }));
  EXPECT_EQ(world.stream().connections(), 1u);
}

TEST(RealtimeThroughTheLauncher, DroppedStreamIsReopenedWithANewResync) {
  RealtimeWorld world(test_timing());
  ASSERT_TRUE(world.launcher.app);
  world.sign_in();
  ASSERT_TRUE(world.stream().wait_for_connections(1, 10s));
  ASSERT_TRUE(world.wait_for_page(1));

  world.stream().close();  // a clean end of the body
  ASSERT_TRUE(world.stream().wait_for_connections(2, 10s));
  ASSERT_TRUE(world.wait_for_page(2));
  world.stream().push_event(R"({"type":"presence","n":1})");
  ASSERT_TRUE(world.wait_for_page(3));

  world.stream().drop();  // cut without the last chunk
  ASSERT_TRUE(world.stream().wait_for_connections(3, 10s));
  ASSERT_TRUE(world.wait_for_page(4));
  EXPECT_EQ(world.page(), (std::vector<std::string>{kResync, kResync, R"({"type":"presence","n":1})", kResync}));
  EXPECT_EQ(world.stream().most_open_at_once(), 1u);
  // Ending a stream is no error: nothing about it in the log.
  EXPECT_EQ(world.launcher.log_text().find("REALTIME"), std::string::npos);
}

TEST(RealtimeThroughTheLauncher, SignOutDuringAStreamClosesItAndNothingMoreIsSent) {
  RealtimeWorld world(test_timing());  // the chunk deadline stays at its minute
  ASSERT_TRUE(world.launcher.app);
  world.sign_in();
  ASSERT_TRUE(world.stream().wait_for_connections(1, 10s));
  ASSERT_TRUE(world.wait_for_page(1));
  world.stream().push("data: {\"type\":\"presence\"");  // half an event
  ASSERT_TRUE(world.stream().wait_for_delivered(1));

  world.sign_out();
  ASSERT_TRUE(world.stream().wait_until_none_open(10s));
  world.stream().push("}\n\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(world.stream().requests().size(), 1u);
  EXPECT_EQ(world.page(), std::vector<std::string>{kResync});
}

TEST(RealtimeThroughTheLauncher, SignOutDuringABackOffWaitEndsTheWait) {
  RealtimeTiming timing = test_timing();
  timing.initial_delay = 30s;  // longer than the test waits for anything
  timing.largest_delay = 60s;
  timing.signed_out_poll = 300ms;
  RealtimeWorld world(timing);
  ASSERT_TRUE(world.launcher.app);
  world.stream().refuse(503);
  world.sign_in();
  ASSERT_TRUE(world.stream().wait_for_requests(1, 10s));
  std::this_thread::sleep_for(300ms);  // into the 30-second wait

  world.sign_out();
  world.stream().accept();
  // A session appears without any signal, as if it had always been there. Only a task that left
  // its back-off at the sign-out and went back to polling can find it this soon.
  auto& store = *world.launcher.app->state()->session_store;
  auto put = [](SessionStore& s) -> asio::awaitable<void> {
    auto guard = co_await s.lock_session();
    Credentials credentials;
    credentials.access_token = SecretString(std::string_view("access-quiet"));
    credentials.refresh_token = SecretString(std::string_view("refresh-quiet"));
    credentials.expires_at = std::numeric_limits<std::uint64_t>::max();
    guard.session() = std::move(credentials);
  };
  asio::co_spawn(world.launcher.app->runtime().executor(), put(store), asio::use_future).get();
  ASSERT_TRUE(world.stream().wait_for_connections(1, 10s));
  EXPECT_EQ(world.stream().requests().back().header("Authorization"), "Bearer access-quiet");
  ASSERT_TRUE(world.wait_for_page(1));
  EXPECT_EQ(world.page(), std::vector<std::string>{kResync});
}

}  // namespace
}  // namespace varn
