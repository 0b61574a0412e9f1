#include "base/http.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <future>
#include <stdexcept>
#include <thread>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testkit/fake_https_server.hpp"
#include "testkit/kept_connection_server.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpsServer;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  return future.get();
}

struct Outcome {
  int status = 0;
  std::string body;
  std::optional<HttpFailure> failure;  // of open or of the body
};

asio::awaitable<Outcome> fetch(SharedHttpClient client, HttpRequest request) {
  Outcome outcome;
  auto response = co_await client->open(std::move(request));
  if (!response) {
    outcome.failure = response.error();
    co_return outcome;
  }
  outcome.status = response->status();
  WipedBytes piece;
  for (;;) {
    auto more = co_await response->read_some(piece);
    if (!more) {
      outcome.failure = more.error();
      break;
    }
    if (!*more) break;
    outcome.body.append(piece.begin(), piece.end());
  }
  co_return outcome;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

SharedHttpClient make_client(HttpClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error("client: " + client.error().detail);
  return *client;
}

HttpClientOptions trusting_test_ca() {
  HttpClientOptions options;
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.connect_timeout = 2s;
  options.request_timeout = 10s;
  return options;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Outcome fetch_now(HttpRequest request) { return run(runtime, fetch(client, std::move(request))); }

  Runtime runtime;
  FakeHttpsServer server;
  SharedHttpClient client = make_client(trusting_test_ca());
};

TEST_F(HttpClientTest, SendsItsFixedHeadersAndNothingElse) {
  server.route("POST", "/echo", FakeHttpsServer::respond(201, "made"));
  HttpRequest request = get(server.url("/echo?x=1"));
  request.method = HttpMethod::post;
  request.headers.push_back({"X-Probe", SecretString(std::string_view("one")), false});
  request.body = SecretString(std::string_view(R"({"a":1})"));

  const Outcome outcome = fetch_now(std::move(request));
  ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
  EXPECT_EQ(outcome.status, 201);
  EXPECT_EQ(outcome.body, "made");

  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 1u);
  const auto& seen = journal[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/echo");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("User-Agent"), "Varnolet/0.1.1");
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_EQ(seen.header("X-Probe"), "one");
  // curl would add a form Content-Type and "Expect" on its own; no coding is asked for.
  EXPECT_EQ(seen.header_count("Content-Type"), 0u);
  EXPECT_EQ(seen.header_count("Expect"), 0u);
  EXPECT_EQ(seen.header_count("Accept-Encoding"), 0u);
}

TEST_F(HttpClientTest, MethodsReachTheServerAsNamed) {
  for (const HttpMethod method : {HttpMethod::get, HttpMethod::post, HttpMethod::put, HttpMethod::delete_}) {
    const std::string name(http_method_name(method));
    server.route(name, "/m", FakeHttpsServer::respond(200, name));
    HttpRequest request = get(server.url("/m"));
    request.method = method;
    const Outcome outcome = fetch_now(std::move(request));
    ASSERT_FALSE(outcome.failure) << name << ": " << outcome.failure->detail;
    EXPECT_EQ(outcome.body, name);
  }
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[3].method, "DELETE");
}

TEST_F(HttpClientTest, RedirectIsHandedOverNotFollowed) {
  server.route("GET", "/from", FakeHttpsServer::redirect(302, server.url("/to")));
  server.route("GET", "/to", FakeHttpsServer::respond(200, "followed"));
  const Outcome outcome = fetch_now(get(server.url("/from")));
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.status, 302);
  EXPECT_EQ(server.request_count(), 1u);
}

// Only https, and no user info: curl reads "user@" (and "a\\@" before it, which the WHATWG
// rules take for the start of the path) as credentials for another host, and would send them.
TEST_F(HttpClientTest, OtherSchemesAndUserInfoFailBeforeAnythingIsSent) {
  server.set_fallback(FakeHttpsServer::respond(200, "reached"));
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  const std::string refused[] = {
      "http://" + host_port + "/",
      "ftp://" + host_port + "/",
      "https://user@" + host_port + "/",
      "https://user:secret@" + host_port + "/",
      "https://api.varnolet.test\\@" + host_port + "/files/a",
  };
  for (const auto& url : refused) {
    const Outcome outcome = fetch_now(get(url));
    ASSERT_TRUE(outcome.failure) << url << " reached the server: " << outcome.body;
    EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport) << url;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The same origin without them is served.
  EXPECT_EQ(fetch_now(get("https://" + host_port + "/")).body, "reached");
}

TEST_F(HttpClientTest, HeaderValueWithLineBreakIsRefusedUnsent) {
  HttpRequest request = get(server.url("/x"));
  request.headers.push_back({"X-Evil", SecretString(std::string_view("a\r\nInjected: 1")), false});
  const Outcome outcome = fetch_now(std::move(request));
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport);
  EXPECT_EQ(server.request_count(), 0u);
}

