// The realtime channel's costs. The event parser on the two shapes a stream comes in: many small
// events per chunk, and the same bytes one at a time (a slow or fragmenting peer), plus one long
// event trickling in byte by byte, where rescanning would show as quadratic time. Then the idle
// task: a stream held open with nothing on it for 30 seconds, and the CPU time this process
// spends on it (the fake API runs in a child process, so its work is not counted).
//
//   realtime_bench [--idle-seconds N] [--runs N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "community/realtime_channel.hpp"
#include "community/realtime_events.hpp"
#include "forked_server.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::size_t g_sink = 0;

std::string many_small_events(std::size_t total_bytes) {
  std::string stream;
  for (std::size_t i = 0; stream.size() < total_bytes; ++i) {
    stream += "data: {\"type\":\"presence\",\"user\":\"u-" + std::to_string(i % 1000) + "\",\"online\":true}\n\n";
  }
  return stream;
}

// One event just under the pending cap, then its boundary.
std::string one_long_event() {
  std::string stream = "data: {\"type\":\"chat_message\",\"text\":\"";
  stream.append(60000, 'a');
  stream += "\"}\n\n";
  return stream;
}

// Seconds to feed `stream` in pieces of `piece` bytes, parsing after each.
double feed(const std::string& stream, std::size_t piece, std::size_t expected_events) {
  varn::SsePending pending;
  std::size_t events = 0;
  const auto started = Clock::now();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    pending.append(std::string_view(stream).substr(at, piece));
    events += varn::parse_sse_events(pending).size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (events != expected_events) {
    std::fprintf(stderr, "parsed %zu events, expected %zu\n", events, expected_events);
    std::exit(1);
  }
  g_sink = g_sink + events;
  return seconds;
}

// The boundary search alone of a parser that looks from the front of the buffer on every call:
// a lower bound of what such a parser costs (it parses no JSON), run on the same bytes.
double feed_rescanning(const std::string& stream, std::size_t piece, std::size_t expected_events) {
  std::string pending;
  std::size_t events = 0;
  const auto started = Clock::now();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    pending.append(std::string_view(stream).substr(at, piece));
    for (;;) {
      const auto lf = pending.find("\n\n");
      const auto crlf = pending.find("\r\n\r\n");
      if (lf == std::string::npos && crlf == std::string::npos) break;
      const bool lf_first = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
      pending.erase(0, lf_first ? lf + 2 : crlf + 4);
      ++events;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (events != expected_events) std::exit(1);
  g_sink = g_sink + events;
  return seconds;
}

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return Spread{values[values.size() / 2], values.front(), values.back()};
}

// MB/s of each run over `bytes`.
Spread throughput(const std::string& stream, std::size_t piece, std::size_t events, int runs, std::size_t repeat) {
  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    double seconds = 0;
    for (std::size_t i = 0; i < repeat; ++i) seconds += feed(stream, piece, events);
    rates.push_back(static_cast<double>(stream.size() * repeat) / seconds / 1e6);
  }
  return spread_of(rates);
}

void print_rate(const char* shape, const Spread& rate) {
  std::printf("  %-50s %8.1f MB/s  (range %.1f-%.1f)  %6.1f ns/byte\n", shape, rate.median, rate.low, rate.high,
              1e3 / rate.median);
}

