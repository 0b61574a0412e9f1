// The update commands as the page calls them: through the dispatcher, against a loopback
// release endpoint and package origin, on a copy of a small executable in a temporary install
// folder (the headless shell names it; the test binary itself is never touched).

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_app.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/headless_shell.hpp"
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
    shell_.set_executable_path(executable_);
    SetupOptions options{dir_ / "data", write_json(policy_)};
    HttpClientOptions http;
    http.extra_ca_pem = testkit::test_certificates().ca_pem;
    http.connect_timeout = std::chrono::seconds(5);
    http.request_timeout = std::chrono::seconds(30);
    options.state.http = http;
    auto made = app_setup(shell_, std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error();
    app_ = std::move(*made);
  }

  CallOutcome call(std::string name, std::string arguments, CallingWindow window = testkit::main_window()) {
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    EXPECT_TRUE(dispatch_command(
        *app_, CommandCall{std::move(name), SecretString(std::move(arguments)), std::move(window), reply}));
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

TEST_F(UpdateCommandsTest, InstallRefusesWhileAnyOperationIsActive) {
  start();
  publish(record_);
  // A build check or download is refused as the operation it is; only a running game asks
  // the player to close the game.
  struct Holder {
    const char* state;
    const char* code;
    const char* message;
  };
  const Holder holders[] = {
      {"checking", "LAUNCH_ALREADY_ACTIVE", "Одна операция или игровая сессия уже выполняется."},
      {"downloading", "LAUNCH_ALREADY_ACTIVE", "Одна операция или игровая сессия уже выполняется."},
      {"running", "GAME_RUNNING", "Закройте игру перед обновлением лаунчера."},
  };
  OperationState& ops = app_->state()->ops;
  for (const Holder& holder : holders) {
    ASSERT_TRUE(begin_operation(ops).has_value());
    set_operation_state(ops, holder.state, "…");
    CallOutcome refused = call("install_update", R"({"channel":"stable"})");
    ASSERT_FALSE(refused.ok) << holder.state;
    const Json error = Json::parse(refused.json_text);
    EXPECT_EQ(error.value("code", ""), holder.code) << holder.state;
    EXPECT_EQ(error.value("message", ""), holder.message) << holder.state;
    EXPECT_EQ(error.value("recoverable", true), false) << holder.state;
    EXPECT_EQ(operation_snapshot(ops).state, holder.state) << "the holder's state is left alone";
    set_operation_state(ops, "idle", "…");
    release_operation(ops);
  }
  EXPECT_TRUE(releases_.requests().empty());
  EXPECT_TRUE(shell_.restarts().empty());
  EXPECT_EQ(testkit::read_text_file(executable_), old_release_);

  // Once the operation is over the installation goes ahead.
  EXPECT_TRUE(call("install_update", R"({"channel":"stable"})").ok);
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

}  // namespace
}  // namespace varn
