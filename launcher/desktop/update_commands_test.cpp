// The update commands as the page calls them: through the dispatcher, against a loopback
// release endpoint and package origin, on a copy of a small executable in a temporary install
// folder (the headless shell names it; the test binary itself is never touched).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_app.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/headless_shell.hpp"
#include "testkit/killable_child.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/update_release.hpp"
#include "updater/update_cleanup.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::CallOutcome;
using testkit::TestSigningKey;

constexpr std::string_view kNewRelease = "#!/bin/sh\necho new-release\n";
constexpr std::string_view kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() : key_(TestSigningKey::from_seed("release-key", testkit::Ed25519Seed{3})), releases_(api_) {
    fs::create_directories(install_dir_);
    fs::copy_file("/usr/bin/true", executable_);
    old_release_ = testkit::read_text_file(executable_);
    package_url_ = origin_.add_file("/launcher/next", std::string(kNewRelease));
    record_ = testkit::update_record(package_url_, kNewRelease);
    policy_ = testkit::update_policy(api_, key_, origin_.origin());
  }

  // The setup step with the headless shell naming the copy as the running executable.
  void start() {
    auto made = set_up(shell_);
    ASSERT_TRUE(made.has_value()) << made.error();
    app_ = std::move(*made);
  }
  Result<std::shared_ptr<DesktopApp>> set_up(testkit::HeadlessShell& shell) {
    shell.set_executable_path(executable_);
    SetupOptions options{dir_ / "data", write_json(policy_)};
    HttpClientOptions http;
    http.extra_ca_pem = testkit::test_certificates().ca_pem;
    http.connect_timeout = std::chrono::seconds(5);
    http.request_timeout = std::chrono::seconds(30);
    options.state.http = http;
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
    return app_setup(shell, std::move(options));
  }

  CallOutcome call(std::string name, std::string arguments, CallingWindow window = testkit::main_window()) {
    return call_on(*app_, std::move(name), std::move(arguments), std::move(window));
  }
  // Dispatched as the page does; the reply is waited for only when asked for.
  static std::future<CallOutcome> send(DesktopApp& app, std::string name, std::string arguments,
                                       CallingWindow window = testkit::main_window()) {
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    if (!dispatch_command(app, CommandCall{std::move(name), SecretString(std::move(arguments)), std::move(window), reply})) {
      std::promise<CallOutcome> unknown;
      unknown.set_value({false, "<not a command>"});
      return unknown.get_future();
    }
    return outcome;
  }
  static CallOutcome call_on(DesktopApp& app, std::string name, std::string arguments,
                             CallingWindow window = testkit::main_window()) {
    auto outcome = send(app, std::move(name), std::move(arguments), std::move(window));
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no reply>"};
    return outcome.get();
  }

  static std::string error_code(const CallOutcome& outcome) {
    if (outcome.ok) return "<ok>";
    const Json error = Json::parse(outcome.json_text);
    return error.is_object() ? error.value("code", "<none>") : "<text>";
  }

  void publish(const Json& record, const std::string& channel = "stable") {
    releases_.set_release(channel, testkit::signed_update_release(key_, record));
  }

  testkit::TempDir dir_;
  fs::path install_dir_ = dir_ / "install";
  fs::path executable_ = install_dir_ / "varnolet";
  std::string old_release_;
  testkit::FakeProjectApi api_;
  testkit::DownloadOrigin origin_;
  TestSigningKey key_;
  testkit::FakeReleaseEndpoint releases_;
  std::string package_url_;
  Json record_;
  Json policy_;
  testkit::HeadlessShell shell_;
  std::shared_ptr<DesktopApp> app_;
};

TEST_F(UpdateCommandsTest, SetupRemovesLeftoversBesideTheExecutable) {
  testkit::write_text_file(backup_executable_path(executable_), "old");
  testkit::write_text_file(staged_update_path(executable_), "staged");
  start();
  EXPECT_FALSE(fs::exists(backup_executable_path(executable_)));
  EXPECT_FALSE(fs::exists(staged_update_path(executable_)));
  EXPECT_TRUE(fs::exists(executable_));
}