// Failures below HTTP: only a time-out may say it was one.
TEST(HttpClientFailures, TimeOutsAreToldApartFromOtherTransportErrors) {
  Runtime runtime;
  testkit::SilentListener silent;
  testkit::ClosingListener closing;
  FakeHttpsServer wrong_certificate(testkit::make_test_certificates());
  FakeHttpsServer never_answers;
  never_answers.set_fallback(never_answers.delayed(10min, FakeHttpsServer::respond(200)));
  FakeHttpsServer trusted;
  trusted.route("GET", "/", FakeHttpsServer::respond(200, "ok"));

  // Only the silent listener gets a short connect time-out: a real handshake, with the system
  // store loaded, may take longer on a slow (or sanitized) build.
  HttpClientOptions quick_connect = trusting_test_ca();
  quick_connect.connect_timeout = 300ms;
  HttpClientOptions short_options = trusting_test_ca();
  short_options.connect_timeout = 5s;
  short_options.request_timeout = 2s;
  HttpClientOptions system_store_only = short_options;
  system_store_only.extra_ca_pem.clear();

  const struct {
    const char* name;
    std::string url;
    HttpClientOptions options;
    std::optional<HttpFailureKind> expected;
  } cases[] = {
      {"listener that never accepts", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", quick_connect,
       HttpFailureKind::timed_out},
      {"server that closes at once", "https://127.0.0.1:" + std::to_string(closing.port()) + "/", short_options,
       HttpFailureKind::transport},
      {"certificate of another CA", wrong_certificate.url("/"), short_options, HttpFailureKind::transport},
      {"test CA not trusted without the extra PEM", trusted.url("/"), system_store_only, HttpFailureKind::transport},
      {"host name not in the certificate", "https://127.0.0.3:" + std::to_string(trusted.port()) + "/", short_options,
       HttpFailureKind::transport},
      {"reply slower than the whole-request time-out", never_answers.url("/"), short_options,
       HttpFailureKind::timed_out},
      {"trusted server", trusted.url("/"), short_options, std::nullopt},
  };
  for (const auto& row : cases) {
    auto client = make_client(row.options);
    const Outcome outcome = run(runtime, fetch(client, get(row.url)));
    if (row.expected) {
      ASSERT_TRUE(outcome.failure) << row.name;
      EXPECT_EQ(outcome.failure->kind, *row.expected) << row.name << ": " << outcome.failure->detail;
    } else {
      EXPECT_FALSE(outcome.failure) << row.name << ": " << outcome.failure->detail;
      EXPECT_EQ(outcome.body, "ok") << row.name;
    }
  }
}

TEST_F(HttpClientTest, BodyCutShortIsATransportFailure) {
  server.route("GET", "/short", server.truncated(200, "abc", 10));
  server.route("GET", "/dropped", server.drop_after_head());
  for (const char* path : {"/short", "/dropped"}) {
    const Outcome outcome = fetch_now(get(server.url(path)));
    ASSERT_TRUE(outcome.failure) << path;
    EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport) << path;
  }
}

TEST(HttpClientStall, StallTimeOutReplacesTheWholeRequestTimeOut) {
  Runtime runtime;
  FakeHttpsServer server;
  server.route("GET", "/slow", server.delayed(700ms, FakeHttpsServer::respond(200, "late but fine")));
  server.route("GET", "/stuck", server.stall_after(200, "first"));
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 300ms;
  auto client = make_client(options);

  HttpRequest slow = get(server.url("/slow"));
  slow.stall_timeout = 3s;
  const Outcome slow_outcome = run(runtime, fetch(client, std::move(slow)));
  EXPECT_FALSE(slow_outcome.failure) << slow_outcome.failure->detail;
  EXPECT_EQ(slow_outcome.body, "late but fine");

  HttpRequest stuck = get(server.url("/stuck"));
  stuck.stall_timeout = 300ms;
  const Outcome stuck_outcome = run(runtime, fetch(client, std::move(stuck)));
  EXPECT_EQ(stuck_outcome.body, "first");
  ASSERT_TRUE(stuck_outcome.failure);
  EXPECT_EQ(stuck_outcome.failure->kind, HttpFailureKind::timed_out);
}

