// The realtime task against the loopback project API, with its clock shortened: which requests
// it makes, when it gives up on a stream, how it backs off, and what reaches the page.

#include "community/realtime_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::FakeProjectApi;
using testkit::FakeSseStream;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kResync = R"({"type":"resync_required"})";

// The lines the process-wide log gained since this object was made. The logger stays open for
// the whole process, so when no earlier test opened it, it goes into a folder that lives as long.
class LogTail {
 public:
  LogTail() {
    static const testkit::TempDir process_logs;
    if (!log_directory()) init_logger(process_logs.path());
    if (auto dir = log_directory()) file_ = *dir / "launcher.log";
    offset_ = text().size();
  }
  std::string since() const {
    const std::string all = text();
    return all.size() >= offset_ ? all.substr(offset_) : all;
  }
  std::size_t count(std::string_view needle) const {
    const std::string tail = since();
    std::size_t found = 0;
    for (auto at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) ++found;
    return found;
  }

 private:
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  std::filesystem::path file_;
  std::size_t offset_ = 0;
};

std::string auth_reply(std::string_view access, std::string_view refresh, std::uint64_t expires_in) {
  Json reply = Json::object();
  reply["user"] = Json{{"id", "u-1"},           {"username", "steve"}, {"minecraft_uuid", "mc"},
                       {"rank", "player"},      {"balance", 5},        {"email_verified", true},
                       {"account_type", "offline"}};
  reply["access_token"] = access;
  reply["refresh_token"] = refresh;
  reply["expires_in"] = expires_in;
  reply["session_id"] = "s-1";
  reply["device_id"] = "d-1";
  return write_json(reply);
}

RealtimeTiming quick() {
  RealtimeTiming timing;
  timing.initial_delay = 100ms;
  timing.largest_delay = 400ms;
  timing.signed_out_poll = 200ms;
  timing.request_timeout = 60s;
  timing.chunk_deadline = 60s;
  return timing;
}

// A session store on the fake API, the task, and the page's side: the events it was handed.
struct World {
  explicit World(bool with_origin = true) {
    std::filesystem::create_directories(dir / "secrets");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "secrets", std::filesystem::perms::owner_all);
    Policy policy;
    if (with_origin) policy.api_origin = api.origin();
    HttpClientOptions http;
    http.extra_ca_pem = testkit::test_certificates().ca_pem;
    http.connect_timeout = 5s;
    http.request_timeout = 20s;
    auto client = build_http_client(http);
    if (!client) throw std::runtime_error("test HTTP client");
    SessionStoreOptions options;
    options.clock = [now = now] {
      return unix_time_at(std::chrono::system_clock::time_point(std::chrono::seconds(now->load())));
    };
    store = new_session_store(ApiClient{std::make_shared<const Policy>(policy), *client}, dir / "secrets", options);
  }
  ~World() {
    if (channel) {
      EXPECT_TRUE(channel->stop());
    }
  }

  void start(RealtimeTiming timing) {
    RealtimeEmit emit = [this](std::string payload) {
      if (emit_calls.fetch_add(1) == throwing_emit) throw std::runtime_error("the page is gone");
      {
        std::lock_guard lock(mutex);
        events.push_back(std::move(payload));
      }
      changed.notify_all();
    };
    channel = RealtimeChannel::start(runtime.executor(), std::move(emit), store, timing);
  }

  // Puts a session in memory, as a sign-in would, with or without the change signal.
  void put_session(std::uint64_t expires_at, bool signal, std::string access = "access-1") {
    auto put = [](SessionStore& s, std::uint64_t expiry, std::string token) -> asio::awaitable<void> {
      auto guard = co_await s.lock_session();
      Credentials credentials;
      credentials.access_token = SecretString(std::move(token));
      credentials.refresh_token = SecretString(std::string_view("refresh-1"));
      credentials.expires_at = expiry;
      credentials.session_id = SecretString(std::string_view("s-1"));
      credentials.device_id = SecretString(std::string_view("d-1"));
      guard.session() = std::move(credentials);
    };
    asio::co_spawn(runtime.executor(), put(*store, expires_at, std::move(access)), asio::use_future).get();
    if (signal) store->notify_session_changed();
  }

  std::vector<std::string> page() const {
    std::lock_guard lock(mutex);
    return events;
  }
  bool wait_for_page(std::size_t count, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
  }
  FakeSseStream& stream() { return api.realtime(); }
  // True once the task is parked behind the auth lock that the test holds.
  bool task_waits_for_the_auth_lock() const {
    const auto until = Clock::now() + 20s;
    while (store->auth_lock_waiting() == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::size_t refresh_requests() {
    std::size_t count = 0;
    for (const auto& request : api_journal()) count += request.path == "/api/v1/auth/refresh";
    return count;
  }
  std::vector<testkit::RecordedRequest> api_journal() { return api.server().journal(); }

  testkit::TempDir dir;
  LogTail log;
  FakeProjectApi api;
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);
  Runtime runtime;
  SharedSessionStore store;
  std::shared_ptr<RealtimeChannel> channel;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
  // The emit call (counted from 0) that throws instead of delivering; -1: none.
  int throwing_emit = -1;
  std::atomic<int> emit_calls{0};
};

