// Launch latency on a warm, fully installed build: `launch_game` through the dispatcher to
// "running" with the real JVM and the fake game, split by the launch's own steps (install check,
// first strict scan, Java probe, session read and join request, pipe and command, second strict
// scan, JVM start, join round trip up to "running"). Printed beside one parallel
// `openssl dgst -sha256` pass over the same files in batches of 500 (as in the verify bench, so
// the reference is hashing, not `openssl` start-up), as median and range over the launches.
// Sizes: VARN_BENCH_FILES (default 4000), VARN_BENCH_SCALE (default 7: about 1.1 GiB),
// VARN_BENCH_LAUNCHES (default 5). The build lives in one temporary folder, removed at the end.
// Run through scripts/bench, never in the test run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/session_store.hpp"
#include "builds/strict_directories.hpp"
#include "desktop/app.hpp"
#include "game/launch_sequence.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/fake_game.hpp"
#include "testkit/fake_game_api.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}
std::size_t file_count() { return env_number("VARN_BENCH_FILES", 4000); }
std::size_t scale() { return std::max<std::size_t>(1, env_number("VARN_BENCH_SCALE", 7)); }
std::size_t size_of(std::size_t i) { return (i % 10 == 9 ? 262144 : 16384) * scale(); }

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
  return Seconds(Clock::now() - start).count();
}

const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr std::string_view kToken = "access-token-of-the-bench-0123456789";

