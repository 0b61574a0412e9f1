// Whole command flows through the dispatcher, the way the page drives them: a launcher in a
// temporary data folder behind the headless shell, against loopback fakes of the project API,
// the download origin and Microsoft's sign-in services. Each test checks the replies, the state
// events the shell saw and what ended up in the data folder.

// The account fakes bring cpp-httplib with TLS; they come before the test kit's servers.
#include "auth/testing/fake_microsoft.hpp"
#include "auth/testing/fake_project_accounts.hpp"
#include "auth/testing/loopback_https.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "builds/build_installation.hpp"
#include "core/protected_secrets.hpp"
#include "desktop/app.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using auth_testing::FakeAccount;
using auth_testing::FakeMicrosoft;
using auth_testing::FakeProjectAccounts;
using auth_testing::LoopbackHttps;
using auth_testing::RecordedRequest;
using auth_testing::Reply;
using testkit::CallOutcome;
using testkit::LauncherFixture;

// Stands in for the real machine identity, so that a session stored by one launcher can be read by
// the next one in the same test.
constexpr std::string_view kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Compared as whole text with the replies, so the order of the members and the spacing count, not
// only the values.
constexpr std::string_view kSteveUser =
    R"({"id":"id-steve","username":"steve","minecraft_uuid":"mc-id-steve","rank":"player","balance":100,"email_verified":true,"account_type":"offline"})";
constexpr std::string_view kSteveLogin = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";
// Used in three places that must agree: the catalogue entry, the prepare_build argument and the
// name of the instance folder.
const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";

// A reply that does not parse marks the test as failed but yields a null value, so the calling
// test carries on from there.
Json parsed(const CallOutcome& outcome) {
  auto value = parse_json_strict(outcome.json_text);
  EXPECT_TRUE(value.has_value()) << outcome.json_text;
  return value ? *value : Json();
}

// The LauncherError code of a refusal; empty for a reply or the shell's argument text.
std::string refusal_code(const std::optional<CallOutcome>& outcome) {
  // An unknown command, which has no outcome, also gives the empty text. Comparing the result with
  // a code therefore fails in each of these cases without a separate check.
  if (!outcome || outcome->ok) return "";
  Json value = parsed(*outcome);
  return value.is_object() ? value["code"].get<std::string>() : "";
}

// Points the policy at a loopback API by replacing `api_origin`. The Microsoft client id is set
// only when one is passed; otherwise that member stays as the base policy has it.
std::string built_in_like_policy_at(const std::string& api_origin, std::optional<std::string> microsoft_client = {}) {
  Json policy = *parse_json_strict(testkit::kBuiltinLikePolicy);
  policy["api_origin"] = api_origin;
  if (microsoft_client) policy["microsoft_client_id"] = *microsoft_client;
  return write_json(policy);
}