// Seconds between successive requests to one path.
std::vector<double> gaps_between(const std::vector<Clock::time_point>& times) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  }
  return gaps;
}

// Records when each request to `path` arrived, answering it with `then`.
struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::vector<Clock::time_point> snapshot() {
    std::lock_guard lock(mutex);
    return times;
  }
  testkit::FakeHttpsServer::Handler recording(testkit::FakeHttpsServer::Handler then) {
    return [this, then = std::move(then)](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
      }
      then(request, response);
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (snapshot().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Each gap is at least its wait (waits never end early) and the series stops growing at the cap.
void expect_back_off(const std::vector<double>& gaps, const RealtimeTiming& timing) {
  double expected = std::chrono::duration<double>(timing.initial_delay).count();
  const double largest = std::chrono::duration<double>(timing.largest_delay).count();
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], expected * 0.95) << "gap " << i;
    expected = std::min(expected * 2, largest);
  }
  // Uncapped, the last waits would be 0.8 s, 1.6 s, 3.2 s...
  ASSERT_GE(gaps.size(), 5u);
  EXPECT_LT(gaps.back(), largest * 6) << "the wait kept growing past the cap";
}

TEST(RealtimeTiming, DefaultsAreTheChannelsOwn) {
  const RealtimeTiming timing;
  EXPECT_EQ(timing.initial_delay, 2s);
  EXPECT_EQ(timing.largest_delay, 60s);
  EXPECT_EQ(timing.signed_out_poll, 5s);
  EXPECT_EQ(timing.request_timeout, 900s);
  EXPECT_EQ(timing.chunk_deadline, 60s);
  EXPECT_EQ(timing.pending_cap, 65536u);
  EXPECT_EQ(timing.stream_life_minimum, kStreamLifeMinimum);
  EXPECT_LT(kStreamLifeMinimum, timing.chunk_deadline) << "a silent stream closed at the deadline has lived";
  EXPECT_EQ(kRealtimeEvent, "launcher://realtime");
  EXPECT_EQ(kRealtimeEventsPath, "/api/v1/realtime/events");
}

TEST(RealtimeChannel, StreamRequestCarriesTheTokenAndNothingOfTheApiClient) {
  World world;
  world.put_session(kNow + 3600, false);
  world.start(quick());
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  ASSERT_TRUE(world.wait_for_page(1));
  EXPECT_EQ(world.page()[0], kResync);
  const auto requests = world.stream().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("User-Agent"), "Varnolet/0.1.1");
  EXPECT_EQ(requests[0].header_count("x-varn-launcher-version"), 0u);
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(world.refresh_requests(), 0u);
}

TEST(RealtimeChannel, SignedOutSendsNothingAndLogsNothing) {
  World world;
  world.start(quick());
  std::this_thread::sleep_for(1s);  // five polls
  EXPECT_EQ(world.api_journal().size(), 0u);
  EXPECT_EQ(world.log.since(), "");
  EXPECT_TRUE(world.page().empty());
}