// The launch's steps in their order, each timed from the end of the one before.
const std::vector<std::string> kSteps = {"install_check", "first_scan",  "java_probe", "join_request",
                                         "command_ready", "second_scan", "jvm_start",  "join_round_trip"};

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void BM_LaunchToRunning(benchmark::State& state) {
  const std::size_t launches = std::max<std::size_t>(1, env_number("VARN_BENCH_LAUNCHES", 5));
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path instance = data / "instances" / kServerId;
  testkit::FakeProjectApi api;
  testkit::FakeGameApi game_api(api, std::string(kToken));
  auto key = testkit::TestSigningKey::generate("bench");
  testkit::BuildBuilder builder;
  testkit::use_fake_game(builder);
  for (std::size_t i = 0; i < file_count(); ++i) builder.add_file("assets/a" + std::to_string(i) + ".bin", "asset", size_of(i));
  std::uint64_t total_bytes = 0;
  for (const auto& file : builder.files()) {
    const fs::path target = instance / file.path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.content.data()), static_cast<std::streamsize>(file.content.size()));
    if (file.kind == "java") fs::permissions(target, fs::perms::owner_all);
    total_bytes += file.content.size();
  }
  testkit::write_fake_game_script(instance, {{"run", "true"}});
  Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
  entry["build_id"] = builder.options().build_id;
  entry["host"] = "127.0.0.1";
  api.set_servers_body(R"({"items":[)" + write_json(entry) + "]}");
  api.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
            testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
  testkit::JoinSessionScript join;
  join.server_id = kServerId;
  join.host = "127.0.0.1";
  join.port = 25565;
  game_api.set_join_session(join);
  Json policy = builder.policy(key);
  policy["api_origin"] = api.origin();
  policy["max_files"] = 100000;

  std::mutex marks_lock;
  Clock::time_point launch_start;
  std::map<std::string, double> marks;
  testkit::LauncherFixture launcher(write_json(policy), [&](SetupOptions& options) {
    options.data_dir = data;
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(32, 'a')); };
    options.state.game.step_done = [&](std::string_view step) {
      std::lock_guard lock(marks_lock);
      marks[std::string(step)] = Seconds(Clock::now() - launch_start).count();
    };
  });
  if (!launcher.app) {
    state.SkipWithError("launcher did not start");
    return;
  }
  auto store = launcher.app->state()->session_store;
  auto seed = [store]() -> asio::awaitable<Result<User>> {
    AuthLockGuard auth = co_await store->lock_auth();
    AuthResponse response;
    response.user = User{"id", "bench", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "player", 0, true, "project"};
    response.access_token = SecretString(kToken);
    response.refresh_token = SecretString(std::string_view("refresh-of-the-bench"));
    response.expires_in = 36000;
    response.session_id = "bench-session";
    response.device_id = "device";
    co_return co_await store_session(*store, auth, std::move(response));
  };
  asio::co_spawn(launcher.app->runtime().executor(), std::move(seed), asio::use_future).get();

  const std::string reference_command =
      "find " + instance.string() + " -type f -print0 | xargs -0 -P8 -n 500 openssl dgst -sha256 > /dev/null";
  // Warm: every file read once before anything is timed.
  timed_shell(reference_command);

  const std::string request = R"({"request": {"serverId": ")" + kServerId +
                              R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false}})";
  std::map<std::string, std::vector<double>> step_times;
  std::vector<double> wholes;
  std::vector<double> references;
  for (auto _ : state) {
    for (std::size_t round = 0; round < launches; ++round) {
      references.push_back(timed_shell(reference_command));
      {
        std::lock_guard lock(marks_lock);
        marks.clear();
        launch_start = Clock::now();
      }
      auto reply = std::make_shared<testkit::RecordingReply>();
      auto outcome = reply->outcome();
      dispatch_command(*launcher.app,
                       CommandCall{"launch_game", SecretString(std::string_view(request)), testkit::main_window(), reply});
      if (outcome.wait_for(std::chrono::seconds(120)) != std::future_status::ready || !outcome.get().ok) {
        state.SkipWithError("launch refused");
        return;
      }
      bool running = false;
      const auto limit = Clock::now() + std::chrono::seconds(120);
      while (!running && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::lock_guard lock(marks_lock);
        running = marks.count("join_round_trip") > 0;
      }
      if (!running) {
        state.SkipWithError("the game never ran");
        return;
      }
      {
        std::lock_guard lock(marks_lock);
        double before = 0;
        for (const std::string& step : kSteps) {
          step_times[step].push_back(marks[step] - before);
          before = marks[step];
        }
        wholes.push_back(marks["join_round_trip"]);
      }
      launcher.call("stop_game");
      while (launcher.app->state()->ops.operation_active.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetIterationTime(spread_of(wholes).median);
  }

  const Spread reference = spread_of(references);
  const Spread whole = spread_of(wholes);
  const Spread probe = spread_of(step_times["java_probe"]);
  std::printf("\nlaunch_game to \"running\": %zu files, %.2f GiB, %zu launches (median [min..max], seconds)\n",
              builder.files().size(), static_cast<double>(total_bytes) / (1 << 30), wholes.size());
  for (const std::string& step : kSteps) {
    const Spread each = spread_of(step_times[step]);
    std::printf("  %-16s %7.3f [%.3f..%.3f]\n", step.c_str(), each.median, each.low, each.high);
  }
  std::printf("  %-16s %7.3f [%.3f..%.3f]\n", "whole", whole.median, whole.low, whole.high);
  std::printf("  %-16s %7.3f [%.3f..%.3f]  (one parallel pass, -P8, batches of 500)\n", "openssl sha256", reference.median,
              reference.low, reference.high);
  std::printf("  whole / openssl %.2f, goal (3.5 passes + probe) / openssl %.2f\n", whole.median / reference.median,
              (3.5 * reference.median + probe.median) / reference.median);
  // What no launch of this build can go below: the four hashing passes it must make (the install
  // check's hash test and its strict re-check, then the two strict scans), each as long as one
  // of its scans, the Java probe, and the game's own start up to its join.
  std::vector<double> scans = step_times["first_scan"];
  scans.insert(scans.end(), step_times["second_scan"].begin(), step_times["second_scan"].end());
  const double one_pass = spread_of(scans).median;
  const double game_start = spread_of(step_times["join_round_trip"]).median;
  const double floor = 4 * one_pass + probe.median + game_start;
  std::printf("  one scan / openssl %.2f; floor (4 scans + probe + the game's start to its join, %.3f s) / openssl %.2f;"
              " whole / floor %.2f\n\n",
              one_pass / reference.median, floor, floor / reference.median, whole.median / floor);
  state.counters["floor_over_openssl"] = floor / reference.median;
  state.counters["whole_s"] = whole.median;
  state.counters["openssl_s"] = reference.median;
  state.counters["whole_over_openssl"] = whole.median / reference.median;
  state.counters["goal_over_openssl"] = (3.5 * reference.median + probe.median) / reference.median;
}
BENCHMARK(BM_LaunchToRunning)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