TEST_F(UpdateCommandsTest, CheckAnswersTheReleaseOrNull) {
  start();
  // No release for the channel: null, not an error.
  CallOutcome none = call("check_update", R"({"channel":"stable"})");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json_text, "null");

  publish(record_);
  CallOutcome found = call("check_update", R"({"channel":"stable"})");
  EXPECT_TRUE(found.ok) << found.json_text;
  EXPECT_EQ(found.json_text, R"({"version":"0.1.2","channel":"stable","size":)" +
                                 std::to_string(kNewRelease.size()) + "}");

  Json same = record_;
  same["version"] = "0.1.1";
  publish(same);
  EXPECT_EQ(call("check_update", R"({"channel":"stable"})").json_text, "null");

  Json beta = record_;
  beta["channel"] = "beta";
  publish(beta);
  CallOutcome other = call("check_update", R"({"channel":"stable"})");
  EXPECT_EQ(error_code(other), "UPDATE_POLICY_REJECTED");
  EXPECT_NE(other.json_text.find("Обновление выпущено для другого канала."), std::string::npos);

  const auto stranger = TestSigningKey::from_seed("unknown-key", testkit::Ed25519Seed{5});
  releases_.set_release("stable", testkit::signed_update_release(stranger, record_));
  EXPECT_EQ(error_code(call("check_update", R"({"channel":"stable"})")), "UPDATE_KEY_UNKNOWN");

  const std::size_t asked = releases_.requests().size();
  for (const char* channel : {R"({"channel":"Beta"})", R"({"channel":" stable"})"}) {
    EXPECT_EQ(error_code(call("check_update", channel)), "CHANNEL_INVALID");
  }
  EXPECT_EQ(releases_.requests().size(), asked) << "a bad channel makes no request";
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_) << "the check changes nothing";
}

TEST_F(UpdateCommandsTest, InstallSwapsTheExecutableAndRestartsIt) {
  start();
  publish(record_);
  CallOutcome installed = call("install_update", R"({"channel":"stable"})");
  EXPECT_TRUE(installed.ok) << installed.json_text;
  EXPECT_EQ(shell_.restarts(), std::vector<fs::path>{executable_});
  EXPECT_EQ(testkit::read_text_file(executable_), kNewRelease);
  EXPECT_EQ(testkit::read_text_file(backup_executable_path(executable_)), old_release_);
}

TEST_F(UpdateCommandsTest, InstallRefusesOnlyWhileAGameRuns) {
  start();
  publish(record_);
  OperationState& ops = app_->state()->ops;
  ASSERT_TRUE(begin_operation(ops).has_value());
  set_operation_state(ops, "running", "…");
  CallOutcome refused = call("install_update", R"({"channel":"stable"})");
  ASSERT_FALSE(refused.ok);
  const Json error = Json::parse(refused.json_text);
  EXPECT_EQ(error.value("code", ""), "GAME_RUNNING");
  EXPECT_EQ(error.value("message", ""), "Закройте игру перед обновлением лаунчера.");
  EXPECT_EQ(error.value("recoverable", true), false);
  EXPECT_EQ(operation_snapshot(ops).state, "running") << "the game's state is left alone";
  EXPECT_TRUE(releases_.requests().empty());
  EXPECT_TRUE(shell_.restarts().empty());
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_);

  // A build download holding the flag does not block: the installation goes ahead and leaves
  // the flag to its owner.
  set_operation_state(ops, "downloading", "…");
  CallOutcome installed = call("install_update", R"({"channel":"stable"})");
  EXPECT_TRUE(installed.ok) << installed.json_text;
  EXPECT_EQ(shell_.restarts(), std::vector<fs::path>{executable_});
  EXPECT_TRUE(ops.operation_active.load());
  release_operation(ops);
}

// Two presses of "Обновить" reach the launcher as two calls at once (the page's guard is gone after
// a reload, say): the one that comes while the first installs is refused at once and asks for
// nothing, and the folder is left to the first.
TEST_F(UpdateCommandsTest, ASecondInstallWhileOneRunsIsRefusedAtOnce) {
  start();
  publish(record_);
  origin_.script("/launcher/next", {testkit::OriginStep(testkit::OriginStep::Kind::stall, 0, {}, 4)});
  std::future<CallOutcome> first = send(*app_, "install_update", R"({"channel":"stable"})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (origin_.requests_for("/launcher/next").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(origin_.requests_for("/launcher/next").size(), 1u) << "the first installation never downloaded";

  CallOutcome second = call("install_update", R"({"channel":"stable"})");
  ASSERT_FALSE(second.ok);
  const Json error = Json::parse(second.json_text);
  EXPECT_EQ(error.value("code", ""), "UPDATE_IN_PROGRESS");
  EXPECT_EQ(error.value("message", ""), "Обновление уже устанавливается.");
  EXPECT_EQ(releases_.requests().size(), 1u) << "the second asked for no release";
  EXPECT_EQ(origin_.requests_for("/launcher/next").size(), 1u) << "the second downloaded nothing";

  origin_.stop();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(first.get().ok) << "the stalled download ends the first";
  EXPECT_TRUE(shell_.restarts().empty());
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_);
  EXPECT_FALSE(app_->state()->update_in_progress.load()) << "the first's end frees the installation";
}