TEST(HttpClientStall, RequestTimeOutCapsOneRequestBodyIncluded) {
  Runtime runtime;
  FakeHttpsServer server;
  server.route("GET", "/slow", server.delayed(700ms, FakeHttpsServer::respond(200, "late but fine")));
  server.route("GET", "/stuck", server.stall_after(200, "first"));
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 300ms;
  auto client = make_client(options);

  // A longer cap of its own lets one request outlive the client's default.
  HttpRequest slow = get(server.url("/slow"));
  slow.request_timeout = 5s;
  const Outcome slow_outcome = run(runtime, fetch(client, std::move(slow)));
  EXPECT_FALSE(slow_outcome.failure) << slow_outcome.failure->detail;
  EXPECT_EQ(slow_outcome.body, "late but fine");

  // The cap covers the body too: a stream that keeps the connection open ends when it runs out,
  // after the head and the first bytes were handed over.
  HttpClientOptions patient = trusting_test_ca();
  patient.request_timeout = 60s;
  auto streaming = make_client(patient);
  HttpRequest stuck = get(server.url("/stuck"));
  stuck.request_timeout = 800ms;
  const auto started = std::chrono::steady_clock::now();
  const Outcome stuck_outcome = run(runtime, fetch(streaming, std::move(stuck)));
  EXPECT_EQ(stuck_outcome.status, 200);
  EXPECT_EQ(stuck_outcome.body, "first");
  ASSERT_TRUE(stuck_outcome.failure);
  EXPECT_EQ(stuck_outcome.failure->kind, HttpFailureKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A floor of 1 KiB/s over 2 s: an origin that keeps the transfer alive with a byte now and then
// is cut as timed out, one that is slow but steady above the floor is not.
TEST(HttpClientRateFloor, TrickleBelowTheFloorTimesOutSteadyRateAboveItCompletes) {
  Runtime runtime;
  FakeHttpsServer server;
  server.route("GET", "/trickle", server.trickled(200, 64, 1, 1500ms));
  server.route("GET", "/steady", server.trickled(200, 48 * 1024, 4 * 1024, 250ms));
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 30s;
  auto client = make_client(options);
  const HttpRateFloor floor{1024, 2s};

  HttpRequest trickle = get(server.url("/trickle"));
  trickle.rate_floor = floor;
  trickle.stall_timeout = 20s;  // never reached: a byte comes every 1.5 s
  const auto started = std::chrono::steady_clock::now();
  const Outcome trickled = run(runtime, fetch(client, std::move(trickle)));
  ASSERT_TRUE(trickled.failure) << "the trickle completed: " << trickled.body.size() << " bytes";
  EXPECT_EQ(trickled.failure->kind, HttpFailureKind::timed_out) << trickled.failure->detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  HttpRequest steady = get(server.url("/steady"));
  steady.rate_floor = floor;
  steady.stall_timeout = 20s;
  const Outcome completed = run(runtime, fetch(client, std::move(steady)));
  EXPECT_FALSE(completed.failure) << completed.failure->detail;
  EXPECT_EQ(completed.body.size(), 48u * 1024);
}

// The floor measures the origin, not the reader: a reader that holds the transfer back for
// longer than the floor's window (a rate limit, a slow disk) does not end it.
TEST_F(HttpClientTest, ReaderHoldingBackLongerThanTheRateFloorWindowIsNotCut) {
  constexpr std::uint64_t total = 16ull << 20;
  server.route("GET", "/big", server.streamed(200, total, true));
  const auto task = [&]() -> asio::awaitable<std::uint64_t> {
    HttpRequest request = get(server.url("/big"));
    request.rate_floor = HttpRateFloor{1024, 1s};
    request.stall_timeout = 20s;
    auto response = co_await client->open(std::move(request));
    if (!response) throw std::runtime_error(response.error().detail);
    WipedBytes piece;
    std::uint64_t received = 0;
    auto first = co_await response->read_some(piece);
    if (!first || !*first) throw std::runtime_error(first ? "ended early" : first.error().detail);
    received += piece.size();
    // Past the floor's window, below the fake server's own 5 s limit on a blocked write.
    asio::steady_timer pause(co_await asio::this_coro::executor, 2500ms);
    co_await pause.async_wait(asio::use_awaitable);
    for (;;) {
      auto more = co_await response->read_some(piece);
      if (!more) throw std::runtime_error(more.error().detail);
      if (!*more) break;
      received += piece.size();
    }
    co_return received;
  };
  EXPECT_EQ(run(runtime, task()), total);
}

TEST_F(HttpClientTest, ReaderThatWaitsHoldsTheTransferBack) {
  constexpr std::uint64_t total = 64ull << 20;
  server.route("GET", "/big", server.streamed(200, total, true));
  const auto task = [&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    auto response = co_await client->open(get(server.url("/big")));
    if (!response) throw std::runtime_error(response.error().detail);
    EXPECT_EQ(response->content_length(), total);
    WipedBytes piece;
    std::uint64_t received = 0;
    auto first = co_await response->read_some(piece);
    if (!first || !*first) throw std::runtime_error("no first piece");
    received += piece.size();
    asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
    co_await pause.async_wait(asio::use_awaitable);
    const std::uint64_t sent_while_paused = server.bytes_streamed();
    for (;;) {
      auto more = co_await response->read_some(piece);
      if (!more) throw std::runtime_error(more.error().detail);
      if (!*more) break;
      received += piece.size();
    }
    co_return std::pair{sent_while_paused, received};
  };
  const auto [sent_while_paused, received] = run(runtime, task());
  // Socket buffers take a few MiB; the rest must wait for the reader.
  EXPECT_LT(sent_while_paused, total / 4);
  EXPECT_EQ(received, total);
}

TEST_F(HttpClientTest, CancellingAWaitEndsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  server.route("GET", "/stuck", server.stall_after(200, "head"));
  server.route("GET", "/never", server.delayed(10min, FakeHttpsServer::respond(200)));

  const auto mid_body = [&]() -> asio::awaitable<HttpResult<bool>> {
    auto response = co_await client->open(get(server.url("/stuck")));
    if (!response) throw std::runtime_error(response.error().detail);
    WipedBytes piece;
    auto first = co_await response->read_some(piece);
    EXPECT_TRUE(first && *first);
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto raced = co_await (response->read_some(piece) || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 1) throw std::runtime_error("the read finished before the timer");
    // The transfer is gone: a further read reports the cancellation instead of waiting.
    co_return co_await response->read_some(piece);
  };
  const auto after = run(runtime, mid_body());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HttpFailureKind::cancelled);

  const auto before_head = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto raced = co_await (client->open(get(server.url("/never"))) || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(run(runtime, before_head()));
  // The client still serves new requests afterwards.
  server.route("GET", "/ok", FakeHttpsServer::respond(200, "ok"));
  EXPECT_EQ(fetch_now(get(server.url("/ok"))).body, "ok");
}

// Replies only once `expected` requests are being answered at once, so each needs a connection
// of its own (or after a generous wait, so a fault shows as a failed count, not a hang).
FakeHttpsServer::Handler reply_when_all_arrived(std::size_t expected) {
  struct Barrier {
    std::mutex mutex;
    std::condition_variable arrived_all;
    std::size_t arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  return [barrier, expected](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(barrier->mutex);
    if (++barrier->arrived >= expected) barrier->arrived_all.notify_all();
    barrier->arrived_all.wait_for(lock, 20s, [&] { return barrier->arrived >= expected; });
    response.status = 200;
    response.set_content("burst", "text/plain");
  };
}

TEST_F(HttpClientTest, IdleConnectionsOutliveALullBetweenBursts) {
  // Eight at once, then one at a time (a single transfer in the client), then eight at once
  // again: the second burst finds the first burst's eight connections still open.
  constexpr std::size_t kBurst = 8;
  server.route("GET", "/first", reply_when_all_arrived(kBurst));
  server.route("GET", "/one", FakeHttpsServer::respond(200, "one"));
  server.route("GET", "/second", reply_when_all_arrived(kBurst));
  const auto burst = [&](const std::string& path) {
    std::vector<std::future<Outcome>> running;
    for (std::size_t i = 0; i < kBurst; ++i) {
      running.push_back(asio::co_spawn(runtime.executor(), fetch(client, get(server.url(path))), asio::use_future));
    }
    for (auto& outcome : running) {
      ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
      const Outcome done = outcome.get();
      ASSERT_FALSE(done.failure) << done.failure->detail;
      EXPECT_EQ(done.body, "burst");
    }
  };
  burst("/first");
  for (std::size_t i = 0; i < kBurst; ++i) EXPECT_EQ(fetch_now(get(server.url("/one"))).body, "one");
  burst("/second");

  std::set<int> ports;
  for (const auto& seen : server.journal()) ports.insert(seen.remote_port);
  EXPECT_EQ(server.journal().size(), 3 * kBurst);
  EXPECT_EQ(ports.size(), kBurst) << "connections opened for " << 3 * kBurst << " requests";
}

// A burst far larger than the per-host limit runs over that many kept connections, the rest
// queued; with a connect time-out shorter than the burst lasts, a request waiting its turn is not
// timed out by it.
TEST(HttpClientConnectionLimit, ThousandConcurrentPostsShareTheHostsConnections) {
  constexpr std::size_t kRequests = 1000;
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, kHttpConnectionsPerHost + 8);
  // 40 ms a request, so the queue lasts about 5 s, well past the connect time-out.
  server.route("POST", "/read", server.delayed(40ms, [](const httplib::Request& request, httplib::Response& response) {
    response.status = 200;
    response.set_content(request.body, "application/json");
  }));
  HttpClientOptions options = trusting_test_ca();
  options.use_system_ca_store = false;  // a quick handshake, even on a loaded machine
  options.connect_timeout = 2s;
  options.request_timeout = 60s;
  auto client = make_client(options);

  std::vector<std::future<Outcome>> running;
  running.reserve(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    HttpRequest request = get(server.url("/read"));
    request.method = HttpMethod::post;
    request.body = SecretString(std::string_view(std::to_string(i)));
    running.push_back(asio::co_spawn(runtime.executor(), fetch(client, std::move(request)), asio::use_future));
  }
  std::size_t succeeded = 0;
  std::string first_failure;
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(running[i].wait_for(120s), std::future_status::ready);
    const Outcome done = running[i].get();
    if (!done.failure && done.status == 200 && done.body == std::to_string(i)) ++succeeded;
    else if (first_failure.empty()) first_failure = done.failure ? done.failure->detail : "status " + std::to_string(done.status);
  }
  EXPECT_EQ(succeeded, kRequests) << first_failure;
  const auto journal = server.journal();
  std::set<int> ports;
  for (const auto& seen : journal) ports.insert(seen.remote_port);
  EXPECT_EQ(journal.size(), kRequests);
  EXPECT_LE(ports.size(), kHttpConnectionsPerHost) << "TLS connections opened for " << kRequests << " requests";
}

// A server (or the balancer in front of it) that closes idle kept connections with a TLS
// close_notify: curl 7.88 still sees them as alive, so every request would meet a dead
// connection first. Each method gets a client of its own whose pool holds eight such dead
// connections; its one request must still succeed and reach the server exactly once.
TEST(HttpClientKeptConnections, RequestAfterTheServerClosedIdleConnectionsIsSentOnce) {
  constexpr std::size_t kHeld = 8;
  const HttpMethod methods[] = {HttpMethod::get, HttpMethod::post, HttpMethod::put, HttpMethod::delete_};
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, std::size(methods) * kHeld + 4, 1s);
  std::vector<SharedHttpClient> clients;
  std::vector<std::future<Outcome>> held;
  for (const HttpMethod method : methods) {
    const std::string name(http_method_name(method));
    server.route("GET", "/hold/" + name, reply_when_all_arrived(kHeld));
    server.route(name, "/once/" + name, [name](const httplib::Request& request, httplib::Response& response) {
      response.status = 200;
      response.set_content(name + " " + request.body, "text/plain");
    });
    // Held requests wait for all eight of their kind, which on a loaded machine can take longer
    // than the usual ten seconds.
    HttpClientOptions patient = trusting_test_ca();
    patient.request_timeout = 60s;
    clients.push_back(make_client(patient));
    for (std::size_t i = 0; i < kHeld; ++i) {
      held.push_back(asio::co_spawn(runtime.executor(), fetch(clients.back(), get(server.url("/hold/" + name))),
                                    asio::use_future));
    }
  }
  for (auto& outcome : held) {
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    const Outcome done = outcome.get();
    ASSERT_FALSE(done.failure) << done.failure->detail;
  }
  // Past the server's idle limit of one second: every kept connection is closed by now.
  std::this_thread::sleep_for(2500ms);

  for (std::size_t i = 0; i < std::size(methods); ++i) {
    const std::string name(http_method_name(methods[i]));
    HttpRequest request = get(server.url("/once/" + name));
    request.method = methods[i];
    const bool has_body = methods[i] == HttpMethod::post || methods[i] == HttpMethod::put;
    const std::string sent = has_body ? R"({"the":"whole body"})" : "";
    if (has_body) request.body = SecretString(std::string_view(sent));
    const Outcome outcome = run(runtime, fetch(clients[i], std::move(request)));
    if (outcome.failure) {
      ADD_FAILURE() << name << ": " << outcome.failure->detail;
      continue;
    }
    EXPECT_EQ(outcome.body, name + " " + sent) << name;
    std::size_t seen = 0;
    for (const auto& recorded : server.journal()) {
      if (recorded.path != "/once/" + name) continue;
      ++seen;
      EXPECT_EQ(recorded.body, sent) << name;
    }
    EXPECT_EQ(seen, 1u) << name;
  }
}