// Two levels of absence are kept apart: a read that fails marks the test as failed, while a label
// with nothing stored just gives nullopt. An EXPECT_FALSE on the result thus means the secret is
// absent, not that the read went wrong unnoticed.
std::optional<std::string> stored_secret(const fs::path& data, std::string_view label) {
  auto bytes = protected_secret_read(data / "secrets", label);
  EXPECT_TRUE(bytes.has_value()) << label;
  if (!bytes || !*bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
}

// Every launcher of one test shares the data folder and the machine identity, as a restart does.
std::function<void(SetupOptions&)> in_folder(const fs::path& data) {
  // The folder is captured by value because the returned function outlives this call and may
  // outlive the path it was given.
  return [data](SetupOptions& options) {
    options.data_dir = data;
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
  };
}

// Keeps the order and the repeats of the states. Events whose payload is not an object with a
// `state` member are skipped, so other kinds of event do not disturb the sequence.
std::vector<std::string> states_of(const std::vector<testkit::EmittedEvent>& events) {
  std::vector<std::string> states;
  for (const auto& event : events) {
    auto payload = parse_json_strict(event.payload);
    if (payload && payload->is_object() && payload->contains("state")) states.push_back((*payload)["state"].get<std::string>());
  }
  return states;
}

// Looks at the last event of whatever kind, without the filter states_of applies, so it suits
// moments when a state event is known to be the latest. Without events, or with a payload that
// does not parse, the result is null.
Json last_state(const testkit::HeadlessShell& shell) {
  auto events = shell.events();
  if (events.empty()) return Json();
  auto payload = parse_json_strict(events.back().payload);
  return payload ? *payload : Json();
}

// Sends a call without waiting for its reply.
std::future<CallOutcome> start_call(LauncherFixture& launcher, std::string name, std::string arguments) {
  // The call shares ownership of the reply, so the reply outlives this function. The check on
  // dispatch_command covers only that the command was taken; how it ended is learned from the
  // future, through settled().
  auto reply = std::make_shared<testkit::RecordingReply>();
  auto outcome = reply->outcome();
  EXPECT_TRUE(dispatch_command(*launcher.app, CommandCall{std::move(name), SecretString(std::move(arguments)),
                                                          testkit::main_window(), reply}));
  return outcome;
}

// The 20-second limit turns a command that never answers into a failed outcome instead of a
// hanging test. Its text is not JSON, so parsed() reports it as well. A future can be read this
// way once, since get() uses it up.
CallOutcome settled(std::future<CallOutcome>& outcome) {
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return CallOutcome{false, "<no reply>"};
  return outcome.get();
}

// ---------------------------------------------------------------------------------------------
// Project sign-in, restart, sign-out

struct AccountsWorld {
  // The `false` flag lets steve sign in at once. The device test adds an account with `true`
  // there, and its first login is refused until a mailed code is confirmed.
  AccountsWorld() {
    accounts.add_account(FakeAccount{"id-steve", "steve", "steve@example.test", "correct horse battery", false, {}, {}});
  }
  std::string policy() const { return built_in_like_policy_at(server.base()); }

  // The order of these members matters: `data` is built from `dir`, and `accounts` takes a
  // reference to `server`, so each must follow what it uses. Destruction runs the other way round,
  // which keeps the server alive longer than the fake that refers to it.
  testkit::TempDir dir;
  fs::path data = dir / "data";
  LoopbackHttps server;
  FakeProjectAccounts accounts{server};
};

// Three launchers use one data folder in turn. Each block destroys its launcher before the next is
// built, which is what makes the second and third act as restarts. The fake numbers its tokens, so
// the `-1` and `-2` endings show which step issued the pair in use.
TEST(ProjectAccountFlow, SignInSurvivesARestartAndLogoutForgetsIt) {
  AccountsWorld world;
  {
    LauncherFixture launcher(world.policy(), in_folder(world.data));
    ASSERT_TRUE(launcher.app) << launcher.error->code;

    auto refused = launcher.call("authenticate_project",
                                 R"({"request": {"identifier": "steve", "password": "wrong horse battery"}})");
    ASSERT_EQ(refusal_code(refused), "AUTH_REQUIRED") << refused->json_text;
    EXPECT_EQ(parsed(*refused)["recoverable"], true);
    // A refused login must leave no session behind that a later start could pick up.
    EXPECT_FALSE(stored_secret(world.data, kSessionSecretLabel));

    auto signed_in = launcher.call("authenticate_project", std::string(kSteveLogin));
    ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
    EXPECT_EQ(signed_in->json_text, kSteveUser);
    const auto secret = stored_secret(world.data, kSessionSecretLabel);
    ASSERT_TRUE(secret);
    // Only the beginning of the stored record is compared; the members after the two tokens are
    // left open.
    EXPECT_TRUE(secret->starts_with(R"({"access_token":"access-1","refresh_token":"refresh-1",)")) << *secret;
    // The password never reaches the log.
    EXPECT_EQ(launcher.log_text().find("correct horse battery"), std::string::npos);
  }
  {
    // A new process over the same folder picks the session up and renews it at once.
    LauncherFixture restarted(world.policy(), in_folder(world.data));
    ASSERT_TRUE(restarted.app) << restarted.error->code;
    auto restored = restarted.call("restore_session");
    ASSERT_TRUE(restored && restored->ok) << restored->json_text;
    EXPECT_EQ(restored->json_text, kSteveUser);
    // Exactly one refresh, so the restored session was renewed with the project and not merely
    // read from the folder.
    EXPECT_EQ(world.accounts.refresh_calls(), 1);
    const auto renewed = stored_secret(world.data, kSessionSecretLabel);
    ASSERT_TRUE(renewed);
    // The new refresh token must replace the old one on disk. If `refresh-1` stayed there, the
    // next start would present a token that has already been exchanged.
    EXPECT_NE(renewed->find(R"("refresh_token":"refresh-2")"), std::string::npos) << *renewed;

    auto logged_out = restarted.call("logout");
    ASSERT_TRUE(logged_out && logged_out->ok) << logged_out->json_text;
    EXPECT_EQ(logged_out->json_text, "null");
    // Logout has to end the session on both sides: the secret goes from the folder, and the
    // project counts no live session.
    EXPECT_FALSE(stored_secret(world.data, kSessionSecretLabel));
    EXPECT_EQ(world.accounts.live_sessions(), 0u);
    const auto logouts = world.server.requests_to("/api/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    // The request carries the renewed token. `access-1`, issued to the earlier process, would mean
    // that the launcher had kept using the session as it was before the refresh.
    EXPECT_EQ(logouts[0].header("authorization"), "Bearer access-2");
  }
  {
    LauncherFixture again(world.policy(), in_folder(world.data));
    ASSERT_TRUE(again.app);
    auto restored = again.call("restore_session");
    ASSERT_TRUE(restored && restored->ok) << restored->json_text;
    EXPECT_EQ(restored->json_text, "null");
    // The count is still 1 from the second launcher: with nothing stored, restore_session answers
    // null without asking the project for a refresh.
    EXPECT_EQ(world.accounts.refresh_calls(), 1);
  }
}

// One account goes through three passwords, and each replacement is proved by a fresh sign-in with
// the new one. The logouts in between matter, since otherwise the old session would still be there
// when the new password is tried.
TEST(ProjectAccountFlow, RegisterChangeAndResetThePassword) {
  AccountsWorld world;
  LauncherFixture launcher(world.policy(), in_folder(world.data));
  ASSERT_TRUE(launcher.app) << launcher.error->code;

  auto short_password = launcher.call(
      "register_project", R"({"request": {"username": "newbie", "email": "newbie@example.test", "password": "short"}})");
  // The five characters of `short` are refused here as AUTH_INPUT_INVALID, while change_password
  // answers the same new password with PASSWORD_INVALID.
  EXPECT_EQ(refusal_code(short_password), "AUTH_INPUT_INVALID");
  auto registered = launcher.call(
      "register_project",
      R"({"request": {"username": "newbie", "email": "newbie@example.test", "password": "a long first password"}})");
  ASSERT_TRUE(registered && registered->ok) << registered->json_text;
  EXPECT_EQ(parsed(*registered)["username"], "newbie");
  // Registering also signs the player in: a session is stored without a separate
  // authenticate_project call.
  EXPECT_TRUE(stored_secret(world.data, kSessionSecretLabel));

  // Works here because registration left a session. The same command is refused with AUTH_REQUIRED
  // after the logout below.
  auto resent = launcher.call("resend_email_verification");
  ASSERT_TRUE(resent && resent->ok) << resent->json_text;

  EXPECT_EQ(refusal_code(launcher.call("change_password", R"({"request": {"current": "x", "new": "short"}})")),
            "PASSWORD_INVALID");
  auto changed = launcher.call("change_password",
                               R"({"request": {"current": "a long first password", "new": "a long second password"}})");
  ASSERT_TRUE(changed && changed->ok) << changed->json_text;

  ASSERT_TRUE(launcher.call("logout")->ok);
  EXPECT_EQ(refusal_code(launcher.call("resend_email_verification")), "AUTH_REQUIRED");
  auto with_new = launcher.call("authenticate_project",
                                R"({"request": {"identifier": "newbie", "password": "a long second password"}})");
  ASSERT_TRUE(with_new && with_new->ok) << with_new->json_text;

  // A reset needs no session: first the mail, then the mailed code with the new password.
  ASSERT_TRUE(launcher.call("logout")->ok);
  // The request with only an email asks for the mail; the later one with a code and a password
  // finishes the reset. Both go through the same command, told apart by the fields present.
  auto asked = launcher.call("password_reset", R"({"request": {"email": "newbie@example.test"}})");
  ASSERT_TRUE(asked && asked->ok) << asked->json_text;
  EXPECT_EQ(refusal_code(launcher.call("password_reset", R"({"request": {"email": "no-at-sign"}})")), "EMAIL_INVALID");
  // Built at this point because the code is known only to the fake accounts, and only after the
  // mail has been asked for.
  const std::string reset = R"({"request": {"code": ")" + world.accounts.mailed_code +
                            R"(", "password": "a long third password"}})";
  auto done = launcher.call("password_reset", reset);
  ASSERT_TRUE(done && done->ok) << done->json_text;
  auto with_reset = launcher.call("authenticate_project",
                                  R"({"request": {"identifier": "newbie", "password": "a long third password"}})");
  ASSERT_TRUE(with_reset && with_reset->ok) << with_reset->json_text;
  EXPECT_EQ(launcher.log_text().find("a long third password"), std::string::npos);
}

