// A burst of small API calls to one origin, the way the page marks each chat message read as it
// arrives: `count` POSTs to "/api/v1/chat/messages/<id>/read", one every `interval` (0: all at
// once), each sent when its message "arrives", without waiting for the calls before it. For each
// client setting it reports the time from the last send to the last reply, the slowest call, the
// calls that failed, the TLS connections the server saw, and this process's memory (resident
// before and after, and its peak); and first the same calls one after another, the time a call
// takes on a warm connection. The fake API runs in a child process, so neither its work nor
// its memory is counted; it serves each connection on a thread of its own, as many as are asked.
//
//   api_burst_bench [--count N] [--interval-ms N] [--runs N] [--per-host N --kept N]
//
// Without --per-host it compares the client as the API client builds it now with the setting
// it had before (no limit per host, 4 connections kept); --per-host 0 means no limit.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_client.hpp"
#include "testkit/fake_https_server.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Setting {
  const char* name;
  std::size_t per_host;
  std::size_t kept;
};

// The fake API in a child process. It answers every POST with {} and, for each byte the parent
// writes, replies with the number of connections (client ports) seen since the last ask.
struct FakeApiProcess {
  pid_t child = -1;
  int ask = -1;
  int answer = -1;
  std::uint16_t port = 0;

  FakeApiProcess() {
    int to_parent[2];
    int from_parent[2];
    if (pipe(to_parent) != 0 || pipe(from_parent) != 0) std::exit(1);
    child = fork();
    if (child == 0) {
      close(to_parent[0]);
      close(from_parent[1]);
      {
        // Threads enough for a connection each even without a limit on the client's side, and an
        // idle limit longer than any run.
        varn::testkit::FakeHttpsServer server(varn::testkit::test_certificates(), 0, 1100, 60s);
        server.set_fallback(varn::testkit::FakeHttpsServer::respond(200, "{}"));
        const std::uint16_t served = server.port();
        if (write(to_parent[1], &served, sizeof served) != sizeof served) _exit(1);
        char byte;
        while (read(from_parent[0], &byte, 1) > 0) {
          std::set<int> ports;
          for (const auto& seen : server.journal()) ports.insert(seen.remote_port);
          server.keep_journal(false);
          server.keep_journal(true);
          const std::uint32_t connections = static_cast<std::uint32_t>(ports.size());
          if (write(to_parent[1], &connections, sizeof connections) != sizeof connections) _exit(1);
        }
      }
      _exit(0);
    }
    close(to_parent[1]);
    close(from_parent[0]);
    answer = to_parent[0];
    ask = from_parent[1];
    if (read(answer, &port, sizeof port) != sizeof port) std::exit(1);
  }

  std::uint32_t connections_since_last_ask() const {
    const char byte = 'c';
    std::uint32_t connections = 0;
    if (write(ask, &byte, 1) != 1 || read(answer, &connections, sizeof connections) != sizeof connections) std::exit(1);
    return connections;
  }

  ~FakeApiProcess() {
    close(ask);
    close(answer);
    waitpid(child, nullptr, 0);
  }
};

// Resident and peak resident memory of this process, in MB.
std::pair<double, double> memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0;
  double peak = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, peak};
}

struct Call {
  Clock::time_point sent;
  Clock::time_point done;
  bool ok = false;
};

varn::asio::awaitable<void> mark_read(varn::ApiClient client, std::size_t id, Call* call) {
  static const varn::SecretString token(std::string_view("bench-access-token"));
  varn::ApiRequest request;
  request.path = "/api/v1/chat/messages/" + std::to_string(id + 1) + "/read";
  request.method = varn::HttpMethod::post;
  request.bearer_token = &token;
  request.max_response_bytes = varn::kApiStatusReplyBytes;
  auto reply = co_await varn::api_request(client, request);
  call->done = Clock::now();
  call->ok = reply.has_value();
}

// The launcher's API client with this setting's connection limits, trusting the fake's CA alone.
varn::ApiClient api_client_for(const FakeApiProcess& api, const Setting& setting) {
  varn::HttpClientOptions options;
  options.extra_ca_pem = varn::testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  options.connections_per_host = setting.per_host;
  options.connections_kept = setting.kept;
  auto http = varn::build_http_client(options);
  if (!http) std::exit(1);
  auto policy = std::make_shared<varn::Policy>();
  policy->api_origin = "https://127.0.0.1:" + std::to_string(api.port);
  return varn::ApiClient{policy, *http};
}