// A server that read a request in full, applied it and died before a byte of the reply (a crash,
// a balancer that cut the connection): the request reaches it once and the caller gets the
// failure, however many kept connections the client could have tried it on again.
TEST(HttpClientSentOnce, RequestTheServerReadThenDiedOnReachesItOnceAndFails) {
  Runtime runtime;
  const struct {
    std::size_t warm;
    HttpMethod method;
  } cases[] = {
      {1, HttpMethod::post}, {4, HttpMethod::post}, {8, HttpMethod::post},
      {4, HttpMethod::put},  {4, HttpMethod::delete_},
  };
  for (const auto& row : cases) {
    const std::string name = std::string(http_method_name(row.method)) + " after " + std::to_string(row.warm) + " warm";
    testkit::DyingAfterRequestServer server(row.warm);
    auto client = make_client(trusting_test_ca());
    std::vector<std::future<Outcome>> warming;
    for (std::size_t i = 0; i < row.warm; ++i) {
      warming.push_back(asio::co_spawn(runtime.executor(), fetch(client, get(server.url("/warm"))), asio::use_future));
    }
    for (auto& outcome : warming) {
      ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << name;
      EXPECT_EQ(outcome.get().body, "warm") << name;
    }
    ASSERT_EQ(server.connections_accepted(), row.warm) << name;

    HttpRequest request = get(server.url("/apply"));
    request.method = row.method;
    const bool has_body = row.method != HttpMethod::delete_;
    if (has_body) request.body = SecretString(std::string_view(R"({"n":1})"));
    const Outcome outcome = run(runtime, fetch(client, std::move(request)));
    ASSERT_TRUE(outcome.failure) << name;
    EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport) << name << ": " << outcome.failure->detail;
    const std::string applied = std::string(http_method_name(row.method)) + " /apply " + (has_body ? R"({"n":1})" : "");
    EXPECT_EQ(server.applied(), std::vector<std::string>{applied}) << name;
  }
}

