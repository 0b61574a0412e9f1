// The game commands end to end through the dispatcher: a signed build placed in the instance
// folder whose pinned Java is the machine's JVM and whose class path holds the fake game, the
// project API's loopback fake issuing join credentials and taking crash reports, and a real
// socket between the launcher and the JVM.

#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "desktop/app.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/fake_game.hpp"
#include "testkit/fake_game_api.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/killable_child.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/update_release.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CallOutcome;
using testkit::LauncherFixture;

const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr std::string_view kMachineId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kAccessToken = "access-token-of-steve-0123456789";
constexpr std::string_view kRefreshToken = "refresh-token-of-steve-9876543210";
constexpr std::string_view kSessionId = "session-of-steve";

Json parsed(const CallOutcome& outcome) {
  auto value = parse_json_strict(outcome.json_text);
  return value ? *value : Json();
}

std::string refusal_code(const std::optional<CallOutcome>& outcome) {
  if (!outcome || outcome->ok) return "";
  Json value = parsed(*outcome);
  return value.is_object() && value.contains("code") ? value["code"].get<std::string>() : "";
}

std::vector<Json> snapshots(const testkit::HeadlessShell& shell) {
  std::vector<Json> out;
  for (const auto& event : shell.events()) {
    if (event.name != kStateEvent) continue;
    if (auto payload = parse_json_strict(event.payload)) out.push_back(*payload);
  }
  return out;
}

std::vector<std::string> states_of(const std::vector<Json>& all) {
  std::vector<std::string> states;
  for (const auto& snapshot : all) states.push_back(snapshot["state"].get<std::string>());
  return states;
}

bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

std::string hex_of(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A signed build of the fake game placed in the instance folder, its server in the catalogue,
// a join credential ready for it, a signed-in player and a launcher that trusts the build.
class GameLaunchFlow : public ::testing::Test {
 protected:
  // `environment` gives variables of a case's own (set after, and so over, the fixture's).
  explicit GameLaunchFlow(const std::function<testkit::EnvironmentValues(const fs::path& scratch)>& environment = {})
      : launch_environment(environment_for(scratch, environment)), key(testkit::TestSigningKey::generate("test-key")) {
    testkit::use_fake_game(builder);
    Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
    entry["build_id"] = builder.options().build_id;
    entry["host"] = "127.0.0.1";
    entry["port"] = 25565;
    api.set_servers_body(R"({"items":[)" + write_json(entry) + "]}");
    api.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
              testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
    testkit::JoinSessionScript join;
    join.server_id = kServerId;
    join.host = "127.0.0.1";
    join.port = 25565;
    game_api.set_join_session(join);
    place_build();
    start_launcher();
  }
  ~GameLaunchFlow() override { launcher.reset(); }

  // The policy of the launcher that trusts the build, the case's own rules laid over it.
  std::string policy_text() const {
    Json policy = builder.policy(key);
    policy["api_origin"] = api.origin();
    if (adjust_policy) adjust_policy(policy);
    return write_json(policy);
  }

  void start_launcher(std::chrono::milliseconds join_deadline = 60s) {
    launcher.reset();
    launcher.emplace(policy_text(), [this, join_deadline](SetupOptions& options) {
      options.data_dir = data;
      options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
      options.state.game.join.deadline = join_deadline;
      // What a case does at a step of the launch or the session (set between launches only).
      options.state.game.step_done = [this](std::string_view step) {
        if (step_hook) step_hook(step);
      };
      options.state.sessions.clock = [this]() -> Result<std::uint64_t> {
        auto now = unix_time_now();
        if (!now) return now;
        return *now + clock_ahead_seconds.load();
      };
    });
    ASSERT_TRUE(launcher->app) << launcher->error->code;
  }

  // Replaces the build's pinned Java with `script` and starts a launcher that trusts the new build.
  void use_java_wrapper(const std::string& script) {
    builder.set_content("java/bin/java", std::vector<std::uint8_t>(script.begin(), script.end()));
    api.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
              testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
    place_build();
    start_launcher();
  }

  // A launcher in a process of its own (the headless launcher program) over the same data
  // folder, policy and environment, running `commands` (its config's list); `executable` names
  // the file its restart replaces it with. The player signs in with the fixture's launcher
  // before, which must be reset by then: the program restores the stored session first, as the
  // page does at a start, and the renewal hands out the same access token.
  std::unique_ptr<testkit::KillableChild> start_launcher_process(const Json& commands,
                                                                 std::optional<fs::path> executable = std::nullopt) {
    api.route("POST", "/api/v1/auth/refresh", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(R"({"user":{"id":"id-steve","username":"steve","minecraft_uuid":"m",)") +
                               R"("rank":"player","balance":0,"email_verified":true,"account_type":"project"},)" +
                               R"("access_token":")" + std::string(kAccessToken) + R"(","refresh_token":")" +
                               std::string(kRefreshToken) + R"(","expires_in":3600,"session_id":")" +
                               std::string(kSessionId) + R"(","device_id":"device-1"})",
                           "application/json");
    });
    Json steps = Json::array({Json::array({"restore_session", "{}"})});
    for (const Json& command : commands) steps.push_back(command);
    Json config = Json::object();
    config["data_dir"] = data.string();
    config["policy"] = policy_text();
    config["ca_pem"] = testkit::test_certificates().ca_pem;
    config["machine_id"] = std::string(kMachineId);
    if (executable) config["executable"] = executable->string();
    config["commands"] = steps;
    const fs::path path = dir / "launcher-process.json";
    testkit::write_text_file(path, write_json(config));
    return std::make_unique<testkit::KillableChild>(VARN_HEADLESS_LAUNCHER, std::vector<std::string>{path.string()});
  }
  static Json launch_command() {
    return Json::array({"launch_game", std::string(R"({"request": {"serverId": ")") + kServerId +
                                           R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false}})"});
  }
  // Reads the launcher process's lines until one starts with `prefix` (within a minute); every
  // line read goes into `said`.
  static std::optional<std::string> line_from(testkit::KillableChild& child, std::string_view prefix, std::string& said) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const std::optional<std::string> line = child.next_line(1s);
      if (!line) {
        if (child.output_ended()) break;
        continue;
      }
      said += *line + "\n";
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }
  // The game's process id in the launcher process's "state running <done> <total> <pid>" line.
  static std::uint32_t running_pid_in(const std::string& line) {
    std::istringstream in(line);
    std::string word, state;
    std::uint64_t done = 0, total = 0;
    std::uint32_t pid = 0;
    in >> word >> state >> done >> total >> pid;
    return state == "running" ? pid : 0;
  }

  // Sends launch_game without waiting, so the test can act while it runs.
  std::future<CallOutcome> launch_in_background() {
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    dispatch_command(*launcher->app,
                     CommandCall{"launch_game",
                                 SecretString(std::string(R"({"request": {"serverId": ")") + kServerId +
                                              R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false}})"),
                                 testkit::main_window(), reply});
    return outcome;
  }

  void place_build() {
    for (const testkit::BuildFile& file : builder.files()) {
      const fs::path target = instance() / file.path;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.content.data()), static_cast<std::streamsize>(file.content.size()));
      if (file.kind == "java") fs::permissions(target, fs::perms::owner_all);
    }
  }

  void sign_in(std::uint64_t expires_in = 3600) {
    auto store = launcher->app->state()->session_store;
    auto seed = [store, expires_in]() -> asio::awaitable<Result<User>> {
      AuthLockGuard auth = co_await store->lock_auth();
      AuthResponse response;
      response.user = User{"id-steve", "steve", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "player", 0, true, "project"};
      response.access_token = SecretString(kAccessToken);
      response.refresh_token = SecretString(kRefreshToken);
      response.expires_in = expires_in;
      response.session_id = std::string(kSessionId);
      response.device_id = "device-1";
      co_return co_await store_session(*store, auth, std::move(response));
    };
    auto stored = asio::co_spawn(launcher->app->runtime().executor(), std::move(seed), asio::use_future);
    ASSERT_EQ(stored.wait_for(20s), std::future_status::ready);
    auto user = stored.get();
    ASSERT_TRUE(user.has_value()) << user.error().code;
  }

  void script(testkit::FakeGameScript settings) {
    settings["report"] = report_path().string();
    testkit::write_fake_game_script(instance(), settings);
  }

  std::optional<CallOutcome> launch(std::string_view extra = "") {
    return launcher->call("launch_game", std::string(R"({"request": {"serverId": ")") + kServerId +
                                             R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false)" +
                                             std::string(extra) + "}}");
  }

  // Waits until the session has ended and the operation is free again.
  std::string final_state() {
    const bool ended = eventually([&] {
      auto states = states_of(snapshots(launcher->shell));
      return !launcher->app->state()->ops.operation_active.load() && !states.empty() &&
             (states.back() == "exited" || states.back() == "crashed" || states.back() == "failed" ||
              states.back() == "cancelled");
    });
    if (!ended) return "<still running>";
    return states_of(snapshots(launcher->shell)).back();
  }

  // A game that joins and runs until it is stopped: its end never races its acknowledgement.
  void launch_until_running_then_stop() {
    script({{"run", "true"}});
    const std::size_t earlier = snapshots(launcher->shell).size();
    auto launched = launch();
    ASSERT_TRUE(launched && launched->ok) << (launched ? launched->json_text : "");
    ASSERT_TRUE(eventually([&] {
      const auto all = snapshots(launcher->shell);
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, all.size())), all.end(),
                         [](const Json& snapshot) { return snapshot["state"] == "running"; });
    })) << "the game never joined";
    auto stopped = launcher->call("stop_game");
    ASSERT_TRUE(stopped && stopped->ok) << (stopped ? stopped->json_text : "");
    EXPECT_EQ(final_state(), "exited");
  }

  std::optional<std::uint32_t> running_pid() {
    for (const Json& snapshot : snapshots(launcher->shell)) {
      if (snapshot["state"] == "running") return snapshot["processId"].get<std::uint32_t>();
    }
    return std::nullopt;
  }

  fs::path instance() const { return data / "instances" / kServerId; }
  std::string log_text() const { return testkit::read_text_file(data / "logs" / "launcher.log"); }
  fs::path report_path() const { return dir / "game-report.txt"; }

  // Every launch puts its join socket's folder in a runtime folder of its own, and runs with a
  // variable of the launcher's own that must never reach the game.
  static testkit::EnvironmentValues environment_for(
      const testkit::TempDir& scratch, const std::function<testkit::EnvironmentValues(const fs::path&)>& extra) {
    fs::create_directory(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    testkit::EnvironmentValues values{{"XDG_RUNTIME_DIR", (scratch / "runtime").string()},
                                      {"VARN_LAUNCHER_ONLY", "must-not-reach-the-game"}};
    if (extra) {
      for (auto& value : extra(scratch.path())) values.push_back(std::move(value));
    }
    return values;
  }
  fs::path runtime_folder() const { return scratch / "runtime"; }

  // The folders first, where the machine keeps temporary files (a row may point TMPDIR at a
  // missing folder); then the environment, set before any thread below starts (the test
  // servers, the launcher) and restored after all of them have ended.
  testkit::TempDir scratch;
  testkit::TempDir dir;
  fs::path data = dir / "data";
  testkit::ScopedEnvironment launch_environment;
  testkit::FakeProjectApi api;
  testkit::FakeGameApi game_api{api, std::string(kAccessToken)};
  testkit::TestSigningKey key;
  testkit::BuildBuilder builder;
  std::optional<LauncherFixture> launcher;
  std::function<void(std::string_view)> step_hook;
  // A case's own rules laid over the launcher's policy when it starts.
  std::function<void(Json&)> adjust_policy;
  // How far the session store's clock runs ahead of the machine's.
  std::atomic<std::uint64_t> clock_ahead_seconds{0};
};

