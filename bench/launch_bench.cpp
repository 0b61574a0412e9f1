// Launch latency on a warm, fully installed build: `launch_game` through the dispatcher to
// "running" with the real JVM and the fake game, split by the state events (install check up to
// "preparing", the first scan, probe and join request up to "starting", the second scan, the JVM
// start and the join round trip up to "running"), with the strict scan and the Java probe also
// timed alone. Printed beside one parallel `openssl dgst -sha256` pass over the same files.
// Sizes as in install_bench: VARN_BENCH_FILES (default 4000), VARN_BENCH_SCALE (7: about 1 GiB).
// Run through scripts/bench, never in the test run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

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
std::size_t scale() { return std::max<std::size_t>(1, env_number("VARN_BENCH_SCALE", 1)); }
std::size_t size_of(std::size_t i) { return (i % 10 == 9 ? 262144 : 16384) * scale(); }

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
  return Seconds(Clock::now() - start).count();
}

const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr std::string_view kToken = "access-token-of-the-bench-0123456789";

void BM_LaunchToRunning(benchmark::State& state) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path instance = data / "instances" / kServerId;
  testkit::FakeProjectApi api;
  testkit::FakeGameApi game_api(api, std::string(kToken));
  auto key = testkit::TestSigningKey::generate("bench");
  testkit::BuildBuilder builder;
  testkit::use_fake_game(builder);
  for (std::size_t i = 0; i < file_count(); ++i) builder.add_file("assets/a" + std::to_string(i) + ".bin", "asset", size_of(i));
  for (const auto& file : builder.files()) {
    const fs::path target = instance / file.path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.content.data()), static_cast<std::streamsize>(file.content.size()));
    if (file.kind == "java") fs::permissions(target, fs::perms::owner_all);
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
  testkit::LauncherFixture launcher(write_json(policy), [&](SetupOptions& options) {
    options.data_dir = data;
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(32, 'a')); };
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

  const std::string request = R"({"request": {"serverId": ")" + kServerId +
                              R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false}})";
  std::map<std::string, double> at;
  for (auto _ : state) {
    const std::size_t seen_before = launcher.shell.events().size();
    at.clear();
    const auto start = Clock::now();
    // Sent without waiting for the reply, so each state is timed when it appears.
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    dispatch_command(*launcher.app,
                     CommandCall{"launch_game", SecretString(std::string_view(request)), testkit::main_window(), reply});
    std::size_t seen = seen_before;
    while (!at.count("running") && Clock::now() - start < std::chrono::seconds(120)) {
      auto events = launcher.shell.events();
      for (; seen < events.size(); ++seen) {
        auto payload = parse_json_strict(events[seen].payload);
        if (!payload || !payload->contains("state")) continue;
        const std::string key_name = (*payload)["state"].get<std::string>();
        if (!at.count(key_name)) at[key_name] = Seconds(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !outcome.get().ok) {
      state.SkipWithError("launch refused");
      return;
    }
    state.SetIterationTime(at.count("running") ? at["running"] : 120.0);
    launcher.call("stop_game");
    while (launcher.app->state()->ops.operation_active.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The pieces alone, on the same instance.
  Runtime runtime;
  auto read = read_build_manifest(builder.payload());
  const auto scan_start = Clock::now();
  asio::co_spawn(runtime.executor(), scan_strict_directories(*read, instance, false), asio::use_future).get();
  const double scan = Seconds(Clock::now() - scan_start).count();
  const auto probe_start = Clock::now();
  probe_java_version(instance / "java/bin/java", instance, read->java, read->java_major, std::chrono::seconds(15));
  const double probe = Seconds(Clock::now() - probe_start).count();
  const double reference = timed_shell("find " + instance.string() +
                                       " -type f -print0 | xargs -0 -P8 -n 64 openssl dgst -sha256 > /dev/null");
  state.counters["to_preparing_s"] = at["preparing"];
  state.counters["to_starting_s"] = at["starting"] - at["preparing"];
  state.counters["to_running_s"] = at["running"] - at["starting"];
  state.counters["scan_alone_s"] = scan;
  state.counters["java_probe_s"] = probe;
  state.counters["openssl_s"] = reference;
  state.counters["whole_over_openssl"] = at["running"] / reference;
  state.counters["goal_over_openssl"] = (3.5 * reference + probe) / reference;
}
BENCHMARK(BM_LaunchToRunning)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