// Once a byte of the reply arrived, the server has seen the request: a failure then is the
// caller's to see, even on a kept connection, and nothing is sent again.
TEST_F(HttpClientTest, FailureAfterReplyBytesOnAKeptConnectionIsNotResent) {
  server.route("GET", "/warm", FakeHttpsServer::respond(200, "warm"));
  server.route("POST", "/short", server.truncated(200, "abc", 10));
  server.route("POST", "/dropped", server.drop_after_head());
  for (const char* path : {"/short", "/dropped"}) {
    ASSERT_EQ(fetch_now(get(server.url("/warm"))).body, "warm") << path;
    HttpRequest request = get(server.url(path));
    request.method = HttpMethod::post;
    request.body = SecretString(std::string_view("once"));
    const Outcome outcome = fetch_now(std::move(request));
    ASSERT_TRUE(outcome.failure) << path;
    EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport) << path;
    EXPECT_FALSE(outcome.failure->detail.empty()) << path;

    std::vector<testkit::RecordedRequest> sent;
    int warm_port = 0;
    for (const auto& seen : server.journal()) {
      if (seen.path == path) sent.push_back(seen);
      if (seen.path == "/warm") warm_port = seen.remote_port;
    }
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].remote_port, warm_port) << path << ": the failing request was not on the kept connection";
  }
}

// The client drops a kept connection before a server with a longer idle limit would: after the
// client's own limit the next request opens a new one; within it, the kept one is reused.
TEST(HttpClientKeptConnections, ConnectionIdleLongerThanTheClientAllowsIsNotReused) {
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, 8, 10s);
  server.route("GET", "/", FakeHttpsServer::respond(200, "ok"));
  HttpClientOptions brief = trusting_test_ca();
  brief.max_idle_age = 1s;
  const struct {
    const char* name;
    SharedHttpClient client;
    bool reused;
  } cases[] = {
      {"idle past the client's limit", make_client(brief), false},
      {"idle within the client's limit", make_client(trusting_test_ca()), true},
  };
  std::vector<int> first_ports;
  for (const auto& row : cases) {
    ASSERT_EQ(run(runtime, fetch(row.client, get(server.url("/")))).body, "ok") << row.name;
    first_ports.push_back(server.journal().back().remote_port);
  }
  // curl counts idle time in whole seconds and closes past the limit: 2 s is past 1 s.
  std::this_thread::sleep_for(2200ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(run(runtime, fetch(cases[i].client, get(server.url("/")))).body, "ok") << cases[i].name;
    EXPECT_EQ(server.journal().back().remote_port == first_ports[i], cases[i].reused) << cases[i].name;
  }
}