TEST_F(GameLaunchFlow, AcknowledgedGameRunsAndExitsWithExactlyItsArgumentsEnvironmentAndFrame) {
  sign_in();
  script({{"exit_after", "0"}});

  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  EXPECT_EQ(launched->json_text, "null");
  ASSERT_EQ(final_state(), "exited");

  const auto all = snapshots(launcher->shell);
  const auto states = states_of(all);
  const std::vector<std::string> expected = {"checking", "preparing", "starting", "running", "exited"};
  std::vector<std::string> seen;
  for (const auto& state : states) {
    if (std::find(expected.begin(), expected.end(), state) != expected.end() && (seen.empty() || seen.back() != state)) {
      seen.push_back(state);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(all.back()["message"], "Minecraft завершён.");
  EXPECT_EQ(all.back()["processId"], nullptr);

  std::vector<std::string> args;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  auto report = testkit::read_fake_game_report(report_path(), &args, &environment, &command);
  // The pid the launcher reported is the JVM's own.
  ASSERT_TRUE(running_pid());
  EXPECT_EQ(report["pid"], std::to_string(*running_pid()));

  const std::string classpath = (instance() / "libraries/client.jar").string() + ":" +
                                (instance() / "libraries/bootstrap.jar").string();
  const std::vector<std::string> jvm_options = {
      "-Xms512M", "-Xmx1024M", "-Djava.library.path=" + (instance() / "natives").string(),
      "-Djava.io.tmpdir=" + (instance() / ".varn-temp").string(), "-Dfml.earlyprogresswindow=false", "-cp", classpath,
      "varnfake.FakeGame"};
  ASSERT_GE(command.size(), jvm_options.size());
  EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(jvm_options.size())),
            jvm_options);
  EXPECT_EQ(args, (std::vector<std::string>{"--username", "Steve_01", "--width", "1280", "--height", "720",
                                            "--quickPlayMultiplayer", "127.0.0.1:25565"}));
  for (const auto& arg : command) {
    EXPECT_EQ(arg.find(testkit::JoinSessionScript{}.ticket), std::string::npos) << "the ticket is on the command line";
  }

  EXPECT_EQ(environment.count("VARN_LAUNCHER_ONLY"), 0u);
  const std::string temp = (instance() / ".varn-temp").string();
  EXPECT_EQ(environment["TEMP"], temp);
  EXPECT_EQ(environment["TMP"], temp);
  EXPECT_EQ(environment["TMPDIR"], temp);
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(environment["PATH"], path);
  }
  ASSERT_TRUE(environment.count("VARN_JOIN_PIPE"));
  const fs::path socket_path = environment["VARN_JOIN_PIPE"];
  EXPECT_TRUE(socket_path.filename().string().starts_with("Varnolet.Join."));
  // The socket and its private folder are gone once the session has ended.
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(fs::exists(socket_path.parent_path()));

  // The frame: magic, version, then the length-prefixed ticket, ids and user name.
  const testkit::JoinSessionScript join;
  std::string expected_frame = hex_of("VNJP") + "01";
  for (std::string_view field : {std::string_view(join.ticket), std::string_view(join.launch_session_id),
                                 std::string_view(join.minecraft_uuid), std::string_view(join.username),
                                 std::string_view(kServerId)}) {
    expected_frame += hex_of(std::string{static_cast<char>(field.size() >> 8), static_cast<char>(field.size() & 0xff)});
    expected_frame += hex_of(field);
  }
  EXPECT_EQ(report["frame"], expected_frame);

  // The join request named the build and server; nothing secret reached the log.
  const auto joins = game_api.requests_to("/api/v1/join-sessions");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].body, R"({"build_id":")" + builder.options().build_id + R"(","manifest_sha256":")" +
                               parsed(CallOutcome{true, joins[0].body})["manifest_sha256"].get<std::string>() +
                               R"(","server_id":")" + kServerId + R"("})");
  const std::string log = log_text();
  EXPECT_EQ(log.find(join.ticket), std::string::npos);
  EXPECT_EQ(log.find(kAccessToken), std::string::npos);
  EXPECT_NE(log.find("[launch] running"), std::string::npos);
}