// The policy's floor for a channel is the rollback guard: a correctly signed, newer release
// whose sequence is below it does not exist for the page, and cannot be installed.
TEST_F(UpdateCommandsTest, AReleaseBelowTheChannelsFloorIsNeitherOfferedNorInstalled) {
  policy_["minimum_sequence"] = Json{{"stable", record_["sequence"].get<std::uint64_t>() + 1}, {"beta", 0}};
  start();
  publish(record_);
  CallOutcome checked = call("check_update", R"({"channel":"stable"})");
  EXPECT_TRUE(checked.ok) << checked.json_text;
  EXPECT_EQ(checked.json_text, "null");

  CallOutcome refused = call("install_update", R"({"channel":"stable"})");
  ASSERT_FALSE(refused.ok);
  const Json error = Json::parse(refused.json_text);
  EXPECT_EQ(error.value("code", ""), "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(error.value("message", ""), "Новой версии нет.");
  EXPECT_TRUE(origin_.requests_for("/launcher/next").empty()) << "no package is fetched";
  EXPECT_TRUE(shell_.restarts().empty());
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_);
  EXPECT_FALSE(fs::exists(staged_update_path(executable_)));

  // The same record on a channel whose floor it meets is offered.
  Json beta = record_;
  beta["channel"] = "beta";
  publish(beta, "beta");
  CallOutcome offered = call("check_update", R"({"channel":"beta"})");
  EXPECT_TRUE(offered.ok) << offered.json_text;
  EXPECT_NE(offered.json_text, "null");
}

TEST_F(UpdateCommandsTest, OnlyTheMainWindowReachesEitherCommand) {
  start();
  publish(record_);
  for (const char* command : {"check_update", "install_update"}) {
    CallOutcome refused = call(command, R"({"channel":"stable"})", testkit::window_at("main", "https://evil.test/"));
    EXPECT_EQ(error_code(refused), "IPC_ORIGIN_FORBIDDEN") << command;
  }
  EXPECT_TRUE(releases_.requests().empty());
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_);
}

TEST_F(UpdateCommandsTest, InstallWithoutAKnownExecutableIsRefused) {
  start();
  shell_.set_executable_path(std::nullopt);
  publish(record_);
  CallOutcome refused = call("install_update", R"({"channel":"stable"})");
  EXPECT_EQ(error_code(refused), "UPDATE_INSTALL_DENIED");
  EXPECT_NE(refused.json_text.find("Не удалось определить путь лаунчера."), std::string::npos);
  EXPECT_TRUE(shell_.restarts().empty());
}

const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr std::size_t kLargeFileBytes = 2 * 1024 * 1024;