// The player's own request is not queued behind the realtime stream and background calls that a
// slow backend holds: the stream has a lane of its own, and background calls leave connections
// free for the player.
TEST(HttpClientLanes, PlayersRequestIsWrittenBesideTheStreamAndSevenUnansweredCalls) {
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, 24, 60s);
  server.route("GET", "/api/v1/realtime/events", server.stall_after(200, ": open\n\n"));
  server.route("GET", "/api/v1/slow", server.delayed(10min, FakeHttpsServer::respond(200)));
  server.route("POST", "/api/v1/chat/send", FakeHttpsServer::respond(200, "sent"));
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 30s;
  auto client = make_client(options);

  const auto stream_task = [&]() -> asio::awaitable<Outcome> {
    HttpRequest stream = get(server.url("/api/v1/realtime/events"));
    stream.lane = HttpLane::stream;
    stream.request_timeout = 60s;
    auto response = co_await client->open(std::move(stream));
    Outcome outcome;
    if (!response) {
      outcome.failure = response.error();
      co_return outcome;
    }
    outcome.status = response->status();
    // Held open, as the realtime task holds it, until the client goes.
    WipedBytes piece;
    while (true) {
      auto more = co_await response->read_some(piece);
      if (!more || !*more) break;
    }
    co_return outcome;
  };
  auto stream = asio::co_spawn(runtime.executor(), stream_task(), asio::use_future);
  std::vector<std::future<Outcome>> slow;
  for (int i = 0; i < 7; ++i) {
    HttpRequest read = get(server.url("/api/v1/slow"));
    read.lane = HttpLane::background;
    slow.push_back(asio::co_spawn(runtime.executor(), fetch(client, std::move(read)), asio::use_future));
  }
  // The stream and the calls that got a connection are on the wire before the send is asked.
  for (int waited = 0; server.request_count() < 7 && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.request_count(), 7u);
  std::this_thread::sleep_for(200ms);

  HttpRequest send = get(server.url("/api/v1/chat/send"));
  send.method = HttpMethod::post;
  send.body = SecretString(std::string_view(R"({"body":"hi"})"));
  const auto asked = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(runtime.executor(), fetch(client, std::move(send)), asio::use_future);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - asked;
  const Outcome outcome = sent.get();
  ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
  EXPECT_EQ(outcome.body, "sent");
  EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  client.reset();  // ends the stream and the unanswered calls
  server.stop();
}

// Opening a conversation sends a read mark per unread message at once; a send pressed just after
// is not queued behind them. The server holds every mark until the send has its answer: the marks
// take at most the background share of the connections, and the send one of the two kept for the
// player, so it is answered while all two hundred still wait.
TEST(HttpClientLanes, ASendBehindTwoHundredHeldReadMarksIsAnsweredWhileTheyWait) {
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, 24, 60s);
  std::promise<void> let_marks_go;
  std::shared_future<void> marks_go = let_marks_go.get_future().share();
  // Freed on every way out, so a failing case does not hold the server's threads.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{let_marks_go};
  server.route("POST", "/api/v1/chat/read", [marks_go](const httplib::Request& request, httplib::Response& response) {
    (void)marks_go.wait_for(60s);
    response.status = 200;
    response.set_content(request.body, "application/json");
  });
  server.route("POST", "/api/v1/chat/send", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 200;
    response.set_content(request.body, "application/json");
  });
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 60s;
  auto client = make_client(options);

  std::vector<std::future<Outcome>> marks;
  for (int i = 0; i < 200; ++i) {
    HttpRequest mark = get(server.url("/api/v1/chat/read"));
    mark.method = HttpMethod::post;
    mark.lane = HttpLane::background;
    mark.body = SecretString(std::string_view(std::to_string(i)));
    marks.push_back(asio::co_spawn(runtime.executor(), fetch(client, std::move(mark)), asio::use_future));
  }
  // The send comes while the marks are on the wire: the first of them has reached the server.
  for (int waited = 0; server.request_count() < 1 && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.request_count(), 1u);

  HttpRequest send = get(server.url("/api/v1/chat/send"));
  send.method = HttpMethod::post;
  send.body = SecretString(std::string_view("send"));
  auto sent = asio::co_spawn(runtime.executor(), fetch(client, std::move(send)), asio::use_future);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready) << "the send waited behind the marks";
  const Outcome outcome = sent.get();
  ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
  EXPECT_EQ(outcome.body, "send");
  const auto journal = server.journal();
  const auto marks_seen = std::count_if(journal.begin(), journal.end(),
                                        [](const testkit::RecordedRequest& entry) { return entry.path == "/api/v1/chat/read"; });
  EXPECT_GE(marks_seen, 1);
  EXPECT_LE(static_cast<std::size_t>(marks_seen), kHttpConnectionsPerHost - kHttpConnectionsKeptForThePlayer)
      << "the marks took more than the background share of the connections";
  EXPECT_TRUE(std::none_of(marks.begin(), marks.end(), [](std::future<Outcome>& mark) {
    return mark.wait_for(0s) == std::future_status::ready;
  }));

  release();
  for (auto& mark : marks) {
    ASSERT_EQ(mark.wait_for(60s), std::future_status::ready);
    const Outcome answered = mark.get();
    EXPECT_FALSE(answered.failure) << answered.failure->detail;
  }
}