TEST_F(GameLaunchFlow, CrashAfterAdmissionKeepsARedactedReportThatIsSentOnlyWithConsent) {
  sign_in();
  const fs::path lines = dir / "lines.bin";
  {
    std::ofstream out(lines, std::ios::binary);
    out << "plain words before the crash\n";
    out << std::string(4096, 'w') << "\n";
    out << std::string(4097, 'w') << "\n";
    out << "bad bytes \xff\xfe here\n";
    out << "line with " << kRefreshToken << " inside\n";
  }
  script({{"print_ticket", "true"}, {"print_file", lines.string()}, {"exit_after", "3"}});

  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  EXPECT_EQ(snapshots(launcher->shell).back()["message"],
            "Игра неожиданно завершилась. Просмотрите диагностику; отправка требует вашего согласия.");

  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok) << preview->json_text;
  Json crash = parsed(*preview);
  ASSERT_TRUE(crash.is_object()) << preview->json_text;
  EXPECT_EQ(crash["exitCode"], 3);
  EXPECT_EQ(crash["buildId"], builder.options().build_id);
  const std::string text = crash["report"].get<std::string>();
  EXPECT_NE(text.find("JVM output (filtered, bounded tail):"), std::string::npos);
  EXPECT_NE(text.find("[stdout] plain words before the crash"), std::string::npos);
  EXPECT_NE(text.find("[stdout] [OVERSIZED LINE OMITTED]"), std::string::npos);
  EXPECT_NE(text.find("[stderr] [REDACTED]"), std::string::npos);
  EXPECT_NE(text.find("[stdout] bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here"), std::string::npos);
  EXPECT_EQ(text.find(testkit::JoinSessionScript{}.ticket), std::string::npos);
  EXPECT_EQ(text.find(kRefreshToken), std::string::npos);
  EXPECT_NE(text.find("\"os\": \"linux\""), std::string::npos);

  const std::string id = crash["id"].get<std::string>();
  auto refused = launcher->call("send_crash_report", R"({"request": {"reportId": ")" + id + R"(", "consent": false}})");
  EXPECT_EQ(refusal_code(refused), "CONSENT_REQUIRED");
  EXPECT_TRUE(game_api.requests_to("/api/v1/crash-reports").empty());

  auto sent = launcher->call("send_crash_report", R"({"request": {"reportId": ")" + id + R"(", "consent": true}})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  const auto uploads = game_api.requests_to("/api/v1/crash-reports");
  ASSERT_EQ(uploads.size(), 1u);
  Json body = parsed(CallOutcome{true, uploads[0].body});
  EXPECT_EQ(body["report_id"], id);
  EXPECT_EQ(body["consent"], true);
  EXPECT_EQ(body["exit_code"], 3);
  EXPECT_EQ(body["build_id"], builder.options().build_id);
  EXPECT_EQ(body["report"], text);
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer " + std::string(kAccessToken));

  auto again = launcher->call("send_crash_report", R"({"request": {"reportId": ")" + id + R"(", "consent": true}})");
  EXPECT_EQ(refusal_code(again), "CRASH_REPORT_UNAVAILABLE");
  auto gone = launcher->call("crash_preview");
  ASSERT_TRUE(gone && gone->ok);
  EXPECT_EQ(gone->json_text, "null");
}

// The launcher's own locale, as a fresh system leaves it: the game still writes UTF-8, so its
// Cyrillic text reaches the report and the upload as the game wrote it.
struct LauncherLocaleCase {
  std::string name;
  std::optional<std::string> lang;
  std::optional<std::string> lc_all;
};
void PrintTo(const LauncherLocaleCase& row, std::ostream* out) { *out << row.name; }

class LauncherLocale : public GameLaunchFlow, public ::testing::WithParamInterface<LauncherLocaleCase> {
 protected:
  LauncherLocale()
      : GameLaunchFlow([](const fs::path&) {
          return testkit::EnvironmentValues{
              {"LANG", GetParam().lang}, {"LC_ALL", GetParam().lc_all}, {"LC_CTYPE", std::nullopt}};
        }) {}
};

TEST_P(LauncherLocale, TheGamesCyrillicOutputIsKeptAsWritten) {
  const LauncherLocaleCase& row = GetParam();
  sign_in();
  const std::string words = "\xD0\xB4\xD0\xB5\xD0\xBC\xD0\xBE-\xD1\x81\xD0\xB1\xD0\xBE\xD0\xB9";  // "демо-сбой"
  const fs::path text = dir / "words.txt";
  testkit::write_text_file(text, words + " \xD0\xBF\xD0\xBE \xD0\xBA\xD0\xBD\xD0\xBE\xD0\xBF\xD0\xBA\xD0\xB5");
  script({{"print_err_text", text.string()}, {"exit_after", "3"}});

  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  std::map<std::string, std::string> environment;
  testkit::read_fake_game_report(report_path(), nullptr, &environment, nullptr);
  EXPECT_EQ(environment["LANG"], row.lang.value_or("C.UTF-8"));
  EXPECT_EQ(environment.count("LC_ALL"), 0u);

  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok) << preview->json_text;
  Json crash = parsed(*preview);
  const std::string report = crash["report"].get<std::string>();
  const std::string expected_line = "[stderr] " + words + " \xD0\xBF\xD0\xBE \xD0\xBA\xD0\xBD\xD0\xBE\xD0\xBF\xD0\xBA\xD0\xB5";
  EXPECT_NE(report.find(expected_line), std::string::npos) << report;

  const std::string id = crash["id"].get<std::string>();
  auto sent = launcher->call("send_crash_report", R"({"request": {"reportId": ")" + id + R"(", "consent": true}})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  const auto uploads = game_api.requests_to("/api/v1/crash-reports");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(parsed(CallOutcome{true, uploads[0].body})["report"].get<std::string>().find(expected_line),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, LauncherLocale,
                         ::testing::Values(LauncherLocaleCase{"NoLocaleAtAll", std::nullopt, std::nullopt},
                                           LauncherLocaleCase{"PosixOverEverything", std::nullopt, "POSIX"},
                                           LauncherLocaleCase{"APlayersUtf8Locale", "C.UTF-8", std::nullopt}),
                         [](const ::testing::TestParamInfo<LauncherLocaleCase>& row) { return row.param.name; });

struct AdmissionCase {
  std::string name;
  testkit::FakeGameScript script;
  std::chrono::milliseconds join_deadline;
  Json exit_code;               // in the crash report
  // The error that ended the admission, when its log line is readable (the log redacts every
  // line that names the join pipe, so those codes are not looked for).
  std::string logged_code;
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const AdmissionCase& row, std::ostream* out) { *out << row.name; }