// The player's path on a new device: a refused login, a wrong code, the mailed code, then the same
// login text again. The requests recorded by the server show which endpoint each step reached.
TEST(ProjectAccountFlow, UntrustedDeviceIsConfirmedWithTheMailedCode) {
  AccountsWorld world;
  world.accounts.add_account(FakeAccount{"id-alex", "alex", "alex@example.test", "alex password 1", true, {}, {}});
  LauncherFixture launcher(world.policy(), in_folder(world.data));
  ASSERT_TRUE(launcher.app);
  const std::string login = R"({"request": {"identifier": "alex", "password": "alex password 1"}})";

  auto refused = launcher.call("authenticate_project", login);
  ASSERT_EQ(refusal_code(refused), "DEVICE_NOT_TRUSTED") << refused->json_text;
  EXPECT_EQ(parsed(*refused)["message"], "Новое устройство. Введите код из письма, отправленного на email аккаунта.");
  EXPECT_FALSE(stored_secret(world.data, kSessionSecretLabel));

  // This code of 43 characters is wrong but still gets as far as the project, as the count of two
  // verify requests below shows. The refusal is therefore the project's answer and not a check of
  // the launcher's input.
  auto wrong = launcher.call("verify_account_code", R"({"request": {"purpose": "device", "code": ")" +
                                                        std::string(43, 'x') + R"("}})");
  EXPECT_EQ(refusal_code(wrong), "TOKEN_INVALID") << wrong->json_text;

  auto verified = launcher.call("verify_account_code", R"({"request": {"purpose": "device", "code": ")" +
                                                           world.accounts.mailed_code + R"("}})");
  ASSERT_TRUE(verified && verified->ok) << verified->json_text;
  // Two requests, one for the wrong code and one for the mailed one. Together with the empty email
  // list this shows that the purpose `device` selects the endpoint.
  EXPECT_EQ(world.server.requests_to("/api/v1/auth/device/verify").size(), 2u);
  EXPECT_TRUE(world.server.requests_to("/api/v1/auth/email/verify").empty());

  auto signed_in = launcher.call("authenticate_project", login);
  ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  EXPECT_EQ(parsed(*signed_in)["username"], "alex");
  EXPECT_TRUE(stored_secret(world.data, kSessionSecretLabel));
  // The device that was confirmed is the one that signed in.
  const auto logins = world.server.requests_to("/api/v1/auth/login");
  // Guards the two indexed reads below: the refused login and the accepted one.
  ASSERT_EQ(logins.size(), 2u);
  auto fingerprint = [](const RecordedRequest& request) {
    return nlohmann::json::parse(request.body)["device"]["fingerprint"].get<std::string>();
  };
  // A fingerprint that changed between calls would leave the confirmed device unused and have the
  // project ask for a code again.
  EXPECT_EQ(fingerprint(logins[0]), fingerprint(logins[1]));
}