std::string path_of_url(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// An update installed while a build downloads at the page's rate limit: nothing refuses it, the
// restart replaces the process in the middle of the download, and the next start's
// prepare_build asks only for the rest of the file the old image was writing. The launcher runs
// in a process of its own (the headless launcher program) whose restart is the program's own
// exec; the new release it execs is a script that says so and then waits, holding whatever the
// old image failed to close.
TEST_F(UpdateCommandsTest, AnUpdateDuringAThrottledDownloadInstallsAndTheNextStartResumesIt) {
  testkit::BuildBuilderOptions build_options;
  build_options.origin = origin_.origin();
  testkit::BuildBuilder builder(build_options);
  builder.add_file("assets/objects/large", "asset", kLargeFileBytes);
  for (const testkit::BuildFile& file : builder.files()) {
    origin_.add_file(path_of_url(builder.url_for(file.path)), std::string(file.content.begin(), file.content.end()));
  }
  Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
  entry["build_id"] = builder.options().build_id;
  api_.set_servers_body(R"({"items":[)" + write_json(entry) + "]}");
  api_.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
             testkit::FakeHttpsServer::respond(200, builder.envelope(key_)));
  api_.accept_sign_in();
  policy_ = builder.policy(key_);
  policy_["api_origin"] = api_.origin();

  const fs::path restarted = dir_ / "restarted";
  const std::string next_release = "#!/bin/sh\necho new > '" + restarted.string() + "'\nexec sleep 60\n";
  publish(testkit::update_record(origin_.add_file("/launcher/next-script", next_release), next_release));

  const fs::path staging = dir_ / "data" / "instances" / kServerId / ".varn-staging";
  const testkit::BuildFile& large = builder.files().back();
  const fs::path large_part = staging / (large.sha256 + "-" + std::to_string(builder.files().size() - 1) + ".part");
  const std::string sign_in = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";
  const std::string prepare = R"({"request": {"serverId": ")" + kServerId + R"("}})";

  Json config = Json::object();
  config["data_dir"] = (dir_ / "data").string();
  config["policy"] = write_json(policy_);
  config["ca_pem"] = testkit::test_certificates().ca_pem;
  config["machine_id"] = std::string(kMachineId);
  config["executable"] = executable_.string();
  config["commands"] = Json::array({
      Json::array({"authenticate_project", sign_in}),
      Json::array({"set_download_settings", R"({"request": {"concurrency": 1, "limitKibPerSecond": 256}})"}),
      Json{{"step", "send"}, {"name", "prepare_build"}, {"arguments", prepare}},
      Json{{"step", "await_word"}},
      Json::array({"install_update", R"({"channel":"stable"})"}),
  });
  testkit::write_text_file(dir_ / "launcher-process.json", write_json(config));
  testkit::KillableChild child(VARN_HEADLESS_LAUNCHER, {(dir_ / "launcher-process.json").string()});
  ASSERT_TRUE(child.started());
  // Every line the process said, for a failure's message.
  const auto said = [&] {
    std::string text;
    for (const std::string& line : child.lines()) text += line + "\n";
    return text;
  };
  // Reads its lines until `done` holds, the process says `stop` or its output ends; false then.
  const auto until = [&](const std::function<bool()>& done, std::string_view stop) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      const std::optional<std::string> line = child.next_line(std::chrono::milliseconds(5));
      if (line && line->starts_with(stop)) return false;
      if (!line && child.output_ended()) return done();
    }
    return false;
  };

  // Past the bucket's first second of bytes, well short of the end.
  ASSERT_TRUE(until(
      [&] {
        std::error_code error;
        return fs::file_size(large_part, error) >= 300 * 1024 && !error;
      },
      "reply prepare_build"))
      << "the large file's download never got going, or prepare_build ended first:\n"
      << said();
  ASSERT_TRUE(child.send_line("install"));
  // The old image is gone once the new release has started.
  if (!until([&] { return fs::exists(restarted); }, "reply install_update")) {
    child.kill_now();
    FAIL() << "the launcher did not restart:\n" << said();
  }
  EXPECT_EQ(testkit::read_text_file(executable_), next_release);

  // The download the restart cut short left its staging file, partly written.
  std::error_code error;
  const std::uint64_t kept = fs::file_size(large_part, error);
  ASSERT_FALSE(error) << "the staging file is gone";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kLargeFileBytes);
  const std::size_t asked_before = origin_.requests_for(path_of_url(builder.url_for(large.path))).size();

  // The next start, while the new image still runs: the staging file is resumed from where
  // it stood, which it could not be while the old image held its lock.
  start();
  ASSERT_TRUE(call("authenticate_project", sign_in).ok);
  const CallOutcome prepared = call("prepare_build", prepare);
  child.kill_now();
  ASSERT_TRUE(prepared.ok) << prepared.json_text;
  const auto asked = origin_.requests_for(path_of_url(builder.url_for(large.path)));
  ASSERT_EQ(asked.size(), asked_before + 1);
  EXPECT_EQ(asked.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testkit::read_text_file(dir_ / "data" / "instances" / kServerId / large.path),
            std::string(large.content.begin(), large.content.end()));
  EXPECT_FALSE(fs::exists(large_part));
}

}  // namespace
}  // namespace varn