class GameAdmissionFailure : public GameLaunchFlow, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(GameAdmissionFailure, EndsAsACrashWithItsExitCode) {
  const AdmissionCase& row = GetParam();
  start_launcher(row.join_deadline);
  sign_in();
  script(row.script);
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  EXPECT_FALSE(running_pid());
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(parsed(*preview)["exitCode"], row.exit_code);
  if (!row.logged_code.empty()) {
    EXPECT_NE(log_text().find(row.logged_code), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GameAdmissionFailure,
    ::testing::Values(
        AdmissionCase{"ExitZeroBeforeAcknowledging", {{"exit_before", "0"}}, 60s, Json(0), "JVM_EXITED_EARLY"},
        AdmissionCase{"ExitCodeBeforeAcknowledging", {{"exit_before", "7"}}, 60s, Json(7), "JVM_EXITED_EARLY"},
        AdmissionCase{"WrongAcknowledgementByte", {{"answer", "wrong"}, {"run", "true"}}, 60s, Json(nullptr), ""},
        AdmissionCase{"NeverConnects", {{"connect", "false"}}, 4s, Json(nullptr), ""},
        AdmissionCase{"ReadsButNeverAnswers", {{"answer", "none"}}, 6s, Json(nullptr), ""}),
    [](const ::testing::TestParamInfo<AdmissionCase>& row) { return row.param.name; });

TEST_F(GameLaunchFlow, StopGameEndsARunningGameAndASecondStopFindsNone) {
  sign_in();
  script({{"run", "true"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_TRUE(eventually([&] { return running_pid().has_value(); }));
  const std::uint32_t pid = *running_pid();
  EXPECT_FALSE(process_gone(pid));

  auto busy = launch();
  EXPECT_EQ(refusal_code(busy), "LAUNCH_ALREADY_ACTIVE");

  auto stopped = launcher->call("stop_game");
  ASSERT_TRUE(stopped && stopped->ok) << stopped->json_text;
  ASSERT_EQ(final_state(), "exited");
  EXPECT_EQ(snapshots(launcher->shell).back()["message"], "Minecraft остановлен по вашему запросу.");
  EXPECT_TRUE(process_gone(pid));
  auto none = launcher->call("stop_game");
  EXPECT_EQ(refusal_code(none), "NO_GAME_PROCESS");
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(preview->json_text, "null");
}

struct GameChildCase {
  std::string name;
  testkit::FakeGameScript script;
  bool stop;  // ended by stop_game, else by the game itself
  std::string message;
};
void PrintTo(const GameChildCase& row, std::ostream* out) { *out << row.name; }

class GameChildren : public GameLaunchFlow, public ::testing::WithParamInterface<GameChildCase> {};

// The game's own process (a "sleep" sharing its output streams) ends with the session, however
// the session ends.
TEST_P(GameChildren, WhatTheGameStartedEndsWithTheSession) {
  const GameChildCase& row = GetParam();
  sign_in();
  testkit::FakeGameScript settings = row.script;
  settings["spawn_child"] = "true";
  script(settings);
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  std::uint32_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    auto report = testkit::read_fake_game_report(report_path());
    if (!report.contains("child_pid")) return false;
    grandchild = static_cast<std::uint32_t>(std::stoul(report["child_pid"]));
    return true;
  }));
  if (row.stop) {
    ASSERT_TRUE(eventually([&] { return running_pid().has_value(); }));
    EXPECT_FALSE(process_gone(grandchild));
    auto stopped = launcher->call("stop_game");
    ASSERT_TRUE(stopped && stopped->ok) << stopped->json_text;
  }
  ASSERT_EQ(final_state(), "exited");
  EXPECT_EQ(snapshots(launcher->shell).back()["message"], row.message);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 20s)) << "the game's own process outlived it";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GameChildren,
    ::testing::Values(GameChildCase{"StoppedByThePage", {{"run", "true"}}, true, "Minecraft остановлен по вашему запросу."},
                      GameChildCase{"TheGameEndsItself", {{"exit_after", "0"}}, false, "Minecraft завершён."}),
    [](const ::testing::TestParamInfo<GameChildCase>& row) { return row.param.name; });