// Each request ends at its own time-out, counted from when it was asked, also while it waits for
// one of its host's connections, all held by calls the server does not answer.
TEST(HttpClientTimeOuts, QueuedRequestEndsAtItsOwnTimeOut) {
  Runtime runtime;
  FakeHttpsServer server(testkit::test_certificates(), 0, 24, 60s);
  server.route("GET", "/held", server.delayed(10min, FakeHttpsServer::respond(200)));
  server.route("GET", "/queued", FakeHttpsServer::respond(200, "late"));
  HttpClientOptions options = trusting_test_ca();
  options.request_timeout = 60s;
  auto client = make_client(options);
  std::vector<std::future<Outcome>> held;
  for (std::size_t i = 0; i < kHttpConnectionsPerHost; ++i) {
    held.push_back(asio::co_spawn(runtime.executor(), fetch(client, get(server.url("/held"))), asio::use_future));
  }
  for (int waited = 0; server.request_count() < kHttpConnectionsPerHost && waited < 1000; ++waited) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.request_count(), kHttpConnectionsPerHost);

  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> request_timeout;
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::optional<HttpRateFloor> rate_floor;
  } cases[] = {
      {"whole-request time-out", 1s, std::nullopt, std::nullopt},
      {"stall time-out", std::nullopt, 1s, std::nullopt},
      {"rate floor", std::nullopt, 30s, HttpRateFloor{1024, 1s}},
  };
  for (const auto& row : cases) {
    HttpRequest request = get(server.url("/queued"));
    request.request_timeout = row.request_timeout;
    request.stall_timeout = row.stall_timeout;
    request.rate_floor = row.rate_floor;
    const auto asked = std::chrono::steady_clock::now();
    const Outcome outcome = run(runtime, fetch(client, std::move(request)));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(outcome.failure) << row.name << ": " << outcome.body;
    EXPECT_EQ(outcome.failure->kind, HttpFailureKind::timed_out) << row.name << ": " << outcome.failure->detail;
    EXPECT_GE(took, 900ms) << row.name;
    EXPECT_LT(took, 3s) << row.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
  EXPECT_EQ(server.request_count(), kHttpConnectionsPerHost) << "a timed-out request still went out";
  client.reset();
  server.stop();
}

// A server that ends idle connections with a TLS close_notify and then a TCP reset (a balancer
// aborting them): the reset socket no longer names its peer, so the client must know it from
// when it connected to find it, see it closed and send the request on a fresh connection.
TEST(HttpClientKeptConnections, ServerThatClosesWithCloseNotifyThenResetLosesNoRequest) {
  Runtime runtime;
  testkit::KeptConnectionServerOptions options;
  options.idle_close = 300ms;
  options.reset_after_close_notify = true;
  testkit::KeptConnectionServer server(options);
  auto client = make_client(trusting_test_ca());
  for (const HttpMethod method : {HttpMethod::post, HttpMethod::put, HttpMethod::delete_}) {
    const std::string name(http_method_name(method));
    ASSERT_EQ(run(runtime, fetch(client, get(server.url("/warm")))).body, "ok") << name;
    ASSERT_TRUE(server.wait_until_all_closed(20s)) << name << ": the server kept the connection";
    HttpRequest request = get(server.url("/once"));
    request.method = method;
    if (method != HttpMethod::delete_) request.body = SecretString(std::string_view(name));
    const Outcome outcome = run(runtime, fetch(client, std::move(request)));
    EXPECT_FALSE(outcome.failure) << name << ": " << outcome.failure->detail;
    const auto served = server.served();
    EXPECT_EQ(std::count(served.begin(), served.end(), name + " /once " + (method != HttpMethod::delete_ ? name : "")),
              1)
        << name;
  }
}