// ---------------------------------------------------------------------------------------------
// prepare_build

// A signed build and its catalogue entry on the project API, a signed-in player, and a launcher
// whose policy trusts the key and the download origin.
class PrepareBuildFlow : public ::testing::Test {
 protected:
  // `builder` is initialised from builder_options(), which reads `origin`, so `origin` has to be
  // declared before it. The body then publishes the files, the catalogue and the manifest, and
  // builds the launcher last, when the addresses its policy needs are known.
  PrepareBuildFlow() : key(testkit::TestSigningKey::generate("test-key")), builder(builder_options()) {
    accounts.add_account(FakeAccount{"id-steve", "steve", "steve@example.test", "correct horse battery", false, {}, {}});
    // Each file is served under the path its own URL in the build names, so the downloads a
    // manifest asks for end at the loopback origin.
    for (const testkit::BuildFile& file : builder.files()) {
      origin.add_file(path_of_url(builder.url_for(file.path)), std::string(file.content.begin(), file.content.end()));
    }
    // prepare_build receives only a server id. This entry ties that id to the build id, which in
    // turn leads to the manifest route below.
    Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
    entry["build_id"] = builder.options().build_id;
    const std::string servers = R"({"items":[)" + write_json(entry) + "]}";
    server.route("GET", "/api/v1/servers", [servers](const RecordedRequest&) { return auth_testing::json_reply(200, servers); });
    const std::string envelope = builder.envelope(key);
    server.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
                 [this, envelope](const RecordedRequest&) {
                   // The gate is copied under the lock but waited on outside it. Waiting with the
                   // mutex held would block open_gate(), which needs the same mutex to let the
                   // reply go.
                   std::shared_future<void> gate;
                   {
                     std::lock_guard lock(gate_mutex);
                     gate = manifest_gate;
                     // Signalled for the first request of a hold only: setting a promise twice
                     // throws, so it is dropped after use and later requests skip this step.
                     if (manifest_reached) {
                       manifest_reached->set_value();
                       manifest_reached.reset();
                     }
                   }
                   // Without a hold the future is not valid and the reply goes out at once. With
                   // one, the wait ends after 20 seconds at the latest, so a test that forgets to
                   // open the gate does not hang the server.
                   if (gate.valid()) gate.wait_for(std::chrono::seconds(20));
                   return auth_testing::json_reply(200, envelope);
                 });
    Json policy = builder.policy(key);
    // The builder's policy covers the key and the download origin; the API address still has to be
    // pointed at the loopback server.
    policy["api_origin"] = server.base();
    launcher.emplace(write_json(policy), in_folder(data));
  }
  // A test that stops at a failed ASSERT may leave a manifest reply held. Opening the gate first
  // lets that request finish, so taking the launcher down need not wait out the limit.
  ~PrepareBuildFlow() override {
    open_gate();
    launcher.reset();
  }

  // Runs while the fixture is still being constructed, so it may touch only members declared
  // before `builder`; it reads just `origin`.
  testkit::BuildBuilderOptions builder_options() {
    testkit::BuildBuilderOptions options;
    options.origin = origin.origin();
    return options;
  }
  static std::string path_of_url(const std::string& url) {
    const auto slash = url.find('/', url.find("://") + 3);
    return url.substr(slash);
  }

  // Holds every manifest reply until open_gate(); the returned future is ready once a
  // request is being held.
  std::future<void> hold_manifest() {
    // Must be called before the request it is meant to hold, because the handler picks up the gate
    // as the request comes in.
    std::lock_guard lock(gate_mutex);
    gate_promise.emplace();
    manifest_gate = gate_promise->get_future().share();
    manifest_reached.emplace();
    return manifest_reached->get_future();
  }
  void open_gate() {
    // May be called again without a hold, as the destructor does after a test has opened the gate:
    // the promise is dropped once set. Replies already waiting own a copy of the future and are
    // released by it, while later requests find no valid gate and pass straight through.
    std::lock_guard lock(gate_mutex);
    if (gate_promise) gate_promise->set_value();
    gate_promise.reset();
    manifest_gate = {};
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test's next steps
  // then run without a session.
  void sign_in() {
    auto signed_in = launcher->call("authenticate_project", std::string(kSteveLogin));
    ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  }
  // The build's files written into the instance folder as an earlier install left them.
  void place_build() {
    // Binary mode keeps the bytes as they are; on Windows, text mode would rewrite line ends and
    // the files would no longer match their signed hashes. Each stream is a temporary, so a file
    // is closed before the next one is begun.
    for (const testkit::BuildFile& file : builder.files()) {
      const fs::path target = instance() / file.path;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.content.data()), static_cast<std::streamsize>(file.content.size()));
    }
  }
  std::optional<CallOutcome> prepare() { return launcher->call("prepare_build", prepare_arguments()); }
  std::string prepare_arguments() const { return R"({"request": {"serverId": ")" + kServerId + R"("}})"; }
  fs::path instance() const { return data / "instances" / kServerId; }
  std::string content_of(const testkit::BuildFile& file) const { return {file.content.begin(), file.content.end()}; }
  // Adds up the requests for the build's files at the download origin. The catalogue and the
  // manifest come from the other server and do not count, so zero means that no file was fetched.
  std::size_t file_requests() const {
    std::size_t count = 0;
    for (const testkit::BuildFile& file : builder.files()) count += origin.requests_for(path_of_url(builder.url_for(file.path))).size();
    return count;
  }

  // `launcher` comes last so that it is destroyed before the servers, the gate and the folder it
  // works with. `accounts` must follow `server`, and `builder` must follow `origin`.
  testkit::TempDir dir;
  fs::path data = dir / "data";
  LoopbackHttps server;
  FakeProjectAccounts accounts{server};
  testkit::DownloadOrigin origin;
  testkit::TestSigningKey key;
  testkit::BuildBuilder builder;
  std::mutex gate_mutex;
  std::optional<std::promise<void>> gate_promise;
  std::shared_future<void> manifest_gate;
  std::optional<std::promise<void>> manifest_reached;
  std::optional<LauncherFixture> launcher;
};