// The restart a running launcher performs (restart_executable, as after an update) while a game
// runs and has started a process of its own: the launcher runs in a process of its own, whose
// restart is the real exec; the restart ends the game's group first, so neither the JVM nor
// what it started outlives the old image.
TEST_F(GameLaunchFlow, TheRestartEndsWhatTheRunningGameStarted) {
  const fs::path executable = dir / "install" / "varnolet";
  const fs::path restarted = dir / "restarted";
  // The next image says it runs and then holds the process (and the old image's unreaped
  // children) until the test ends it.
  fs::create_directories(executable.parent_path());
  testkit::write_text_file(executable, "#!/bin/sh\necho new > '" + restarted.string() + "'\nexec sleep 60\n");
  fs::permissions(executable, fs::perms::owner_all);
  sign_in();
  script({{"run", "true"}, {"spawn_child", "true"}});
  launcher.reset();  // the process sets up its own over the same folder

  auto child = start_launcher_process(
      Json::array({launch_command(), Json{{"step", "await_state"}, {"state", "running"}}, Json{{"step", "await_word"}},
                   Json{{"step", "restart"}}}),
      executable);
  ASSERT_TRUE(child->started());
  std::string said;
  const std::optional<std::string> running = line_from(*child, "state running ", said);
  ASSERT_TRUE(running) << "the game never ran:\n" << said;
  const std::uint32_t jvm = running_pid_in(*running);
  ASSERT_NE(jvm, 0u) << *running;
  std::uint32_t helper = 0;
  ASSERT_TRUE(eventually([&] {
    auto game = testkit::read_fake_game_report(report_path());
    if (!game.contains("child_pid")) return false;
    helper = static_cast<std::uint32_t>(std::stoul(game["child_pid"]));
    return true;
  })) << "the game started nothing";
  ASSERT_TRUE(line_from(*child, "awaiting a word", said)) << said;
  EXPECT_FALSE(process_gone(jvm));
  EXPECT_FALSE(process_gone(helper));

  ASSERT_TRUE(child->send_line("restart"));
  const bool replaced = eventually([&] { return fs::exists(restarted) || child->output_ended(); });
  if (!replaced || !fs::exists(restarted)) {
    (void)line_from(*child, "<everything>", said);
    FAIL() << "the launcher did not restart:\n" << said;
  }
  EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(child->pid()))) << "the restart keeps the process";
  EXPECT_TRUE(eventually([&] { return process_gone(jvm); }, 20s)) << "the JVM outlived the restart";
  EXPECT_TRUE(eventually([&] { return process_gone(helper); }, 20s)) << "what the game started outlived the restart";
  child->kill_now();  // the next image
  for (const std::uint32_t pid : {helper, jvm}) {
    if (!process_gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

TEST_F(GameLaunchFlow, AGameKilledByASignalAfterAdmissionCrashesWithoutExitCode) {
  sign_in();
  script({{"die_by_signal", "true"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  EXPECT_TRUE(running_pid());
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(parsed(*preview)["exitCode"], nullptr);
  EXPECT_NE(parsed(*preview)["report"].get<std::string>().find("\"exit_code\": null"), std::string::npos);
}

TEST_F(GameLaunchFlow, AFloodOfOutputKeepsOnlyTheBoundedTail) {
  sign_in();
  script({{"flood_seconds", "2"}, {"exit_after", "5"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  const std::string report = parsed(*preview)["report"].get<std::string>();
  EXPECT_EQ(parsed(*preview)["exitCode"], 5);
  EXPECT_NE(report.find("tail):\n[EARLIER OUTPUT OMITTED]\n[stdout] flood line"), std::string::npos);
  EXPECT_LE(report.size(), 49152u + 2048u) << "the tail stays within its cap";
}

TEST_F(GameLaunchFlow, StopBeforeAdmissionCancelsWithoutACrashReport) {
  sign_in();
  script({{"connect", "false"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_TRUE(fs::exists(report_path()) || eventually([&] { return fs::exists(report_path()); }));
  auto stopped = launcher->call("stop_game");
  ASSERT_TRUE(stopped && stopped->ok) << stopped->json_text;
  // Either branch may see the stop first, the stop signal or the transport the cancel flag:
  // both end as cancelled.
  EXPECT_EQ(final_state(), "cancelled");
  EXPECT_EQ(snapshots(launcher->shell).back()["code"], "OPERATION_CANCELLED");
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(preview->json_text, "null");
}

// The page's cancel while the game is starting (its JVM runs, the join-proof mod has not
// answered): the launch ends cancelled, not as a mod that never connected.
TEST_F(GameLaunchFlow, ACancelWhileTheGameJoinsEndsCancelled) {
  sign_in();
  script({{"connect", "false"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_TRUE(fs::exists(report_path()) || eventually([&] { return fs::exists(report_path()); }));
  EXPECT_EQ(snapshots(launcher->shell).back()["state"], "starting");
  auto cancelled = launcher->call("cancel_operation");
  ASSERT_TRUE(cancelled && cancelled->ok) << cancelled->json_text;
  EXPECT_EQ(final_state(), "cancelled");
  const Json last = snapshots(launcher->shell).back();
  EXPECT_EQ(last["code"], "OPERATION_CANCELLED");
  EXPECT_EQ(last["message"], "Операция остановлена.");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  EXPECT_FALSE(running_pid());
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(preview->json_text, "null");
}

TEST_F(GameLaunchFlow, AForeignPeerThatConnectsFirstIsCutOffAndTheJvmStillJoins) {
  sign_in();
  script({{"connect_delay_ms", "1500"}, {"exit_after", "0"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  std::map<std::string, std::string> environment;
  ASSERT_TRUE(eventually([&] {
    environment.clear();
    testkit::read_fake_game_report(report_path(), nullptr, &environment);
    return environment.count("VARN_JOIN_PIPE") > 0;
  }));
  const std::string path = environment["VARN_JOIN_PIPE"];
  const int foreign = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(foreign, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(foreign, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The launcher cuts this connection off without sending a byte of the frame.
  timeval limit{10, 0};
  ::setsockopt(foreign, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  EXPECT_EQ(::recv(foreign, &byte, 1, 0), 0);
  ::close(foreign);
  EXPECT_EQ(final_state(), "exited");
  EXPECT_TRUE(running_pid());
}

TEST_F(GameLaunchFlow, ASessionAboutToExpireIsRenewedBeforeTheJoinRequest) {
  constexpr std::string_view kRenewed = "access-token-renewed-0123456789ab";
  api.route("POST", "/api/v1/auth/refresh", [kRenewed](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(R"({"user":{"id":"id-steve","username":"steve","minecraft_uuid":"m","rank":"player",)") +
                             R"("balance":0,"email_verified":true,"account_type":"project"},"access_token":")" +
                             std::string(kRenewed) + R"(","refresh_token":"refresh-2","expires_in":3600,)" +
                             R"("session_id":"session-of-steve","device_id":"device-1"})",
                         "application/json");
  });
  testkit::FakeGameApi renewed_api(api, std::string(kRenewed));
  testkit::JoinSessionScript join = game_api.join_session();
  renewed_api.set_join_session(join);
  sign_in(20);  // within the 30-second renewal margin
  script({{"exit_after", "0"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  EXPECT_EQ(final_state(), "exited");
  ASSERT_EQ(renewed_api.requests_to("/api/v1/auth/refresh").size(), 1u);
  const auto joins = renewed_api.requests_to("/api/v1/join-sessions");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].header("authorization"), "Bearer " + std::string(kRenewed));
}

TEST_F(GameLaunchFlow, ACancelDuringTheProbeStopsTheLaunchAfterTheJoinRequest) {
  // A pinned Java whose version probe takes its time.
  const std::string slow = "#!/bin/sh\n[ \"$1\" = -version ] && sleep 2\n" + testkit::java_wrapper_script().substr(10);
  builder.set_content("java/bin/java", std::vector<std::uint8_t>(slow.begin(), slow.end()));
  api.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
            testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
  place_build();
  start_launcher();
  sign_in();
  script({{"exit_after", "0"}});
  auto reply = std::make_shared<testkit::RecordingReply>();
  auto outcome = reply->outcome();
  ASSERT_TRUE(dispatch_command(*launcher->app, CommandCall{"launch_game",
                                                           SecretString(std::string(R"({"request": {"serverId": ")") +
                                                                        kServerId +
                                                                        R"(", "memoryMb": 1024, "width": 1280, "height": 720, "fullscreen": false}})"),
                                                           testkit::main_window(), reply}));
  ASSERT_TRUE(eventually([&] {
    auto states = states_of(snapshots(launcher->shell));
    return !states.empty() && states.back() == "preparing";
  }));
  auto cancelled = launcher->call("cancel_operation");
  ASSERT_TRUE(cancelled && cancelled->ok);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  const CallOutcome ended = outcome.get();
  EXPECT_EQ(refusal_code(ended), "OPERATION_CANCELLED");
  EXPECT_EQ(parsed(ended)["recoverable"], true);
  // The probe, the session read and the join request ran to their end; no JVM was started.
  EXPECT_EQ(game_api.requests_to("/api/v1/join-sessions").size(), 1u);
  EXPECT_FALSE(fs::exists(report_path()));
  EXPECT_EQ(snapshots(launcher->shell).back()["state"], "cancelled");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
}

TEST_F(GameLaunchFlow, RefusedLaunchesEndFailedWithTheFlagFree) {
  auto unsigned_in = launch();
  EXPECT_EQ(refusal_code(unsigned_in), "AUTH_REQUIRED");
  EXPECT_EQ(snapshots(launcher->shell).back()["state"], "failed");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  EXPECT_TRUE(game_api.requests_to("/api/v1/join-sessions").empty());

  sign_in();
  auto too_small = launcher->call("launch_game", std::string(R"({"request": {"serverId": ")") + kServerId +
                                                     R"(", "memoryMb": 1023, "width": 1280, "height": 720, "fullscreen": false}})");
  EXPECT_EQ(refusal_code(too_small), "LAUNCH_SETTINGS_INVALID");
  auto extra_key = launch(R"(, "sixth": 1)");
  ASSERT_TRUE(extra_key);
  EXPECT_FALSE(extra_key->ok);
  EXPECT_EQ(refusal_code(extra_key), "");  // the shell's own argument refusal

  // A credential for another host is refused before any JVM starts.
  testkit::JoinSessionScript other = game_api.join_session();
  other.host = "127.0.0.2";
  game_api.set_join_session(other);
  script({{"exit_after", "0"}});
  auto mismatched = launch();
  EXPECT_EQ(refusal_code(mismatched), "JOIN_SESSION_INVALID");
  EXPECT_FALSE(fs::exists(report_path()));

  // One too far ahead is refused too; the log has the error's line and the state's, no other.
  other.host = "127.0.0.1";
  other.expires_in_seconds = 600;
  game_api.set_join_session(other);
  const std::size_t logged = log_text().size();
  auto far_ahead = launch();
  EXPECT_EQ(refusal_code(far_ahead), "JOIN_SESSION_INVALID");
  const std::string added = log_text().substr(logged);
  EXPECT_NE(added.find(" ERROR [error] JOIN_SESSION_INVALID: "), std::string::npos) << added;
  for (std::size_t at = 0; at < added.size();) {
    const std::size_t end = std::min(added.find('\n', at), added.size());
    const std::string_view line = std::string_view(added).substr(at, end - at);
    const std::string_view entry = line.substr(std::min(line.find(' '), line.size()));
    EXPECT_TRUE(entry.starts_with(" INFO [launch] ") || entry.starts_with(" ERROR [error] ")) << line;
    at = end + 1;
  }
  EXPECT_FALSE(fs::exists(report_path()));
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
}

// The update's restart would end any game, so while an installation runs no game starts: a launch
// pressed then is refused before the operation begins, and one that was already checking the
// build when the installation began is refused at its last step before the JVM. Once the
// installation has failed (no restart), the game launches again.
TEST_F(GameLaunchFlow, ALaunchWhileAnUpdateInstallsIsRefusedAndStartsNothing) {
  const std::string package_path = "/launcher/varnolet-0.1.2";
  testkit::FakeReleaseEndpoint releases(api);
  releases.set_release("stable", testkit::signed_update_release(
                                     key, testkit::update_record(api.origin() + package_path, "next release")));
  // The package is held until the test lets it fail, so the installation is in progress meanwhile.
  std::promise<void> let_fail;
  std::shared_future<void> gate = let_fail.get_future().share();
  api.route("GET", package_path, [gate](const httplib::Request&, httplib::Response& response) {
    (void)gate.wait_for(120s);
    response.status = 503;
  });
  adjust_policy = [this](Json& policy) {
    Json updated = testkit::update_policy(policy, key, api.origin());
    for (const Json& source : policy["approved_sources"]) updated["approved_sources"].push_back(source);
    policy = std::move(updated);
  };
  start_launcher();
  sign_in();
  script({{"exit_after", "0"}});

  // A launch already past its checks of the build waits there while the installation begins.
  std::promise<void> at_last_step;
  std::promise<void> go_on;
  std::shared_future<void> resume = go_on.get_future().share();
  step_hook = [&at_last_step, resume](std::string_view step) {
    if (step != "second_scan") return;
    at_last_step.set_value();
    (void)resume.wait_for(60s);
  };
  auto early_launch = launch_in_background();
  ASSERT_EQ(at_last_step.get_future().wait_for(60s), std::future_status::ready);

  auto reply = std::make_shared<testkit::RecordingReply>();
  auto installing = reply->outcome();
  dispatch_command(*launcher->app, CommandCall{"install_update", SecretString(std::string(R"({"channel":"stable"})")),
                                               testkit::main_window(), reply});
  ASSERT_TRUE(eventually([&] { return launcher->app->state()->update_in_progress.load(); }));
  go_on.set_value();
  ASSERT_EQ(early_launch.wait_for(60s), std::future_status::ready);
  step_hook = nullptr;
  const CallOutcome early = early_launch.get();
  EXPECT_EQ(refusal_code(early), "UPDATE_INSTALLING") << early.json_text;
  EXPECT_EQ(snapshots(launcher->shell).back()["state"], "failed");
  EXPECT_EQ(snapshots(launcher->shell).back()["code"], "UPDATE_INSTALLING");

  // Pressed while the installation runs: refused at once, and the launch bar's state stays.
  const std::size_t published = snapshots(launcher->shell).size();
  auto pressed = launch();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(refusal_code(pressed), "UPDATE_INSTALLING") << pressed->json_text;
  EXPECT_EQ(parsed(*pressed)["message"], "Лаунчер устанавливает обновление. Запустите игру, когда оно закончится.");
  EXPECT_EQ(parsed(*pressed)["recoverable"], true);
  EXPECT_EQ(snapshots(launcher->shell).size(), published);
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  EXPECT_FALSE(fs::exists(report_path())) << "no JVM was started";
  EXPECT_FALSE(running_pid());
  EXPECT_EQ(game_api.requests_to("/api/v1/join-sessions").size(), 1u) << "the early launch's alone";

  // The installation fails without a restart; the next launch starts the game.
  let_fail.set_value();
  ASSERT_EQ(installing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(refusal_code(installing.get()), "UPDATE_DOWNLOAD_FAILED");
  EXPECT_FALSE(launcher->app->state()->update_in_progress.load());
  auto again = launch();
  ASSERT_TRUE(again && again->ok) << again->json_text;
  EXPECT_EQ(final_state(), "exited");
  EXPECT_TRUE(fs::exists(report_path()));
}

// The machine's JVM behind a wrapper: what the launch's own probe sees is a working Java.
std::string wrapper_around_java(std::string_view before_exec) {
  return "#!/bin/sh\n" + std::string(before_exec) + testkit::java_wrapper_script().substr(10);
}

struct StartFailureCase {
  std::string name;
  std::string before_exec;  // shell lines run by the pinned Java before it starts the JVM
  std::string refusal;      // the launch's own refusal; empty when it resolves
  std::string final_state;
  Json exit_code;  // in the crash report, when there is one
};
void PrintTo(const StartFailureCase& row, std::ostream* out) { *out << row.name; }

class JvmStartFailure : public GameLaunchFlow, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(JvmStartFailure, EndsAsItsRowSaysAndLeavesNothingBehind) {
  const StartFailureCase& row = GetParam();
  const fs::path marker = dir / "break-java";
  std::ofstream(marker) << "1";
  std::string before = row.before_exec;
  for (auto at = before.find("@MARKER@"); at != std::string::npos; at = before.find("@MARKER@")) {
    before.replace(at, 8, marker.string());
  }
  use_java_wrapper(wrapper_around_java(before));
  sign_in();
  script({{"exit_after", "0"}});

  auto launched = launch();
  ASSERT_TRUE(launched);
  if (row.refusal.empty()) {
    ASSERT_TRUE(launched->ok) << launched->json_text;
  } else {
    EXPECT_EQ(refusal_code(launched), row.refusal) << launched->json_text;
    EXPECT_EQ(parsed(*launched)["recoverable"], false);
  }
  ASSERT_EQ(final_state(), row.final_state);
  const Json last = snapshots(launcher->shell).back();
  if (!row.refusal.empty()) {
    EXPECT_EQ(last["code"], row.refusal);
    EXPECT_EQ(last["message"], "Linux не смог запустить проверенный Java runtime.");
  }
  EXPECT_FALSE(running_pid());
  EXPECT_EQ(last["processId"], nullptr);
  EXPECT_FALSE(fs::exists(report_path())) << "no game ran";
  // The join request went out, the socket and its folder are gone, no session holds the stop slot.
  EXPECT_EQ(game_api.requests_to("/api/v1/join-sessions").size(), 1u);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime_folder()); }, 10s));
  EXPECT_EQ(refusal_code(launcher->call("stop_game")), "NO_GAME_PROCESS");
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  if (row.exit_code.is_null() && row.final_state != "crashed") {
    EXPECT_EQ(preview->json_text, "null");
  } else {
    EXPECT_EQ(parsed(*preview)["exitCode"], row.exit_code);
  }

  // The next launch may start at once and runs the game.
  fs::remove(marker);
  fs::permissions(instance() / "java/bin/java", fs::perms::owner_all);
  auto again = launch();
  ASSERT_TRUE(again && again->ok) << again->json_text;
  EXPECT_EQ(final_state(), "exited");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JvmStartFailure,
    ::testing::Values(
        // The probe runs it fine and then takes its execute bit away: the JVM's own start fails.
        StartFailureCase{"ExecFails", "if [ \"$1\" = -version ] && [ -e '@MARKER@' ]; then chmod a-x \"$0\"; fi\n",
                         "JVM_START_FAILED", "failed", Json(nullptr)},
        // It starts and exits at once, before it ever connects to the join socket.
        StartFailureCase{"ExitsAtOnce", "if [ \"$1\" != -version ] && [ -e '@MARKER@' ]; then exit 3; fi\n", "",
                         "crashed", Json(3)}),
    [](const ::testing::TestParamInfo<StartFailureCase>& row) { return row.param.name; });

struct CancelPointCase {
  std::string name;
  std::string cancelled_at;  // the state whose publication the cancel follows at once
  std::size_t join_requests;
};
void PrintTo(const CancelPointCase& row, std::ostream* out) { *out << row.name; }

class CancelPoint : public GameLaunchFlow, public ::testing::WithParamInterface<CancelPointCase> {};

TEST_P(CancelPoint, StopsTheLaunchThereAsCancelled) {
  const CancelPointCase& row = GetParam();
  sign_in();
  script({{"exit_after", "0"}});
  // The page's cancel, sent the moment the state is published (the command answers inline).
  std::atomic<int> cancels{0};
  launcher->shell.set_emit_hook([&, target = row.cancelled_at](const testkit::EmittedEvent& event) {
    if (event.name != kStateEvent) return;
    auto payload = parse_json_strict(event.payload);
    if (!payload || !payload->is_object() || (*payload)["state"] != target) return;
    auto reply = std::make_shared<testkit::RecordingReply>();
    dispatch_command(*launcher->app, CommandCall{"cancel_operation", SecretString(std::string_view("{}")),
                                                 testkit::main_window(), reply});
    ++cancels;
  });
  auto outcome = launch_in_background();
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  launcher->shell.set_emit_hook(nullptr);
  const CallOutcome ended = outcome.get();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(refusal_code(ended), "OPERATION_CANCELLED") << ended.json_text;
  EXPECT_EQ(parsed(ended)["message"], "Операция остановлена.");
  EXPECT_EQ(parsed(ended)["recoverable"], true);
  const Json last = snapshots(launcher->shell).back();
  EXPECT_EQ(last["state"], "cancelled");
  EXPECT_EQ(last["code"], "OPERATION_CANCELLED");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  EXPECT_EQ(game_api.requests_to("/api/v1/join-sessions").size(), row.join_requests);
  EXPECT_FALSE(fs::exists(report_path())) << "no JVM was started";
  EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime_folder()); }, 10s));
  EXPECT_FALSE(running_pid());

  auto again = launch();
  ASSERT_TRUE(again && again->ok) << again->json_text;
  EXPECT_EQ(final_state(), "exited");
}

INSTANTIATE_TEST_SUITE_P(Rows, CancelPoint,
                         ::testing::Values(CancelPointCase{"AfterPreparing", "preparing", 0},
                                           CancelPointCase{"AfterStarting", "starting", 1}),
                         [](const ::testing::TestParamInfo<CancelPointCase>& row) { return row.param.name; });

TEST_F(GameLaunchFlow, CancelAfterAdmissionLeavesTheGameRunningAndItsEndReadsAsRequested) {
  sign_in();
  script({{"run", "true"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_TRUE(eventually([&] { return running_pid().has_value(); }));
  const std::uint32_t pid = *running_pid();

  auto cancelled = launcher->call("cancel_operation");
  ASSERT_TRUE(cancelled && cancelled->ok);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(process_gone(pid)) << "the cancel stopped the game";
  EXPECT_EQ(snapshots(launcher->shell).back()["state"], "running");
  EXPECT_TRUE(launcher->app->state()->ops.operation_active.load());

  // It ends for a reason of its own, by a signal that would otherwise read as a crash.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_EQ(final_state(), "exited");
  const Json last = snapshots(launcher->shell).back();
  EXPECT_EQ(last["message"], "Minecraft остановлен по вашему запросу.");
  EXPECT_EQ(last["code"], nullptr);
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  EXPECT_EQ(preview->json_text, "null");
}

TEST_F(GameLaunchFlow, TwoCrashUploadsAtOnceSendOneAndRefuseTheOther) {
  sign_in();
  script({{"exit_after", "3"}});
  auto launched = launch();
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  ASSERT_EQ(final_state(), "crashed");
  auto preview = launcher->call("crash_preview");
  ASSERT_TRUE(preview && preview->ok);
  const std::string id = parsed(*preview)["id"].get<std::string>();
  const std::string send = R"({"request": {"reportId": ")" + id + R"(", "consent": true}})";

  // The first upload is held in the server while the second is tried.
  game_api.hold_crash_uploads();
  auto reply = std::make_shared<testkit::RecordingReply>();
  auto first = reply->outcome();
  dispatch_command(*launcher->app, CommandCall{"send_crash_report", SecretString(std::string_view(send)),
                                               testkit::main_window(), reply});
  ASSERT_TRUE(game_api.wait_for_crash_uploads(1, 30s));
  auto second = launcher->call("send_crash_report", send);
  EXPECT_EQ(refusal_code(second), "CRASH_UPLOAD_ACTIVE");
  EXPECT_EQ(parsed(*second)["message"], "Отчёт уже отправляется.");
  // While the upload is under way the report is still there to see.
  auto during = launcher->call("crash_preview");
  ASSERT_TRUE(during && during->ok);
  EXPECT_EQ(parsed(*during)["id"], id);

  game_api.release_crash_uploads();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  const CallOutcome sent = first.get();
  EXPECT_TRUE(sent.ok) << sent.json_text;
  EXPECT_EQ(game_api.requests_to("/api/v1/crash-reports").size(), 1u);
  EXPECT_EQ(refusal_code(launcher->call("send_crash_report", send)), "CRASH_REPORT_UNAVAILABLE");
  auto gone = launcher->call("crash_preview");
  ASSERT_TRUE(gone && gone->ok);
  EXPECT_EQ(gone->json_text, "null");
  EXPECT_EQ(game_api.requests_to("/api/v1/crash-reports").size(), 1u);
}

TEST_F(GameLaunchFlow, TheJvmDiesWithTheLauncherProcess) {
  // The launcher runs in a process of its own, so the test can kill it outright.
  sign_in();
  script({{"run", "true"}});
  launcher.reset();
  auto child = start_launcher_process(Json::array({launch_command(), Json{{"step", "hold"}}}));
  ASSERT_TRUE(child->started());
  std::string said;
  const std::optional<std::string> running = line_from(*child, "state running ", said);
  ASSERT_TRUE(running) << "the launcher process did not start the game:\n" << said;
  const std::uint32_t jvm = running_pid_in(*running);
  ASSERT_NE(jvm, 0u) << *running;
  EXPECT_FALSE(process_gone(jvm));
  child->kill_now();
  EXPECT_TRUE(eventually([&] { return process_gone(jvm); }, 20s));
  if (!process_gone(jvm)) ::kill(static_cast<pid_t>(jvm), SIGKILL);
}

TEST_F(GameLaunchFlow, ASessionFreshAtTheStartButExpiringByTheJoinRequestIsRenewedThere) {
  constexpr std::string_view kRenewed = "access-token-renewed-0123456789ab";
  api.route("POST", "/api/v1/auth/refresh", [kRenewed](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(R"({"user":{"id":"id-steve","username":"steve","minecraft_uuid":"m","rank":"player",)") +
                             R"("balance":0,"email_verified":true,"account_type":"project"},"access_token":")" +
                             std::string(kRenewed) + R"(","refresh_token":"refresh-2","expires_in":3600,)" +
                             R"("session_id":"session-of-steve","device_id":"device-1"})",
                         "application/json");
  });
  testkit::FakeGameApi renewed_api(api, std::string(kRenewed));
  renewed_api.set_join_session(game_api.join_session());
  sign_in(3600);  // an hour left: the check at the start renews nothing
  script({{"exit_after", "0"}});
  // Once the Java probe is done, the session store's clock is 20 seconds short of the expiry.
  std::size_t refreshes_before_the_session_read = 99;
  step_hook = [&](std::string_view step) {
    if (step != "java_probe") return;
    refreshes_before_the_session_read = renewed_api.requests_to("/api/v1/auth/refresh").size();
    clock_ahead_seconds = 3600 - 20;
  };
  auto launched = launch();
  step_hook = nullptr;
  ASSERT_TRUE(launched && launched->ok) << launched->json_text;
  final_state();
  EXPECT_EQ(refreshes_before_the_session_read, 0u) << "renewed before the session read";
  ASSERT_EQ(renewed_api.requests_to("/api/v1/auth/refresh").size(), 1u);
  const auto joins = renewed_api.requests_to("/api/v1/join-sessions");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].header("authorization"), "Bearer " + std::string(kRenewed));
}

TEST_F(GameLaunchFlow, ALogoutAfterTheStartGivesAuthRequiredAtTheSessionRead) {
  api.route("POST", "/api/v1/auth/logout", testkit::FakeHttpsServer::respond(204, ""));
  sign_in();
  script({{"exit_after", "0"}});
  // The player signs out while the Java probe's result is handled; the launch waits for it.
  step_hook = [&](std::string_view step) {
    if (step != "java_probe") return;
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    dispatch_command(*launcher->app,
                     CommandCall{"logout", SecretString(std::string_view("{}")), testkit::main_window(), reply});
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    const CallOutcome signed_out = outcome.get();
    ASSERT_TRUE(signed_out.ok) << signed_out.json_text;
  };
  auto launched = launch();
  step_hook = nullptr;
  EXPECT_EQ(refusal_code(launched), "AUTH_REQUIRED") << (launched ? launched->json_text : "");
  const Json last = snapshots(launcher->shell).back();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_EQ(last["code"], "AUTH_REQUIRED");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  EXPECT_TRUE(game_api.requests_to("/api/v1/join-sessions").empty());
  EXPECT_FALSE(fs::exists(report_path())) << "no JVM was started";
}

// A throw at one step of the launch or of the session, as any unexpected fault would.
struct ThrowCase {
  std::string name;
  std::string step;
  bool in_monitor;  // the launch itself resolved, the session monitor threw
};
void PrintTo(const ThrowCase& row, std::ostream* out) { *out << row.name; }

class ThrowAtStep : public GameLaunchFlow, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowAtStep, FailsTheOperationAndTheNextLaunchStarts) {
  const ThrowCase& row = GetParam();
  sign_in();
  script({{"run", "true"}});
  std::atomic<int> thrown{0};
  step_hook = [&](std::string_view step) {
    if (step != row.step) return;
    ++thrown;
    throw std::runtime_error("injected");
  };
  auto launched = launch();
  ASSERT_TRUE(launched);
  if (row.in_monitor) {
    ASSERT_TRUE(launched->ok) << launched->json_text;
  } else {
    EXPECT_EQ(refusal_code(launched), "INTERNAL_ERROR") << launched->json_text;
  }
  EXPECT_EQ(final_state(), "failed");
  step_hook = nullptr;
  EXPECT_EQ(thrown.load(), 1);
  const Json last = snapshots(launcher->shell).back();
  EXPECT_EQ(last["code"], "INTERNAL_ERROR");
  EXPECT_EQ(last["processId"], nullptr);
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  // Nothing of that launch is left: no stop sender, no socket, no JVM.
  EXPECT_EQ(refusal_code(launcher->call("stop_game")), "NO_GAME_PROCESS");
  EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime_folder()); }, 10s));
  if (fs::exists(report_path())) {
    std::map<std::string, std::string> environment;
    auto report = testkit::read_fake_game_report(report_path(), nullptr, &environment, nullptr);
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<std::uint32_t>(std::stoul(report["pid"]))); }, 20s));
  }

  // Neither a build preparation nor a launch is refused as busy afterwards.
  auto prepared = launcher->call("prepare_build", std::string(R"({"request": {"serverId": ")") + kServerId + R"("}})");
  ASSERT_TRUE(prepared && prepared->ok) << (prepared ? prepared->json_text : "");
  fs::remove(report_path());
  launch_until_running_then_stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, ThrowAtStep,
                         ::testing::Values(ThrowCase{"AfterTheFirstScan", "first_scan", false},
                                           ThrowCase{"AfterTheJvmStarted", "jvm_start", false},
                                           ThrowCase{"InTheSessionMonitor", "join_round_trip", true}),
                         [](const ::testing::TestParamInfo<ThrowCase>& row) { return row.param.name; });