// Brings the loopback interface of a new network namespace up.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Two kept connections to two servers on one port at different addresses that share their local
// port too (one local port left to the client, as the ephemeral range allows): the one the
// request goes to is the one looked at. Runs in a network namespace of its own, whose port range
// it may narrow without touching the machine's.
TEST(HttpClientKeptConnections, TwoServersOnOnePortBehindOneLocalPortAreToldApart) {
  if (std::getenv("VARNOLET_TEST_OWN_NETWORK") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "unshare --user --map-root-user --net env VARNOLET_TEST_OWN_NETWORK=1 '" + self +
                                "' --gtest_filter=HttpClientKeptConnections.TwoServersOnOnePortBehindOneLocalPortAreToldApart";
    // unshare refusing (no user namespaces here) exits before the test with 1; the test's own
    // failure exits with 1 too, so tell them apart by a trial run.
    if (std::system("unshare --user --map-root-user --net true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "this system allows no network namespace";
    }
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  ASSERT_TRUE(loopback_up());
  Runtime runtime;
  testkit::KeptConnectionServer first;  // keeps its connections
  testkit::KeptConnectionServerOptions closing;
  closing.address = "127.0.0.2";
  closing.port = first.port();
  closing.idle_close = 300ms;
  testkit::KeptConnectionServer second(closing);
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    const int local_port = first.port() == 40000 ? 40001 : 40000;
    range << local_port << " " << local_port << "\n";
    ASSERT_TRUE(range.flush());
  }
  auto client = make_client(trusting_test_ca());
  ASSERT_EQ(run(runtime, fetch(client, get(first.url("/warm")))).body, "ok");
  ASSERT_EQ(run(runtime, fetch(client, get(second.url("/warm")))).body, "ok");
  // The second server has closed its connection; the first keeps its own.
  ASSERT_TRUE(second.wait_until_all_closed(20s));

  HttpRequest request = get(second.url("/once"));
  request.method = HttpMethod::post;
  request.body = SecretString(std::string_view("to the second"));
  const Outcome outcome = run(runtime, fetch(client, std::move(request)));
  EXPECT_FALSE(outcome.failure) << outcome.failure->detail;
  EXPECT_EQ(second.served(), (std::vector<std::string>{"GET /warm ", "POST /once to the second"}));
  EXPECT_EQ(second.dropped(), std::vector<std::string>{});
  // The first server's connection was not taken for the closed one: still the one it accepted.
  ASSERT_EQ(run(runtime, fetch(client, get(first.url("/again")))).body, "ok");
  EXPECT_EQ(first.connections_accepted(), 1u);
}

// A server that ends connections idle for its limit, its close reaching the client 50 ms later
// (what was sent meanwhile is lost). POSTs swept across the limit, each on a connection idle that
// long: none fails, whether the server announced its limit or not.
TEST(HttpClientKeptConnections, PostsSweptAcrossTheServersIdleLimitAllSucceed) {
  const struct {
    const char* name;
    std::optional<int> announced;
    std::chrono::milliseconds idle_close;
    std::chrono::milliseconds sweep_from;
  } cases[] = {
      {"announced Keep-Alive: timeout=1", 1, 1000ms, 800ms},
      {"nothing announced, closed after 2.5 s", std::nullopt, 2500ms, 2300ms},
  };
  constexpr int kPosts = 26;
  constexpr auto kStep = 20ms;
  Runtime runtime;
  for (const auto& row : cases) {
    testkit::KeptConnectionServerOptions options;
    options.announced_keep_alive = row.announced;
    options.idle_close = row.idle_close;
    options.close_lag = 50ms;
    testkit::KeptConnectionServer server(options);
    // A client for each POST, so that each one's kept connection has been idle just as long.
    std::vector<SharedHttpClient> clients;
    std::vector<std::future<Outcome>> posts;
    for (int i = 0; i < kPosts; ++i) {
      clients.push_back(make_client(trusting_test_ca()));
      const auto after = row.sweep_from + i * kStep;
      const auto task = [](SharedHttpClient client, std::string warm, std::string once,
                           std::chrono::milliseconds idle) -> asio::awaitable<Outcome> {
        Outcome warmed = co_await fetch(client, get(std::move(warm)));
        if (warmed.failure) co_return warmed;
        asio::steady_timer pause(co_await asio::this_coro::executor, idle);
        co_await pause.async_wait(asio::use_awaitable);
        HttpRequest request = get(std::move(once));
        request.method = HttpMethod::post;
        request.body = SecretString(std::string_view("once"));
        co_return co_await fetch(client, std::move(request));
      };
      posts.push_back(asio::co_spawn(runtime.executor(), task(clients.back(), server.url("/warm"),
                                                              server.url("/once/" + std::to_string(after.count())), after),
                                     asio::use_future));
    }
    for (int i = 0; i < kPosts; ++i) {
      ASSERT_EQ(posts[i].wait_for(60s), std::future_status::ready);
      const Outcome outcome = posts[i].get();
      EXPECT_FALSE(outcome.failure) << row.name << ", after " << (row.sweep_from + i * kStep).count()
                                    << " ms: " << outcome.failure->detail;
    }
    EXPECT_EQ(server.dropped(), std::vector<std::string>{}) << row.name;
  }
}

// Two different Content-Length values leave the body's end ambiguous: refused as malformed.
TEST(HttpClientReplies, TwoDifferentContentLengthsAreRefused) {
  Runtime runtime;
  const struct {
    const char* name;
    std::string extra;
    bool refused;
  } cases[] = {
      {"a second, different length", "Content-Length: 7\r\n", true},
      {"a list with another length", "Content-Length: 2, 3\r\n", true},
      {"the same length again", "Content-Length: 2\r\n", false},
  };
  for (const auto& row : cases) {
    testkit::KeptConnectionServerOptions options;
    options.extra_reply_headers = row.extra;
    testkit::KeptConnectionServer server(options);
    auto client = make_client(trusting_test_ca());
    const Outcome outcome = run(runtime, fetch(client, get(server.url("/"))));
    if (row.refused) {
      ASSERT_TRUE(outcome.failure) << row.name << ": " << outcome.body;
      EXPECT_EQ(outcome.failure->kind, HttpFailureKind::transport) << row.name;
    } else {
      EXPECT_FALSE(outcome.failure) << row.name << ": " << outcome.failure->detail;
      EXPECT_EQ(outcome.body, "ok") << row.name;
    }
  }
}

TEST(HttpClientOptionsTest, ExtraCaTextMustHoldACertificate) {
  for (const char* pem : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    HttpClientOptions options;
    options.extra_ca_pem = pem;
    EXPECT_FALSE(HttpClient::create(options)) << pem;
  }
}

TEST(HttpRequestDescription, SensitiveValuesAreRedacted) {
  HttpRequest request = get("https://api.varnolet.test/api/v1/me");
  request.headers.push_back({"Authorization", SecretString(std::string_view("Bearer secret-token")), true});
  request.headers.push_back({"x-varn-launcher-version", SecretString(std::string_view("0.1.1")), false});
  const std::string text = describe_http_request(request);
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("x-varn-launcher-version: 0.1.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace varn