TEST_F(PrepareBuildFlow, VerifiedInstanceEndsIdleWithTheReadyMessage) {
  ASSERT_TRUE(launcher->app) << launcher->error->code;
  sign_in();
  place_build();
  // Remembers how many events sign-in and start have left, so that the states checked below are
  // those of the preparation alone.
  const std::size_t before = launcher->shell.events().size();

  auto prepared = prepare();
  ASSERT_TRUE(prepared && prepared->ok) << prepared->json_text;
  EXPECT_EQ(prepared->json_text, "null");

  const auto events = launcher->shell.events();
  const auto states = states_of(std::vector<testkit::EmittedEvent>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "checking");
  EXPECT_EQ(states.back(), "idle");
  const Json final_state = last_state(launcher->shell);
  EXPECT_EQ(final_state["message"], "Подпись и SHA-256 сборки проверены. Файлы готовы.");
  EXPECT_EQ(final_state["code"], nullptr);
  // The flag admits one operation at a time, so a run that ended without clearing it would have
  // the next one refused.
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());

  // Nothing was fetched: every file already matched its signed hash.
  EXPECT_EQ(file_requests(), 0u);
  for (const testkit::BuildFile& file : builder.files()) {
    EXPECT_EQ(testkit::read_text_file(instance() / file.path), content_of(file)) << file.path;
  }
  // The finished run records the build's channel, sequence and hash. The comparison stops where
  // the hash begins.
  const auto revisions = stored_secret(data, kRevisionsSecretLabel);
  ASSERT_TRUE(revisions);
  EXPECT_NE(revisions->find(R"({"stable":{"sequence":7,"sha256":")"), std::string::npos) << *revisions;
}