// The runtime folder, however deep or missing, never keeps the game from joining.
struct RuntimeFolderCase {
  std::string name;
  std::optional<std::size_t> runtime_length;  // none: XDG_RUNTIME_DIR unset
  bool tmpdir_missing;
};
void PrintTo(const RuntimeFolderCase& row, std::ostream* out) { *out << row.name; }

// The row's runtime folder (a folder of that many bytes, or none) and TMPDIR.
testkit::EnvironmentValues runtime_folder_environment(const RuntimeFolderCase& row, const fs::path& scratch) {
  std::optional<std::string> runtime;
  if (row.runtime_length) {
    fs::path folder = scratch / "deep";
    while (folder.string().size() < *row.runtime_length) {
      folder /= std::string(std::min<std::size_t>(*row.runtime_length - folder.string().size() - 1, 60), 'r');
    }
    fs::create_directories(folder);
    runtime = folder.string();
  }
  testkit::EnvironmentValues values{{"XDG_RUNTIME_DIR", runtime}};
  if (row.tmpdir_missing) values.emplace_back("TMPDIR", (scratch / "missing").string());
  return values;
}

class RuntimeFolder : public GameLaunchFlow, public ::testing::WithParamInterface<RuntimeFolderCase> {
 protected:
  RuntimeFolder()
      : GameLaunchFlow([](const fs::path& folder) { return runtime_folder_environment(GetParam(), folder); }) {}
};