void parser_figures(int runs) {
  const std::string small = many_small_events(64 * 1024);
  const std::size_t small_events = static_cast<std::size_t>(std::count(small.begin(), small.end(), '\n')) / 2;
  const std::string long_event = one_long_event();

  std::printf("parse_sse_events, median of %d runs:\n", runs);
  const Spread chunked = throughput(small, 64 * 1024, small_events, runs, 64);
  const Spread sixteen = throughput(small, 16 * 1024, small_events, runs, 64);
  const Spread bytewise = throughput(small, 1, small_events, runs, 4);
  const Spread long_bytewise = throughput(long_event, 1, 1, runs, 4);
  const Spread long_whole = throughput(long_event, long_event.size(), 1, runs, 256);
  std::vector<double> reference_rates;
  for (int run = 0; run < runs; ++run) {
    reference_rates.push_back(static_cast<double>(long_event.size()) / feed_rescanning(long_event, 1, 1) / 1e6);
  }
  const Spread reference = spread_of(reference_rates);
  print_rate("small events, 64 KiB chunks", chunked);
  print_rate("small events, 16 KiB chunks", sixteen);
  print_rate("small events, 1-byte chunks", bytewise);
  print_rate("one 60 KB event, whole", long_whole);
  print_rate("one 60 KB event, 1-byte chunks", long_bytewise);
  std::printf("  ratio 64 KiB chunks / 1-byte chunks (small events): %.1fx\n", chunked.median / bytewise.median);
  std::printf("  ratio whole / 1-byte chunks (60 KB event):          %.1fx\n", long_whole.median / long_bytewise.median);
  print_rate("reference: rescanning search, 60 KB event, 1-byte", reference);
  std::printf("  this parser / rescanning search on the 60 KB event in 1-byte chunks: %.0fx faster\n",
              long_bytewise.median / reference.median);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The fake API in a child process: it reports its port, holds every stream open without a byte,
// and ends when the parent closes the pipe.
pid_t start_fake_api(std::uint16_t& port) {
  const ForkedServer forked = fork_server([](const auto& ready) {
    varn::testkit::FakeProjectApi api;
    ready(api.server().port());
  });
  port = forked.port;
  static int keep_open = -1;
  keep_open = forked.stop;
  return forked.child;
}

void idle_figures(int idle_seconds) {
  const auto& certificates = varn::testkit::test_certificates();  // made before the fork, shared
  std::uint16_t port = 0;
  const pid_t child = start_fake_api(port);

  varn::testkit::TempDir dir;
  std::filesystem::create_directories(dir / "secrets");
  varn::Policy policy;
  policy.api_origin = "https://127.0.0.1:" + std::to_string(port);
  varn::HttpClientOptions http;
  http.extra_ca_pem = certificates.ca_pem;
  varn::Runtime runtime;  // before the HTTPS client, which completes its requests on it
  auto client = varn::build_http_client(http);
  if (!client) std::exit(1);
  auto store = varn::new_session_store(varn::ApiClient{std::make_shared<const varn::Policy>(policy), *client},
                                       dir / "secrets");
  auto put = [](varn::SessionStore& s) -> varn::asio::awaitable<void> {
    auto guard = co_await s.lock_session();
    varn::Credentials credentials;
    credentials.access_token = varn::SecretString(std::string_view("bench-access"));
    credentials.refresh_token = varn::SecretString(std::string_view("bench-refresh"));
    credentials.expires_at = UINT64_MAX;
    guard.session() = std::move(credentials);
  };
  varn::asio::co_spawn(runtime.executor(), put(*store), varn::asio::use_future).get();

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t events = 0;
  varn::RealtimeEmit emit = [&](std::string) {
    {
      std::lock_guard lock(mutex);
      ++events;
    }
    changed.notify_all();
  };
  // The program's own clock: a minute's chunk deadline, so 30 silent seconds keep one stream.
  auto channel = varn::RealtimeChannel::start(runtime.executor(), std::move(emit), store);
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 20s, [&] { return events >= 1; })) {
      std::fprintf(stderr, "the stream did not open\n");
      std::exit(1);
    }
  }
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  std::size_t seen = 0;
  {
    std::lock_guard lock(mutex);
    seen = events;
  }
  std::printf("idle realtime task, stream open and silent for %.0f s:\n", wall);
  std::printf("  CPU time %.1f ms (%.3f%% of one core), events %zu (the one resync), stream kept: %s\n", cpu * 1e3,
              100.0 * cpu / wall, seen, seen == 1 ? "yes" : "no");
  channel->stop();
  channel.reset();
  store.reset();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 30;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  parser_figures(runs);
  idle_figures(idle_seconds);
  return 0;
}