// The first run starts with an empty instance folder, the second with one damaged file. Comparing
// the request counts of the two shows that a repair does not download the whole build again.
TEST_F(PrepareBuildFlow, ColdInstallDownloadsEverythingAndASecondRunRepairsATamperedFile) {
  ASSERT_TRUE(launcher->app) << launcher->error->code;
  sign_in();
  const std::size_t before = launcher->shell.events().size();

  auto first = prepare();
  ASSERT_TRUE(first && first->ok) << first->json_text;
  const auto events = launcher->shell.events();
  const auto states = states_of(std::vector<testkit::EmittedEvent>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()));
  // Looks for the state somewhere in the sequence, since others come before and after it. The run
  // with the files already in place has nothing to download.
  EXPECT_NE(std::find(states.begin(), states.end(), "downloading"), states.end());
  EXPECT_EQ(states.back(), "idle");
  for (const testkit::BuildFile& file : builder.files()) {
    EXPECT_EQ(testkit::read_text_file(instance() / file.path), content_of(file)) << file.path;
  }
  const std::size_t fetched = file_requests();
  // A lower bound only: each file needs at least one request, but a file may take more than one.
  EXPECT_GE(fetched, builder.files().size());

  // A managed file changed on disk is fetched again, and only that one.
  const testkit::BuildFile& victim = builder.files().front();
  testkit::write_text_file(instance() / victim.path, "tampered");
  auto second = prepare();
  ASSERT_TRUE(second && second->ok) << second->json_text;
  EXPECT_EQ(testkit::read_text_file(instance() / victim.path), content_of(victim));
  // The counter runs across both runs: if the first made 3 requests, it must stand at 4 now. A
  // higher number would mean that intact files were fetched too.
  EXPECT_EQ(file_requests(), fetched + 1);
}

TEST_F(PrepareBuildFlow, WithoutTheTrustedKeyNothingIsRecorded) {
  // The same build signed by a key the policy does not list.
  Json policy = builder.policy(testkit::TestSigningKey::generate("test-key"));
  // The key in this policy has the same name, `test-key`, but was generated separately. The
  // manifest's key name is thus found in the policy, and it is the signature itself that fails.
  policy["api_origin"] = server.base();
  // The fixture's launcher is taken down before another one opens the same data folder.
  launcher.reset();
  launcher.emplace(write_json(policy), in_folder(data));
  ASSERT_TRUE(launcher->app);
  sign_in();
  // With the right files already in place, the signature is the only thing left that can stop the
  // run.
  place_build();

  auto prepared = prepare();
  EXPECT_EQ(refusal_code(prepared), "MANIFEST_SIGNATURE_INVALID") << prepared->json_text;
  const Json final_state = last_state(launcher->shell);
  EXPECT_EQ(final_state["state"], "failed");
  EXPECT_EQ(final_state["code"], "MANIFEST_SIGNATURE_INVALID");
  EXPECT_EQ(final_state["message"], "Подпись manifest недействительна. Установка запрещена.");
  // A manifest that fails the signature check must not leave its sequence and hash behind as if
  // the build had been accepted.
  EXPECT_FALSE(stored_secret(data, kRevisionsSecretLabel));
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
}

// Holding the manifest reply freezes the first run at a known point. The refusal, the flag and the
// cancel can then be checked without depending on timing, and the gate is opened only when those
// steps are done.
TEST_F(PrepareBuildFlow, SecondRunIsRefusedAndCancelStopsTheFirstThenALaterRunFinishes) {
  ASSERT_TRUE(launcher->app);
  sign_in();
  place_build();

  auto held = hold_manifest();
  auto first = start_call(*launcher, "prepare_build", prepare_arguments());
  // Waits until the first run is really inside its manifest request. Without this the second call
  // could arrive before the first had claimed the operation, and either might be the one refused.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(last_state(launcher->shell)["state"], "checking");

  auto second = prepare();
  EXPECT_EQ(refusal_code(second), "LAUNCH_ALREADY_ACTIVE") << second->json_text;
  EXPECT_EQ(parsed(*second)["message"], "Одна операция или игровая сессия уже выполняется.");
  // The refusal belongs to the second call only: the running one keeps its state and flag.
  EXPECT_EQ(last_state(launcher->shell)["state"], "checking");
  EXPECT_TRUE(launcher->app->state()->ops.operation_active.load());

  // Sent while the manifest is still held. After open_gate() the first run might finish normally
  // before the cancel arrived, since its files are already in place.
  auto cancelled = launcher->call("cancel_operation");
  ASSERT_TRUE(cancelled && cancelled->ok);
  open_gate();
  const CallOutcome ended = settled(first);
  ASSERT_FALSE(ended.ok) << ended.json_text;
  EXPECT_EQ(parsed(ended)["code"], "OPERATION_CANCELLED");
  EXPECT_EQ(parsed(ended)["recoverable"], true);
  EXPECT_EQ(last_state(launcher->shell)["state"], "cancelled");
  EXPECT_FALSE(launcher->app->state()->ops.operation_active.load());
  // The run was stopped before it was done, so no revision may be recorded; the later run that
  // completes writes one.
  EXPECT_FALSE(stored_secret(data, kRevisionsSecretLabel));

  // The stop request does not carry into the next run.
  auto again = prepare();
  ASSERT_TRUE(again && again->ok) << again->json_text;
  EXPECT_EQ(last_state(launcher->shell)["state"], "idle");
  EXPECT_TRUE(stored_secret(data, kRevisionsSecretLabel));
}