TEST_P(RuntimeFolder, TheGameJoinsThroughASocketPathItCanConnectTo) {
  const RuntimeFolderCase& row = GetParam();
  if (row.runtime_length) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    ASSERT_EQ(std::string_view(runtime).size(), *row.runtime_length);
  }
  sign_in();
  launch_until_running_then_stop();
  std::map<std::string, std::string> environment;
  testkit::read_fake_game_report(report_path(), nullptr, &environment, nullptr);
  const std::string socket_path = environment["VARN_JOIN_PIPE"];
  EXPECT_LE(socket_path.size(), 107u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(socket_path).parent_path())));
}

INSTANTIATE_TEST_SUITE_P(Rows, RuntimeFolder,
                         ::testing::Values(RuntimeFolderCase{"A150ByteRuntimeFolder", 150, false},
                                           RuntimeFolderCase{"NoRuntimeFolderAndAMissingTmpdir", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<RuntimeFolderCase>& row) { return row.param.name; });

TEST_F(GameLaunchFlow, TheJoinFolderOfALauncherKilledMidLaunchIsRemovedAtTheNextStart) {
  sign_in();
  script({{"connect", "false"}});  // the JVM never joins: the socket stays, waiting for it
  launcher.reset();
  auto child = start_launcher_process(Json::array({launch_command(), Json{{"step", "hold"}}}));
  ASSERT_TRUE(child->started());
  std::map<std::string, std::string> environment;
  const bool started = eventually([&] {
    environment.clear();
    testkit::read_fake_game_report(report_path(), nullptr, &environment);
    return environment.count("VARN_JOIN_PIPE") > 0;
  });
  child->kill_now();
  std::string said;
  for (const std::string& line : child->lines()) said += line + "\n";
  ASSERT_TRUE(started) << "the launcher process did not start the game:\n" << said;
  const fs::path folder = fs::path(environment["VARN_JOIN_PIPE"]).parent_path();
  ASSERT_EQ(folder.parent_path(), runtime_folder());
  ASSERT_TRUE(fs::exists(fs::symlink_status(folder))) << "the killed launcher left nothing to clean";

  start_launcher();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(log_text().find("join folder"), std::string::npos) << "the start-up line is the setup's only line";
}

TEST_F(GameLaunchFlow, DiagnosticsAnswerEightRowsInKeyOrder) {
  auto report = launcher->call("run_diagnostics");
  ASSERT_TRUE(report && report->ok) << report->json_text;
  Json rows = parsed(*report);
  std::vector<std::string> keys;
  for (auto& [name, value] : rows.items()) {
    keys.push_back(name);
    EXPECT_TRUE(value.is_string()) << name;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Approved источники", "Manifest public keys", "RAM", "Secure storage",
                                            "Версия лаунчера", "Журнал лаунчера", "Платформа", "Проверка TLS"}));
  EXPECT_EQ(rows["Версия лаунчера"], "0.1.1");
  EXPECT_EQ(rows["Платформа"], "linux / x86_64");
  EXPECT_EQ(rows["Журнал лаунчера"], (data / "logs").string());
  EXPECT_EQ(rows["Manifest public keys"], "1");
  EXPECT_TRUE(rows["RAM"].get<std::string>().ends_with(" MB"));

  auto foreign = launcher->call("run_diagnostics", "{}", testkit::window_at("main", "https://example.test/"));
  EXPECT_FALSE(foreign && foreign->ok);
}

}  // namespace
}  // namespace varn