struct RefusalCase {
  const char* name;
  int status;
  std::string log_line;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RealtimeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RealtimeRefusal, EachAttemptIsLoggedAndTheWaitsDouble) {
  const RefusalCase& c = GetParam();
  World world;
  Arrivals arrivals;
  if (c.status >= 300 && c.status < 400) {
    world.api.route("GET", "/api/v1/realtime/events",
                    arrivals.recording(testkit::FakeHttpsServer::redirect(c.status, world.api.origin() + "/elsewhere")));
  } else {
    world.api.route("GET", "/api/v1/realtime/events",
                    arrivals.recording([status = c.status](const httplib::Request&, httplib::Response& response) {
                      FakeProjectApi::error_reply(response, status, "SOMETHING");
                    }));
  }
  world.put_session(kNow + 3600, false);
  const RealtimeTiming timing = quick();
  world.start(timing);
  ASSERT_TRUE(arrivals.wait_for(7, 30s));
  expect_back_off(gaps_between(arrivals.snapshot()), timing);
  EXPECT_GE(world.log.count(c.log_line), 6u) << world.log.since();
  // A refusal is never a reason to renew the session, a redirect is never followed, and the page
  // hears nothing of any of it.
  EXPECT_EQ(world.refresh_requests(), 0u);
  for (const auto& request : world.api_journal()) EXPECT_NE(request.path, "/elsewhere");
  EXPECT_TRUE(world.page().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RealtimeRefusal,
    ::testing::Values(
        RefusalCase{"unavailable", 503, "REALTIME_UNAVAILABLE (retryable): Канал событий временно недоступен."},
        RefusalCase{"unauthorised", 401,
                    "AUTH_REQUIRED (retryable): Сессия отсутствует или истекла. Войдите в аккаунт."},
        RefusalCase{"redirect", 302, "API_REDIRECT_FORBIDDEN: API redirect запрещён."},
        RefusalCase{"not_found", 404, "REALTIME_UNAVAILABLE (retryable): Канал событий временно недоступен."}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

TEST(RealtimeChannel, WithoutAnApiOriginEachAttemptIsLoggedWithTheBackOff) {
  World world(false);
  world.put_session(kNow + 3600, false);
  world.start(quick());
  const auto until = Clock::now() + 20s;
  while (world.log.count("SOURCE_NOT_CONFIGURED") < 5 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_GE(world.log.count("SOURCE_NOT_CONFIGURED: "), 5u);
  EXPECT_EQ(world.api_journal().size(), 0u);
}

TEST(RealtimeChannel, FailingRenewalIsRetriedWithTheBackOffNotThePoll) {
  World world;
  Arrivals arrivals;
  world.api.route("POST", "/api/v1/auth/refresh",
                  arrivals.recording([](const httplib::Request&, httplib::Response& response) {
                    FakeProjectApi::error_reply(response, 503, "UNAVAILABLE");
                  }));
  world.put_session(kNow + 10, false);  // due: within 30 seconds
  RealtimeTiming timing = quick();
  timing.signed_out_poll = 20ms;  // were renewals retried at the poll, they would come every 20 ms
  world.start(timing);
  ASSERT_TRUE(arrivals.wait_for(7, 30s));
  expect_back_off(gaps_between(arrivals.snapshot()), timing);
  EXPECT_EQ(world.stream().requests().size(), 0u);
  // The session outlives the outage: once the renewal goes through, the stream opens.
  world.api.route("POST", "/api/v1/auth/refresh", testkit::FakeHttpsServer::respond(200, auth_reply("access-2", "refresh-2", 3600)));
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  EXPECT_EQ(world.stream().requests().back().header("Authorization"), "Bearer access-2");
}

TEST(RealtimeChannel, RenewalWaitsForTheAuthLock) {
  World world;
  world.api.route("POST", "/api/v1/auth/refresh", testkit::FakeHttpsServer::respond(200, auth_reply("access-2", "refresh-2", 3600)));
  world.put_session(kNow + 10, false);
  // Held as a sign-in or sign-out in progress holds it.
  auto held = std::make_optional(*world.store->try_lock_auth());
  world.start(quick());
  ASSERT_TRUE(world.task_waits_for_the_auth_lock());
  EXPECT_EQ(world.refresh_requests(), 0u);
  EXPECT_EQ(world.stream().requests().size(), 0u);
  held.reset();
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  EXPECT_EQ(world.refresh_requests(), 1u);
  EXPECT_EQ(world.stream().requests()[0].header("Authorization"), "Bearer access-2");
}

// A stream endpoint that answers 200 and ends at once (a misrouted proxy, a balancer cutting
// streams) is a failed attempt: the waits double to the cap as for a refusal, so neither the
// requests nor the page's reloads come every initial delay. It is no error: nothing is logged.
TEST(RealtimeChannel, AStreamThatEndsEmptyIsAFailedAttemptAndTheWaitsDouble) {
  World world;
  world.stream().end_at_once();
  world.put_session(kNow + 3600, false);
  const RealtimeTiming timing = quick();
  world.start(timing);
  const auto until = Clock::now() + 30s;
  while (world.stream().request_times().size() < 7 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  const auto arrivals = world.stream().request_times();
  ASSERT_GE(arrivals.size(), 7u);
  expect_back_off(gaps_between(arrivals), timing);
  // Each 2xx head is still a connection: the page is told to reload after each one, no more.
  const auto page = world.page();
  EXPECT_LE(page.size(), world.stream().connections());
  for (const std::string& event : page) EXPECT_EQ(event, kResync);
  EXPECT_EQ(world.log.since(), "");
}

struct LifeCase {
  const char* name;
  // What the open stream does before the test ends it.
  std::function<void(FakeSseStream&)> before_close;
  bool alive;
};

void PrintTo(const LifeCase& c, std::ostream* out) { *out << c.name; }

class RealtimeStreamLife : public ::testing::TestWithParam<LifeCase> {};

// Only a stream that showed life starts the back-off again from its first wait: an event, a
// comment, or staying open for the minimum. Anything else that ends is a failed attempt. Each
// case opens five streams and ends each one the same way; the waits before the next request
// stay at the first delay (100 ms) or double (100, 200, 400, 800, 1600 ms).
TEST_P(RealtimeStreamLife, DecidesWhetherTheWaitsStartAgain) {
  const LifeCase& c = GetParam();
  World world;
  world.put_session(kNow + 3600, false);
  RealtimeTiming timing = quick();
  timing.largest_delay = 2s;
  timing.stream_life_minimum = 300ms;
  world.start(timing);
  std::vector<double> waits;
  for (std::size_t stream = 1; stream <= 5; ++stream) {
    ASSERT_TRUE(world.stream().wait_for_connections(stream)) << stream;
    c.before_close(world.stream());
    world.stream().close();
    const auto closed = Clock::now();
    ASSERT_TRUE(world.stream().wait_for_connections(stream + 1)) << stream;
    waits.push_back(std::chrono::duration<double>(Clock::now() - closed).count());
  }
  double expected = 0.1;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], (c.alive ? 0.1 : expected) * 0.95) << "wait " << i;
    if (c.alive) {
      EXPECT_LT(waits[i], 1.0) << "wait " << i << ": the back-off grew after a live stream";
    }
    expected = std::min(expected * 2, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RealtimeStreamLife,
    ::testing::Values(
        LifeCase{"an_event", [](FakeSseStream& s) { s.push_event(R"({"type":"presence"})"); }, true},
        LifeCase{"a_comment", [](FakeSseStream& s) { s.push(": keep-alive\n\n"); }, true},
        LifeCase{"a_comment_cut_before_its_colon",
                 [](FakeSseStream& s) { s.push_split("\n: keep-alive\n\n", 1, std::chrono::milliseconds(50)); }, true},
        LifeCase{"open_past_the_minimum", [](FakeSseStream&) { std::this_thread::sleep_for(600ms); }, true},
        LifeCase{"nothing", [](FakeSseStream&) {}, false},
        LifeCase{"bytes_of_neither", [](FakeSseStream& s) { s.push("<html>\n\n<body>Bad gateway</body>\n\n"); }, false}),
    [](const ::testing::TestParamInfo<LifeCase>& param_info) { return std::string(param_info.param.name); });

TEST(RealtimeChannel, SilentStreamIsClosedAtTheChunkDeadlineButCommentsKeepItOpen) {
  World world;
  world.put_session(kNow + 3600, false);
  RealtimeTiming timing = quick();
  timing.chunk_deadline = 1s;
  world.start(timing);
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  // A comment well inside every deadline: the stream lives on, though no event comes of it.
  for (int i = 0; i < 8; ++i) {
    world.stream().push(": keep-alive\n\n");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(world.stream().connections(), 1u);
  // Then silence: closed after the deadline, reopened after the short wait, a new resync.
  ASSERT_TRUE(world.stream().wait_for_connections(2));
  ASSERT_TRUE(world.wait_for_page(2));
  EXPECT_EQ(world.page(), (std::vector<std::string>{kResync, kResync}));
  EXPECT_EQ(world.stream().most_open_at_once(), 1u);
}

TEST(RealtimeChannel, StreamEndsAtTheRequestTimeOutAndIsReopened) {
  World world;
  world.put_session(kNow + 3600, false);
  RealtimeTiming timing = quick();
  timing.request_timeout = 1500ms;
  world.start(timing);
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  const auto opened = Clock::now();
  // Lively, so only the request's own limit can end it.
  while (world.stream().connections() < 2 && Clock::now() - opened < 20s) {
    world.stream().push(": keep-alive\n\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(world.stream().connections(), 2u);
  EXPECT_GE(Clock::now() - opened, 1400ms);
  ASSERT_TRUE(world.wait_for_page(2));
  EXPECT_EQ(world.page()[1], kResync);
}

TEST(RealtimeChannel, PendingBytesPastTheCapCloseTheStreamAfterTheEventsBeforeThem) {
  World world;
  world.put_session(kNow + 3600, false);
  world.start(quick());
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  // Exactly the cap left over: still allowed.
  world.stream().push("data: {\"type\":\"presence\",\"n\":1}\n\n" + std::string(65536, 'x'));
  ASSERT_TRUE(world.wait_for_page(2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(world.stream().connections(), 1u);
  EXPECT_EQ(world.stream().open_streams(), 1u);
  // One byte more ends it; the event completed in the same chunk was handed on first.
  world.stream().push("x\n\ndata: {\"type\":\"presence\",\"n\":2}\n\n" + std::string(65537, 'y'));
  ASSERT_TRUE(world.stream().wait_for_connections(2));
  ASSERT_TRUE(world.wait_for_page(4));
  EXPECT_EQ(world.page(), (std::vector<std::string>{kResync, R"({"type":"presence","n":1})", R"({"type":"presence","n":2})",
                                                    kResync}));
}

TEST(RealtimeChannel, SessionChangeEndsTheStreamAndTheNextOneStartsAtOnce) {
  World world;
  world.put_session(kNow + 3600, false);
  RealtimeTiming timing = quick();
  timing.initial_delay = 30s;  // a back-off here would outlast the test
  timing.largest_delay = 60s;
  world.start(timing);
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  ASSERT_TRUE(world.wait_for_page(1));
  // Half an event, then another account signs in: the half is thrown away with the stream.
  world.stream().push("data: {\"type\":\"pres");
  ASSERT_TRUE(world.stream().wait_for_delivered(1));
  world.put_session(kNow + 3600, true, "access-other");
  ASSERT_TRUE(world.stream().wait_for_connections(2, 10s));
  world.stream().push("ence\"}\n\n");
  world.stream().push_event(R"({"type":"chat_read"})");
  ASSERT_TRUE(world.wait_for_page(3));
  EXPECT_EQ(world.page(), (std::vector<std::string>{kResync, kResync, R"({"type":"chat_read"})"}));
  EXPECT_EQ(world.stream().requests()[1].header("Authorization"), "Bearer access-other");
  EXPECT_EQ(world.stream().most_open_at_once(), 1u);
}

// A session change cuts a stream that never showed life: the next one starts at once, but the
// waits go on from where they stood. Were the change to start them again, a stream that ends at
// once would be retried at the first delay after every change.
TEST(RealtimeChannel, ASessionChangeKeepsTheBackOffOfAStreamThatNeverLived) {
  World world;
  world.stream().end_at_once();
  world.put_session(kNow + 3600, false);
  const RealtimeTiming timing = quick();  // 100, 200, 400, 400... ms
  world.start(timing);
  ASSERT_TRUE(world.stream().wait_for_requests(4, 20s));  // the waits have reached the cap
  world.stream().accept();                                // the next stream stays open, silent
  ASSERT_TRUE(world.stream().wait_for_connections(5, 20s));
  world.stream().end_at_once();
  world.put_session(kNow + 3600, true, "access-other");
  ASSERT_TRUE(world.stream().wait_for_requests(7, 20s));
  const auto arrivals = world.stream().request_times();
  const double after_change = std::chrono::duration<double>(arrivals[6] - arrivals[5]).count();
  EXPECT_GE(after_change, 0.95 * std::chrono::duration<double>(timing.largest_delay).count())
      << "the back-off started again after a session change";
}

// A session change while the task waits for the auth lock to fetch its token: the token it then
// gets is the new session's, and one stream opens with it, not one cut at once by the change.
TEST(RealtimeChannel, ASessionChangeDuringTheTokenStepOpensOneStream) {
  World world;
  world.put_session(kNow + 3600, false);
  auto held = std::make_optional(*world.store->try_lock_auth());
  RealtimeTiming timing = quick();
  timing.initial_delay = 30s;  // a back-off here would outlast the test
  timing.largest_delay = 60s;
  world.start(timing);
  ASSERT_TRUE(world.task_waits_for_the_auth_lock());
  EXPECT_EQ(world.stream().requests().size(), 0u);
  world.put_session(kNow + 3600, true, "access-other");
  held.reset();
  ASSERT_TRUE(world.stream().wait_for_connections(1));
  ASSERT_TRUE(world.wait_for_page(1));
  std::this_thread::sleep_for(500ms);  // a second stream would follow at once
  EXPECT_EQ(world.stream().requests().size(), 1u);
  EXPECT_EQ(world.stream().requests()[0].header("Authorization"), "Bearer access-other");
  EXPECT_EQ(world.page(), std::vector<std::string>{kResync});
}

// An emit that throws loses that one event; the stream stays open and later events reach the
// page, whether the throw hit the resync or a relayed event.
TEST(RealtimeChannel, AThrowingEmitLosesOnlyItsEvent) {
  const struct {
    const char* name;
    int throwing_emit;
    std::vector<std::string> delivered;
  } cases[] = {
      {"the resync", 0, {R"({"type":"presence","n":1})", R"({"type":"presence","n":2})"}},
      {"a relayed event", 1, {kResync, R"({"type":"presence","n":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.throwing_emit = c.throwing_emit;
    world.put_session(kNow + 3600, false);
    RealtimeTiming timing = quick();
    timing.initial_delay = 30s;  // a reconnection would outlast the test
    timing.largest_delay = 60s;
    world.start(timing);
    ASSERT_TRUE(world.stream().wait_for_connections(1));
    world.stream().push_event(R"({"type":"presence","n":1})");
    world.stream().push_event(R"({"type":"presence","n":2})");
    ASSERT_TRUE(world.wait_for_page(2, 10s));
    EXPECT_EQ(world.page(), c.delivered);
    EXPECT_EQ(world.emit_calls.load(), 3);
    EXPECT_EQ(world.stream().connections(), 1u);
    EXPECT_EQ(world.stream().open_streams(), 1u);
    EXPECT_EQ(world.log.since(), "") << "a failed emit is ignored, and leaves no line";
  }
}

}  // namespace
}  // namespace varn