void run_burst(const FakeApiProcess& api, const Setting& setting, std::size_t count, std::chrono::milliseconds interval) {
  varn::Runtime runtime;  // before the HTTPS client, which completes its requests on it
  const varn::ApiClient client = api_client_for(api, setting);

  // One call first: the launcher's client is warm by the time a chat is open.
  Call warm;
  varn::asio::co_spawn(runtime.executor(), mark_read(client, 0, &warm), varn::asio::use_future).get();
  if (!warm.ok) {
    std::fprintf(stderr, "the warm-up call failed\n");
    std::exit(1);
  }
  api.connections_since_last_ask();
  const auto [rss_before, peak_before] = memory_mb();

  std::vector<Call> calls(count);
  std::vector<std::future<void>> running;
  running.reserve(count);
  const auto started = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(started + i * interval);
    calls[i].sent = Clock::now();
    running.push_back(varn::asio::co_spawn(runtime.executor(), mark_read(client, i, &calls[i]), varn::asio::use_future));
  }
  for (auto& call : running) call.get();
  const auto [rss_after, peak_after] = memory_mb();

  std::size_t failed = 0;
  Clock::time_point last_done = calls.back().sent;
  Clock::duration slowest{};
  for (const auto& call : calls) {
    if (!call.ok) ++failed;
    last_done = std::max(last_done, call.done);
    slowest = std::max(slowest, call.done - call.sent);
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("  %-34s last reply %8.1f ms after the last send, slowest call %8.1f ms, failed %4zu, "
              "connections %4u, memory %.0f -> %.0f MB (peak %.0f -> %.0f)\n",
              setting.name, ms(last_done - calls.back().sent), ms(slowest), failed, api.connections_since_last_ask(),
              rss_before, rss_after, peak_before, peak_after);
  std::fflush(stdout);
}

void run_in_turn(const FakeApiProcess& api, const Setting& setting, std::size_t count) {
  varn::Runtime runtime;  // before the HTTPS client, which completes its requests on it
  const varn::ApiClient client = api_client_for(api, setting);
  const auto in_turn = [&]() -> varn::asio::awaitable<std::size_t> {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Call call;
      co_await mark_read(client, i, &call);
      if (!call.ok) ++failed;
    }
    co_return failed;
  };
  Call warm;
  varn::asio::co_spawn(runtime.executor(), mark_read(client, 0, &warm), varn::asio::use_future).get();
  api.connections_since_last_ask();
  const auto started = Clock::now();
  const std::size_t failed = varn::asio::co_spawn(runtime.executor(), in_turn(), varn::asio::use_future).get();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / count;
  std::printf("  %-34s %zu calls one after another: %6.1f us a call, failed %zu, connections %u\n", setting.name, count,
              us, failed, api.connections_since_last_ask());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 1000;
  long interval_ms = -1;  // both patterns
  int runs = 3;
  long per_host = -1;
  long kept = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::max(1L, std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--interval-ms") == 0) interval_ms = std::max(0L, std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--per-host") == 0) per_host = std::max(0L, std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--kept") == 0) kept = std::max(1L, std::atol(argv[i + 1]));
  }
  (void)varn::testkit::test_certificates();  // made before the fork, shared with the child
  const FakeApiProcess api;

  std::vector<Setting> settings;
  std::string custom;
  if (per_host >= 0 || kept >= 0) {
    const std::size_t host = per_host >= 0 ? static_cast<std::size_t>(per_host) : varn::kHttpConnectionsPerHost;
    const std::size_t keep = kept >= 0 ? static_cast<std::size_t>(kept) : varn::kApiConnectionsKept;
    custom = "per host " + (host == 0 ? std::string("unlimited") : std::to_string(host)) + ", kept " +
             std::to_string(keep);
    settings.push_back({custom.c_str(), host, keep});
  } else {
    settings.push_back({"before: no limit per host, kept 4", 0, 4});
    settings.push_back({"now: the API client's setting", varn::kHttpConnectionsPerHost, varn::kApiConnectionsKept});
  }
  std::vector<long> intervals;
  if (interval_ms >= 0) intervals.push_back(interval_ms);
  else intervals = {15, 0};

  // The cost a call pays on a warm connection (the look at the kept connection before the write
  // among it): calls one after another, each waiting for the one before.
  for (int run = 0; run < runs; ++run) {
    for (const auto& setting : settings) run_in_turn(api, setting, count);
  }
  for (const long interval : intervals) {
    std::printf("%zu read marks, %s:\n", count,
                interval > 0 ? ("one every " + std::to_string(interval) + " ms").c_str() : "all at once");
    for (int run = 0; run < runs; ++run) {
      for (const auto& setting : settings) run_burst(api, setting, count, std::chrono::milliseconds(interval));
    }
  }
  return 0;
}