// ---------------------------------------------------------------------------------------------
// Microsoft sign-in

constexpr std::string_view kClientId = "3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c";

// A launcher joined to the fakes for the project and for Microsoft, with a clock and a browser
// hook the test controls. Polling takes no real time, and the addresses meant for the browser are
// collected in a list.
struct MicrosoftWorld {
  MicrosoftWorld() {
    accounts.add_account(FakeAccount{"id-steve", "steve", "steve@example.test", "correct horse battery", false, {}, {}});
    launcher.emplace(built_in_like_policy_at(server.base(), std::string(kClientId)), [this](SetupOptions& options) {
      // Applies the shared folder and machine identity first, then the Microsoft settings on top,
      // because the fixture takes a single setup function.
      in_folder(data)(options);
      options.microsoft.endpoints = microsoft.endpoints();
      options.microsoft.http = auth_testing::test_http_options();
      options.microsoft.clock = clock;
      // The hook may be called from a launcher thread while the test reads the list, so both sides
      // take the mutex.
      options.microsoft.open_browser = [this](const Url& url) -> Status {
        std::lock_guard lock(mutex);
        opened.emplace_back(url.href());
        return {};
      };
    });
  }
  // Ends the launcher while the fakes, the mutex and the list that its hooks refer to still exist.
  ~MicrosoftWorld() { launcher.reset(); }

  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }

  testkit::TempDir dir;
  fs::path data = dir / "data";
  LoopbackHttps server;
  FakeProjectAccounts accounts{server};
  FakeMicrosoft microsoft;
  // Shared, because the launcher's options hold the same clock: the test reads the recorded waits
  // and sets the sleep hook through this pointer.
  std::shared_ptr<auth_testing::FakeMonotonicClock> clock = std::make_shared<auth_testing::FakeMonotonicClock>();
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<LauncherFixture> launcher;
};

// With a project session present, completing the Microsoft flow links that account instead of
// signing in anew. The test follows the token from the polling to the project's record of steve.
TEST(MicrosoftFlowThroughDispatcher, BeginThenCompleteLinksTheSignedInAccount) {
  MicrosoftWorld world;
  LauncherFixture& launcher = *world.launcher;
  ASSERT_TRUE(launcher.app) << launcher.error->code;
  ASSERT_TRUE(launcher.call("authenticate_project", std::string(kSteveLogin))->ok);

  auto prompt = launcher.call("microsoft_begin");
  ASSERT_TRUE(prompt && prompt->ok) << prompt->json_text;
  EXPECT_EQ(prompt->json_text, R"({"userCode":"ABCD-1234","verificationUri":"https://www.microsoft.com/link","expiresIn":900})");
  // The list holds exactly one entry: the browser was sent once, to the address that the prompt
  // also shows.
  EXPECT_EQ(world.opened_urls(), (std::vector<std::string>{"https://www.microsoft.com/link"}));
  EXPECT_EQ(prompt->json_text.find("dc-secret"), std::string::npos);

  // Only two answers are queued. The third poll finds the queue empty and succeeds, which makes
  // the three token requests counted below.
  world.microsoft.token_polls = {FakeMicrosoft::pending(), FakeMicrosoft::slow_down()};
  auto completed = launcher.call("microsoft_complete");
  ASSERT_TRUE(completed && completed->ok) << completed->json_text;
  EXPECT_EQ(completed->json_text, std::string(R"({"user":)") + std::string(kSteveUser) +
                                      R"(,"linked":true,"premiumName":null,"premiumNameConflict":false})");
  // The poll waited on the launcher's clock: five seconds twice, then ten once slow_down came.
  using std::chrono::seconds;
  EXPECT_EQ(world.clock->waits(), (std::vector<seconds>{seconds(5), seconds(5), seconds(10)}));
  EXPECT_EQ(world.microsoft.server.requests_to("/consumers/oauth2/v2.0/token").size(), 3u);
  EXPECT_EQ(world.accounts.account("steve").microsoft_token, auth_testing::kMinecraftToken);
  const auto links = world.server.requests_to("/api/v1/me/microsoft");
  ASSERT_EQ(links.size(), 1u);
  // The link request is made with the token of the session that was signed in before the flow
  // began.
  EXPECT_EQ(links[0].header("authorization"), "Bearer access-1");
  // The device code was used up: completing again needs a new begin.
  EXPECT_EQ(refusal_code(launcher.call("microsoft_complete")), "MICROSOFT_FLOW_NOT_STARTED");
  // The token passes through the launcher on its way to the project and must not be written to the
  // log.
  EXPECT_EQ(launcher.log_text().find(auth_testing::kMinecraftToken), std::string::npos);
}

TEST(MicrosoftFlowThroughDispatcher, LinkedAccountSignsInWithoutASession) {
  MicrosoftWorld world;
  LauncherFixture& launcher = *world.launcher;
  ASSERT_TRUE(launcher.app);
  // The account is copied, given the token the Microsoft fake will lead to, and added again, so
  // the project already knows the link before the flow starts.
  FakeAccount linked = world.accounts.account("steve");
  linked.microsoft_token = auth_testing::kMinecraftToken;
  world.accounts.add_account(linked);

  ASSERT_TRUE(launcher.call("microsoft_begin")->ok);
  auto completed = launcher.call("microsoft_complete");
  ASSERT_TRUE(completed && completed->ok) << completed->json_text;
  // False although the account has a link: the field tells whether this flow made one. The empty
  // list of link requests below confirms that it did not.
  EXPECT_EQ(parsed(*completed)["linked"], false);
  EXPECT_EQ(write_json(parsed(*completed)["user"]), kSteveUser);
  EXPECT_TRUE(world.server.requests_to("/api/v1/me/microsoft").empty());
  const auto secret = stored_secret(world.data, kSessionSecretLabel);
  ASSERT_TRUE(secret);
  // No earlier login took place in this test, so `access-1` shows that the Microsoft sign-in
  // itself opened and stored the session.
  EXPECT_TRUE(secret->starts_with(R"({"access_token":"access-1",)")) << *secret;
  // The stored session is what a restart picks up.
  auto restored = launcher.call("restore_session");
  ASSERT_TRUE(restored && restored->ok) << restored->json_text;
  EXPECT_EQ(restored->json_text, kSteveUser);
}

TEST(MicrosoftFlowThroughDispatcher, CancelDuringThePollEndsItAndANewBeginStartsAfresh) {
  MicrosoftWorld world;
  LauncherFixture& launcher = *world.launcher;
  ASSERT_TRUE(launcher.app);
  ASSERT_TRUE(launcher.call("microsoft_begin")->ok);
  // Three pending answers are queued so that the polling would go on by itself; only the cancel
  // can end it after two.
  world.microsoft.token_polls = {FakeMicrosoft::pending(), FakeMicrosoft::pending(), FakeMicrosoft::pending()};
  // The player presses cancel while the launcher waits between two polls.
  std::optional<CallOutcome> cancel_reply;
  int sleeps = 0;
  // The order is wait, poll, wait, poll. The hook acts in the second wait, after the first poll,
  // and the poll that follows is the last, which gives the two token requests checked below. Since
  // the hook runs inside that wait, microsoft_cancel has to answer while microsoft_complete is
  // still going on.
  world.clock->on_sleep = [&] {
    if (++sleeps == 2) cancel_reply = launcher.call("microsoft_cancel");
  };

  auto completed = launcher.call("microsoft_complete");
  EXPECT_EQ(refusal_code(completed), "MICROSOFT_CANCELLED") << completed->json_text;
  EXPECT_EQ(parsed(*completed)["message"], "Вход через Microsoft отменён.");
  ASSERT_TRUE(cancel_reply && cancel_reply->ok);
  EXPECT_EQ(cancel_reply->json_text, "null");
  // The poll that was under way when cancel came is the last one.
  EXPECT_EQ(world.microsoft.server.requests_to("/consumers/oauth2/v2.0/token").size(), 2u);
  // A cancelled flow must not reach the project or store a session, even though its last poll was
  // still sent.
  EXPECT_TRUE(world.server.requests_to("/api/v1/auth/microsoft/login").empty());
  EXPECT_FALSE(stored_secret(world.data, kSessionSecretLabel));
  EXPECT_EQ(refusal_code(launcher.call("microsoft_complete")), "MICROSOFT_FLOW_NOT_STARTED");

  // A new begin clears the cancel request; without a link the sign-in is refused by the project.
  world.clock->on_sleep = nullptr;
  ASSERT_TRUE(launcher.call("microsoft_begin")->ok);
  EXPECT_EQ(refusal_code(launcher.call("microsoft_complete")), "MICROSOFT_NOT_LINKED");
  // The single request belongs to the second flow, as the list was empty after the cancelled one.
  // The project was asked and found no link, so the refusal above is its answer.
  EXPECT_EQ(world.server.requests_to("/api/v1/auth/microsoft/login").size(), 1u);
}

}  // namespace
}  // namespace varn
