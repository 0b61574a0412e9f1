// The demo project as a person meets it: the launcher signs in with the README's account, lists
// the three servers and installs the signed demo build; the installed Java runs; the demo game
// answers the join socket; the state folder is reused; the server program runs once per folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "core/protected_secrets.hpp"
#include "demo/demo_project.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"

// Drives the demo project end to end with Google Test, mixing code run inside the test process
// with real child processes. Most tests open a state folder in a temporary directory, run a demo
// server on it and either drive a launcher against that server's policy or call its HTTPS API
// directly. State that must outlive a server or launcher travels through the state folder and the
// launcher's data folder, so a second object on the same folder picks up where the first stopped.
// The game and server-program tests spawn executables instead and judge them by exit status,
// captured output and what crosses a socket.
extern char** environ;

namespace varn::demo {
namespace {

using testkit::CallOutcome;
using testkit::LauncherFixture;

// Every launcher made by launcher_for is given this value in place of a machine id read from the
// host, so launchers that share a data folder within a test also agree on the machine they run on.
constexpr std::string_view kMachineId = "5a4b3c2d1e0f98877665544332211000";
// The JSON is glued together without escaping, so the demo user name and password must not contain
// a quote or a backslash, or the request would no longer parse.
const std::string kLogin = R"({"request": {"identifier": ")" + std::string(kDemoUsername) + R"(", "password": ")" +
                           std::string(kDemoPassword) + R"("}})";

DemoServerOptions test_options() {
  DemoServerOptions options;
  options.game = {VARN_DEMO_JVM, VARN_DEMO_GAME_JAR, VARN_DEMO_JOIN_PROOF_JAR};
  // Port numbers are known only once the server exists, so tests ask the running server for them
  // through policy_text() or its port() and never write them down.
  options.ephemeral_ports = true;
  options.pace.piece_bytes = 0;
  return options;
}

// A missing outcome and text that does not parse both come back as a default Json, which hides the
// difference. Callers therefore check the outcome itself first and use this only to look inside
// it.
Json parsed(const std::optional<CallOutcome>& outcome) {
  if (!outcome) return Json();
  auto value = parse_json_strict(outcome->json_text);
  return value ? *value : Json();
}

// A launcher in `data` that trusts the demo server as it runs now; `realtime_quickly` has its
// realtime task poll and reconnect within a tenth of a second.
std::unique_ptr<LauncherFixture> launcher_for(const DemoServer& server, const DemoState& state, const fs::path& data,
                                              bool realtime_quickly = false) {
  // The policy text is taken from the running server at this moment. After a server is replaced, a
  // new launcher has to be made for the new one, while `data` may stay the same to carry the
  // session over.
  return std::make_unique<LauncherFixture>(server.policy_text(), [&](SetupOptions& options) {
    options.data_dir = data;
    // The demo server's certificate comes from the state folder's own authority, which no system
    // trust store knows, so HTTPS to it would fail without this extra root.
    options.state.http->extra_ca_pem = state.certificates.ca_pem;
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
    if (realtime_quickly) {
      options.realtime.signed_out_poll = std::chrono::milliseconds(100);
      options.realtime.initial_delay = std::chrono::milliseconds(100);
    }
  });
}

// Runs a program with `environment` added to ours; its standard output and error, and its
// exit status (-1 when it did not end within the time-out and was killed).
struct RunResult {
  // Also stays -1 when the program could not be started, and is set to -1 when a signal ended it,
  // so 0 means only a normal exit with success.
  int status = -1;
  // Both streams share one pipe, so the text is in the order it was written, and a failed check
  // can print all of it.
  std::string output;
};

// Spawns the program with both output streams on one pipe, drains that pipe until it closes or
// time runs out, then reaps the child. Reading while the child runs matters: a full pipe would
// block a talkative child before it could exit.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
  int pipe_ends[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on
  // descriptors 1 and 2 do not carry the flag and so survive the exec.
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  // The extra entries go in front of the inherited ones, so a lookup that takes the first match,
  // as getenv usually does, finds the caller's value when a name occurs twice.
  std::vector<std::string> env_texts = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  std::vector<char*> env;
  // Pointers are taken only after env_texts is complete. Taken earlier, they could dangle, because
  // a growing vector moves its strings and short ones keep their characters inside the object.
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  // posix_spawn wants pointers to non-const characters, so the arguments are copied and the
  // pointers are taken from the copy. The copy must live until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& text : args) raw.push_back(text.data());
  raw.push_back(nullptr);
  pid_t child = 0;
  // This variant does not search PATH, so the first argument has to be a path to the executable.
  // Failure is reported by the returned error number, not through errno.
  const int spawned = ::posix_spawn(&child, raw[0], &actions, nullptr, raw.data(), env.data());
  // The parent's write end has to be closed as well: while it is open, read would never report the
  // end of the output and the loop below would run until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  RunResult result;
  // Without a child there is nothing to read or wait for, so the default result goes back: status
  // -1 and no output.
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{pipe_ends[0], POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop look at the deadline again even when the child
    // prints nothing. An interrupted poll returns -1 and is simply tried again.
    if (::poll(&entry, 1, 200) <= 0) continue;
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    // Zero means that the last holder of the write end has closed it, which normally happens when
    // the child exits. A read error ends the loop in the same way.
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // The exit code counts only for a normal exit seen before the deadline. A program that returned
  // 3 in time gives 3; one killed by a signal or found too late gives -1.
  result.status = WIFEXITED(status) && std::chrono::steady_clock::now() < deadline ? WEXITSTATUS(status) : -1;
  return result;
}

// ---------------------------------------------------------------------------------------------

class DemoProjectFlow : public ::testing::Test {
 protected:
  // Declaration order matters here: `state` and `data` are initialised from `dir`, and members are
  // destroyed in reverse, so the folder is removed last. Google Test builds a new fixture for each
  // test, so nothing leaks from one test to the next.
  testkit::TempDir dir;
  DemoState state = open_demo_state(dir / "state");
  fs::path data = dir / "data";
};

TEST_F(DemoProjectFlow, DemoAccountSignsInSeesThreeServersAndInstallsTheSignedBuild) {
  DemoServer server(state, test_options());
  auto launcher = launcher_for(server, state, data);
  ASSERT_TRUE(launcher->app) << launcher->error->code;

  // A refused sign-in is still an answered call: the outcome exists, `ok` is false and the JSON
  // carries the error code instead of a user.
  auto wrong = launcher->call("authenticate_project", R"({"request": {"identifier": "demo", "password": "nope"}})");
  ASSERT_TRUE(wrong && !wrong->ok);
  EXPECT_EQ(parsed(wrong)["code"], "AUTH_REQUIRED") << wrong->json_text;

  auto signed_in = launcher->call("authenticate_project", kLogin);
  ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  const Json user = parsed(signed_in);
  EXPECT_EQ(user["username"], kDemoUsername);
  EXPECT_TRUE(parse_uuid(user["minecraft_uuid"].get<std::string>()));

  auto listed = launcher->call("list_servers");
  ASSERT_TRUE(listed && listed->ok) << listed->json_text;
  const Json items = parsed(listed)["items"];
  ASSERT_EQ(items.size(), 3u) << listed->json_text;
  struct Expected {
    std::string_view id;
    std::string_view status;
    bool maintenance;
    bool has_build;
  };
  // Rows are compared by position, so the order of the list is checked too. Maintenance is
  // separate from status: the second server is online and in maintenance at once, and only the
  // first offers a build.
  const Expected expected[] = {{kPlayableServerId, "online", false, true},
                               {kMaintenanceServerId, "online", true, false},
                               {kOfflineServerId, "offline", false, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(items[i]["id"], expected[i].id);
    EXPECT_EQ(items[i]["status"], expected[i].status);
    EXPECT_EQ(items[i]["maintenance"], expected[i].maintenance);
    EXPECT_EQ(items[i]["build_id"].is_string(), expected[i].has_build);
  }

  const std::string prepare = R"({"request": {"serverId": ")" + std::string(kPlayableServerId) + R"("}})";
  auto prepared = launcher->call("prepare_build", prepare);
  ASSERT_TRUE(prepared && prepared->ok) << prepared->json_text;
  // The shell keeps the events the launcher sent to the page. The last one has to be the final
  // state, or the page would go on showing an installation that is over.
  auto events = launcher->shell.events();
  ASSERT_FALSE(events.empty());
  const Json last = *parse_json_strict(events.back().payload);
  EXPECT_EQ(last["state"], "idle");
  // The text tells the player that the build's signature and SHA-256 were checked and its files
  // are ready. It is compared exactly, so rewording it in the launcher means changing it here.
  EXPECT_EQ(last["message"], "Подпись и SHA-256 сборки проверены. Файлы готовы.");

  // Every file arrived as signed, and the pinned Java is the machine's JVM behind the wrapper.
  const fs::path instance = data / "instances" / std::string(kPlayableServerId);
  // The comparison runs over the files the server holds in memory, byte for byte, so a file that
  // is missing, cut short or altered on disk fails under its own path.
  for (const auto& file : server.build().files) {
    EXPECT_EQ(testkit::read_text_file(instance / file.path), std::string(file.content.begin(), file.content.end()))
        << file.path;
  }
  const fs::path java = instance / "java" / "bin" / "java";
  // This is asserted before the file is run because without the owner's execute bit the spawn
  // would fail, and the only sign of it would be a status of -1 with empty output.
  ASSERT_NE(fs::status(java).permissions() & fs::perms::owner_exec, fs::perms::none);
  const RunResult version = run_program({java.string(), "-version"});
  EXPECT_EQ(version.status, 0) << version.output;
  // Java prints its version in double quotes, and on standard error, which run_program captures as
  // well. Searching with the quotes stops 17.0.1 from matching inside 17.0.10.
  EXPECT_NE(version.output.find('"' + java_version_of(VARN_DEMO_JVM) + '"'), std::string::npos) << version.output;

}

TEST_F(DemoProjectFlow, SessionSurvivesARestartOfTheServerAndSignOutEndsIt) {
  {
    // Server and launcher both end with this block, so the session can reach the next pair only
    // through what was written to the state and data folders.
    DemoServer server(state, test_options());
    auto launcher = launcher_for(server, state, data);
    ASSERT_TRUE(launcher->call("authenticate_project", kLogin)->ok);
  }
  DemoServer restarted(state, test_options());
  {
    auto launcher = launcher_for(restarted, state, data);
    // No credentials are given in this block: the user name has to come from the session stored by
    // the earlier launcher and accepted by the restarted server.
    auto restored = launcher->call("restore_session");
    ASSERT_TRUE(restored && restored->ok) << restored->json_text;
    EXPECT_EQ(parsed(restored)["username"], kDemoUsername);
    auto logged_out = launcher->call("logout");
    ASSERT_TRUE(logged_out && logged_out->ok) << logged_out->json_text;
  }
  auto launcher = launcher_for(restarted, state, data);
  auto restored = launcher->call("restore_session");
  ASSERT_TRUE(restored && restored->ok) << restored->json_text;
  // Having no session is a normal answer, not an error: the call succeeds and its JSON is null.
  // The launcher is new, so this also shows that the sign-out was stored and not just held in
  // memory.
  EXPECT_EQ(restored->json_text, "null");
  // No token or password is kept in the clear in the server's state.
  const std::string accounts = testkit::read_text_file(state.accounts_file());
  // The two checks belong together. The password's absence alone would also hold for an empty
  // file; the argon2id marker shows that a password hash was really written.
  EXPECT_EQ(accounts.find(kDemoPassword), std::string::npos);
  EXPECT_NE(accounts.find("$argon2id$"), std::string::npos);
}

TEST_F(DemoProjectFlow, JoinSessionsAndCrashReportsNeedASession) {
  DemoServer server(state, test_options());
  // The API is called directly here, so statuses and bodies are those of the server, with no
  // launcher in between to translate them. Certificate checks stay on and use the authority file
  // from the state folder.
  httplib::SSLClient client("127.0.0.1", server.api().server().port());
  client.set_ca_cert_path(state.ca_file().string());
  client.enable_server_certificate_verification(true);
  auto unauthenticated = client.Post("/api/v1/join-sessions", R"({"server_id":"x"})", "application/json");
  ASSERT_TRUE(unauthenticated);
  EXPECT_EQ(unauthenticated->status, 401);

  // A token of a fresh sign-in, straight from the API.
  auto login = client.Post("/api/v1/auth/login",
                           R"({"device":{"fingerprint":"f","name":"n","os":"o"},"identifier":"demo","password":")" +
                               std::string(kDemoPassword) + R"("})",
                           "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body)["access_token"];
  httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  struct Case {
    std::string name;
    std::string server_id;
    std::string build_id;
    int status;
  };
  // Each refused row differs from the accepted one in a single respect. The last row has the same
  // ids as the first; its manifest hash is swapped below, picked by the row's name.
  const Case cases[] = {{"playable", std::string(kPlayableServerId), std::string(kDemoBuildId), 200},
                        {"maintenance", std::string(kMaintenanceServerId), std::string(kDemoBuildId), 409},
                        {"offline", std::string(kOfflineServerId), std::string(kDemoBuildId), 409},
                        {"another build", std::string(kPlayableServerId), "00000000-0000-4000-8000-000000000000", 409},
                        {"another manifest", std::string(kPlayableServerId), std::string(kDemoBuildId), 409}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixty-four zeros have the length and characters of a SHA-256 in hex, so this value is
    // refused for not matching the build and not for its form.
    const std::string manifest = c.name == "another manifest" ? std::string(64, '0') : server.build().payload_sha256;
    const std::string body = R"({"build_id":")" + c.build_id + R"(","manifest_sha256":")" + manifest +
                             R"(","server_id":")" + c.server_id + R"("})";
    auto reply = client.Post("/api/v1/join-sessions", bearer, body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // A refused request carries no credential, so the checks below apply to the accepted row only.
    if (c.status != 200) continue;
    const auto credential = nlohmann::json::parse(reply->body);
    EXPECT_EQ(credential["username"], kDemoUsername);
    EXPECT_EQ(credential["server"]["id"], kPlayableServerId);
    const std::string ticket = credential["ticket"];
    EXPECT_GE(ticket.size(), 32u);
    EXPECT_LE(ticket.size(), 128u);
    // The ticket may use only letters, digits, underscore and hyphen, the alphabet of URL-safe
    // base64, so it can stand in JSON or a URL without escaping.
    EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos);
    EXPECT_TRUE(parse_uuid(credential["launch_session_id"].get<std::string>()));
  }

  // A consented crash report is acknowledged with its own id and listed for its player only.
  const std::string report_id = "7d6c5b4a-3f2e-4d1c-8b0a-9f8e7d6c5b4a";
  const std::string report = R"({"build_id":")" + std::string(kDemoBuildId) +
                             R"(","consent":true,"exit_code":-1,"launcher_version":"0.1.1","report":"boom","report_id":")" +
                             report_id + R"("})";
  auto uploaded = client.Post("/api/v1/crash-reports", bearer, report, "application/json");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 201) << uploaded->body;
  EXPECT_EQ(nlohmann::json::parse(uploaded->body)["id"], report_id);
  auto listed = client.Get("/api/v1/crash-reports", bearer);
  ASSERT_TRUE(listed && listed->status == 200);
  const auto items = nlohmann::json::parse(listed->body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], report_id);
  // The list names the report but must not hand its text back; "boom" is the body that was
  // uploaded above.
  EXPECT_EQ(listed->body.find("boom"), std::string::npos);
  auto anonymous = client.Post("/api/v1/crash-reports", report, "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

// The realtime events the launcher relayed to the page so far, in order.
std::vector<Json> realtime_events(const LauncherFixture& launcher) {
  std::vector<Json> events;
  // Each call walks all events since the launcher started and returns them again. A caller that
  // polls must start from an empty list each time or it would count events twice. Payloads that do
  // not parse are left out.
  for (const auto& event : launcher.shell.events()) {
    if (event.name != "launcher://realtime") continue;
    if (auto value = parse_json_strict(event.payload)) events.push_back(*value);
  }
  return events;
}

TEST_F(DemoProjectFlow, StoreFriendsDevicesAndAChatPartnerWhoAnswersOnTheRealtimeStream) {
  DemoServer server(state, test_options());
  auto launcher = launcher_for(server, state, data, /*realtime_quickly=*/true);
  ASSERT_TRUE(launcher->app) << launcher->error->code;
  // The checks inside are EXPECT and not ASSERT because a fatal assertion returns without a value,
  // which a lambda with a result cannot do. A failed call therefore goes on and shows up again in
  // the caller's checks.
  auto get = [&](std::string_view resource) {
    auto outcome = launcher->call("api_get", R"({"resource":")" + std::string(resource) + R"("})");
    EXPECT_TRUE(outcome && outcome->ok) << resource << ": " << (outcome ? outcome->json_text : "no reply");
    return parsed(outcome);
  };

  // The store is public: its products are there before anyone signs in.
  const Json store = get("store");
  EXPECT_EQ(store["enabled"], true);
  EXPECT_EQ(store["checkout_available"], true);
  ASSERT_EQ(store["items"].size(), 3u) << store.dump();
  for (const auto& product : store["items"]) {
    SCOPED_TRACE(product.dump());
    EXPECT_TRUE(parse_uuid(product["id"].get<std::string>()));
    EXPECT_GT(product["price_minor"].get<std::int64_t>(), 0);
    EXPECT_EQ(product["currency"], "RUB");
    // What a product grants depends on its kind: a rank names the rank as a string, and the others
    // give an amount of balance as a number.
    EXPECT_TRUE(product["kind"] == "rank" ? product["grant_rank"].is_string() : product["grant_balance"].is_number());
  }
  ASSERT_FALSE(store["providers"].empty());

  auto signed_in = launcher->call("authenticate_project", kLogin);
  ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  const std::string me = parsed(signed_in)["id"];
  EXPECT_GT(parsed(signed_in)["balance"].get<std::int64_t>(), 0);

  // Friends with their presence, one online, and the one incoming request merged in.
  const Json friends = get("friends");
  ASSERT_EQ(friends["items"].size(), 3u) << friends.dump();
  std::size_t online = 0;
  for (const auto& entry : friends["items"]) online += entry["presence"] == "online" ? 1 : 0;
  EXPECT_EQ(online, 1u);
  // The position matters beyond this check: the partner is entry 0, and the test later takes entry
  // 2 as a friend who is not the partner.
  EXPECT_EQ(friends["items"][0]["id"], kDemoPartnerId);
  EXPECT_EQ(friends["items"][0]["presence"], "online");
  ASSERT_EQ(friends["requests"].size(), 1u) << friends.dump();
  EXPECT_EQ(friends["requests"][0]["direction"], "incoming");
  EXPECT_EQ(friends["requests"][0]["sender_username"], kDemoRequesterName);

  const Json devices = get("devices")["items"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["current"], true);
  EXPECT_EQ(devices[1]["current"], false);
  // Revoking the laptop really revokes it: it stays listed with its time, this computer stays valid.
  auto revoked = launcher->call("api_action", R"({"action":"device_revoke","payload":{"device_id":")" +
                                                  devices[1]["id"].get<std::string>() + R"("}})");
  ASSERT_TRUE(revoked && revoked->ok) << revoked->json_text;
  // Revoking must keep the order of the list, because the entries are again told apart by index: 0
  // is this computer and 1 is the revoked laptop.
  const Json after_revoke = get("devices")["items"];
  ASSERT_EQ(after_revoke.size(), 2u);
  EXPECT_TRUE(after_revoke[0]["revoked_at"].is_null()) << after_revoke.dump();
  EXPECT_TRUE(after_revoke[1]["revoked_at"].is_string()) << after_revoke.dump();

  // The partner's conversation is listed and opens on a greeting.
  const Json conversations = get("conversations")["items"];
  ASSERT_EQ(conversations.size(), 1u) << conversations.dump();
  EXPECT_EQ(conversations[0]["peer_id"], kDemoPartnerId);
  EXPECT_EQ(conversations[0]["username"], kDemoPartnerName);
  auto history = [&] {
    auto outcome = launcher->call("api_action", R"({"action":"chat_history","payload":{"conversation_id":")" +
                                                    std::string(kDemoPartnerId) + R"("}})");
    EXPECT_TRUE(outcome && outcome->ok) << (outcome ? outcome->json_text : "no reply");
    return parsed(outcome)["items"];
  };
  ASSERT_EQ(history().size(), 1u);

  // The realtime stream is open before the message goes, so the reply cannot be missed.
  ASSERT_TRUE(server.api().realtime().wait_for_connections(1));
  auto sent = launcher->call("api_action", R"({"action":"chat_send","payload":{"conversation_id":")" +
                                               std::string(kDemoPartnerId) + R"(","body":"Привет, Алиса!"}})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  const Json mine = parsed(sent);
  EXPECT_EQ(mine["sender_id"], me);
  EXPECT_EQ(mine["body"], "Привет, Алиса!");

  // The reply comes on another path than the call that sent the message, so the relayed events are
  // polled every 50 ms for up to 30 seconds.
  std::optional<Json> reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : realtime_events(*launcher)) {
      if (event["type"] == "chat_message") reply = event["message"];
    }
    if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reply) << "no chat_message event arrived";
  EXPECT_EQ((*reply)["sender_id"], kDemoPartnerId);
  // Message ids grow with time, so the answer must have a higher id than the message it answers.
  EXPECT_GT((*reply)["id"].get<std::uint64_t>(), mine["id"].get<std::uint64_t>());
  EXPECT_FALSE((*reply)["body"].get<std::string>().empty());

  // Both messages are kept, newest first; the history read the greeting, so nothing is unread
  // but the reply.
  const Json items = history();
  // Three messages: the greeting, the one sent here and the partner's reply.
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[0]["id"], (*reply)["id"]);
  EXPECT_EQ(items[1]["id"], mine["id"]);
  // The count is asked after the second history load, which already contained the reply, so
  // nothing is left to count.
  EXPECT_EQ(get("conversations")["items"][0]["unread"], 0);

  // A friend who is not the partner gets the message and no answer; the player who asked for
  // friendship cannot be written to before the request is accepted.
  const std::string other = friends["items"][2]["id"];
  // `other` comes from the friends list fetched before the request is accepted, so it cannot be
  // the player whose request is still open.
  auto quiet = launcher->call("api_action", R"({"action":"chat_send","payload":{"conversation_id":")" + other +
                                                R"(","body":"hi"}})");
  ASSERT_TRUE(quiet && quiet->ok) << quiet->json_text;
  auto stranger = launcher->call("api_action", R"({"action":"chat_send","payload":{"conversation_id":")" +
                                                   std::string(kDemoRequesterId) + R"(","body":"hi"}})");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->ok) << stranger->json_text;
  EXPECT_EQ(parsed(stranger)["code"], "CHAT_UNAVAILABLE") << stranger->json_text;

  // Accepting the request makes a fourth friend and empties the requests.
  auto accepted = launcher->call("api_action", R"({"action":"friend_accept","payload":{"request_id":")" +
                                                   std::string(kDemoFriendRequestId) + R"("}})");
  ASSERT_TRUE(accepted && accepted->ok) << accepted->json_text;
  const Json after = get("friends");
  // The three friends from before plus the player just accepted. The message that was refused a
  // moment ago must now go through.
  EXPECT_EQ(after["items"].size(), 4u);
  EXPECT_TRUE(after["requests"].empty());
  auto welcomed = launcher->call("api_action", R"({"action":"chat_send","payload":{"conversation_id":")" +
                                                   std::string(kDemoRequesterId) + R"(","body":"hi"}})");
  ASSERT_TRUE(welcomed && welcomed->ok) << welcomed->json_text;
}

// The benches' burst: the partner's messages arrive in order on the realtime stream, spread over
// the time asked for, and the read mark of each is recorded as it arrives (only the burst's).
TEST_F(DemoProjectFlow, ABurstFromThePartnerArrivesInOrderAndItsReadMarksAreRecorded) {
  DemoServer server(state, test_options());
  auto launcher = launcher_for(server, state, data, /*realtime_quickly=*/true);
  ASSERT_TRUE(launcher->app) << launcher->error->code;
  auto signed_in = launcher->call("authenticate_project", kLogin);
  ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  // The stream opened for the new session may be replaced once at first; pushes to a stream the
  // client has left are lost, so the burst starts once one has stayed open for a second.
  testkit::FakeSseStream& realtime = server.api().realtime();
  ASSERT_TRUE(realtime.wait_for_connections(1));
  // A round counts as quiet when no new connection came during its second and exactly one stream
  // is open. If the count goes from 1 to 2, that round fails and the next one starts from 2. After
  // 20 rounds the test goes on regardless, and the checks on the burst decide.
  for (int i = 0; i < 20; ++i) {
    const std::size_t opened = realtime.connections();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (realtime.connections() == opened && realtime.open_streams() == 1) break;
  }

  constexpr std::size_t kCount = 12;
  const auto started = std::chrono::steady_clock::now();
  server.community().post_burst(kCount, std::chrono::milliseconds(600));
  std::vector<Json> burst;
  const auto deadline = started + std::chrono::seconds(30);
  while (burst.size() < kCount && std::chrono::steady_clock::now() < deadline) {
    // realtime_events returns everything since the start, so the list is rebuilt on each pass;
    // appending would repeat messages and reach twelve too early.
    burst.clear();
    for (const auto& event : realtime_events(*launcher)) {
      if (event["type"] == "chat_message") burst.push_back(event["message"]);
    }
    if (burst.size() < kCount) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(burst.size(), kCount);
  // A burst delivered all at once would fail here. The bound is a little below the 600 ms asked
  // for, so that small timing differences do not matter.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(burst[i]["sender_id"], kDemoPartnerId);
    EXPECT_EQ(burst[i]["body"], "Burst " + std::to_string(i + 1) + "/" + std::to_string(kCount));
  }

  // Every other read mark first, then the rest: the report keeps the order of arrival.
  std::vector<std::uint64_t> order;
  // The marks go out for positions 0, 2, 4, 6, 8, 10 and then 1, 3, 5, 7, 9, 11. A report sorted
  // by message id would already differ at its second entry.
  for (std::size_t i = 0; i < kCount; i += 2) order.push_back(burst[i]["id"].get<std::uint64_t>());
  for (std::size_t i = 1; i < kCount; i += 2) order.push_back(burst[i]["id"].get<std::uint64_t>());
  for (const std::uint64_t id : order) {
    auto read = launcher->call("api_action", R"({"action":"chat_read","payload":{"message_id":)" + std::to_string(id) + "}}");
    ASSERT_TRUE(read && read->ok) << read->json_text;
  }
  // A read mark of a message outside the burst is answered and not recorded.
  auto other = launcher->call("api_action", R"({"action":"chat_read","payload":{"message_id":1}})");
  ASSERT_TRUE(other && other->ok) << other->json_text;

  const Json report = server.community().burst_report();
  ASSERT_EQ(report["posted"].size(), kCount);
  // Thirteen read marks were sent, twelve for the burst and one for message 1, so a count of
  // twelve shows that the extra one was left out.
  ASSERT_EQ(report["reads"].size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(report["posted"][i][0], burst[i]["id"]);
    EXPECT_EQ(report["reads"][i][0].get<std::uint64_t>(), order[i]);
    // Each entry is a pair of message id and time. The marks were sent only after the whole burst
    // had arrived, so no read may be earlier than the last posting.
    EXPECT_GE(report["reads"][i][1].get<std::int64_t>(), report["posted"].back()[1].get<std::int64_t>());
  }
  // The times are in nanoseconds: first and last posting must lie at least 500 ms apart, out of
  // the 600 ms asked for.
  EXPECT_GE(report["posted"].back()[1].get<std::int64_t>() - report["posted"][0][1].get<std::int64_t>(), 500'000'000);

  // What was marked stays read: the history loaded again offers none of it as unread.
  auto history = launcher->call("api_action", R"({"action":"chat_history","payload":{"conversation_id":")" +
                                                   std::string(kDemoPartnerId) + R"("}})");
  ASSERT_TRUE(history && history->ok) << (history ? history->json_text : "no reply");
  const Json items = parsed(history)["items"];
  std::size_t seen = 0;
  for (const Json& message : items) {
    if (!message["body"].get<std::string>().starts_with("Burst ")) continue;
    ++seen;
    EXPECT_TRUE(message["read_at"].is_string()) << message["id"];
  }
  // Without this count the loop above would pass on a history that holds no burst message at all.
  EXPECT_EQ(seen, kCount);
}

TEST_F(DemoProjectFlow, CommunityRoutesRefuseWithoutASessionAndOrdersNeedAKnownProduct) {
  DemoServer server(state, test_options());
  httplib::SSLClient client("127.0.0.1", server.api().server().port());
  client.set_ca_cert_path(state.ca_file().string());
  client.enable_server_certificate_verification(true);
  const std::vector<std::string> private_paths = {"/api/v1/friends", "/api/v1/friends/requests",
                                                  "/api/v1/chat/conversations", "/api/v1/devices",
                                                  "/api/v1/store/orders",
                                                  "/api/v1/chat/" + std::string(kDemoPartnerId) + "/messages"};
  // None of these requests carries a token, so the 401 must come before any data of the account is
  // given out.
  for (const std::string& path : private_paths) {
    SCOPED_TRACE(path);
    auto reply = client.Get(path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  auto login = client.Post("/api/v1/auth/login",
                           R"({"device":{"fingerprint":"f","name":"n","os":"o"},"identifier":"demo","password":")" +
                               std::string(kDemoPassword) + R"("})",
                           "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body)["access_token"];
  httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  struct Case {
    std::string name;
    std::string product_id;
    std::string provider;
    int status;
    std::string payment_host;
  };
  // Each provider has its own payment host. The expected prefix ends in a slash, so a longer host
  // name that merely begins the same way does not match. The unknown product has a well-formed id,
  // so it is refused as not found.
  const Case cases[] = {{"yookassa", std::string(kDemoProductIds[0]), "yookassa", 201, "https://yoomoney.ru/"},
                        {"cloudpayments", std::string(kDemoProductIds[1]), "cloudpayments", 201, "https://orders.cloudpayments.ru/"},
                        {"unknown product", "00000000-0000-4000-8000-000000000000", "yookassa", 404, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.Post("/api/v1/store/orders", bearer,
                             R"({"product_id":")" + c.product_id + R"(","provider":")" + c.provider + R"("})", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status != 201) continue;
    EXPECT_TRUE(nlohmann::json::parse(reply->body)["payment_url"].get<std::string>().starts_with(c.payment_host)) << reply->body;
  }
  auto orders = client.Get("/api/v1/store/orders", bearer);
  ASSERT_TRUE(orders && orders->status == 200);
  const auto items = nlohmann::json::parse(orders->body)["items"];
  // Only the two accepted orders are listed; the one refused with 404 must leave no trace.
  ASSERT_EQ(items.size(), 2u) << orders->body;
  EXPECT_EQ(items[0]["status"], "pending");
  EXPECT_FALSE(items[0].contains("username"));

  // Revoking the current device ends the account's sessions.
  auto revoke = client.Delete("/api/v1/devices/" + std::string(kDemoDeviceIds[0]), bearer);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->status, 204);
  auto refused = client.Get("/api/v1/devices", bearer);
  ASSERT_TRUE(refused);
  // The same token worked for the order list just before, so the refusal comes from the revocation
  // and not from a bad token.
  EXPECT_EQ(refused->status, 401);
}

TEST(DemoState, IsMadeOnceAndReusedAndABuildChangeTakesTheNextSequence) {
  testkit::TempDir dir;
  const DemoState first = open_demo_state(dir / "state", 40001, 40002);
  // Different ports are asked for on purpose: the folder already exists, so the checks below
  // expect 40001 and 40002 and not these.
  const DemoState again = open_demo_state(dir / "state", 50001, 50002);
  EXPECT_EQ(again.certificates.ca_pem, first.certificates.ca_pem);
  EXPECT_EQ(again.signing_key().public_key_base64(), first.signing_key().public_key_base64());
  EXPECT_EQ(again.api_port, 40001);  // ports belong to the folder once it exists
  EXPECT_EQ(again.files_port, 40002);
  EXPECT_EQ(testkit::read_text_file(first.ca_file()), first.certificates.ca_pem);
  // The policy file has to agree with the state it was made from, since it tells a launcher which
  // origins to use and which key signs manifests.
  const Json policy = *parse_json_strict(testkit::read_text_file(first.policy_file()));
  EXPECT_EQ(policy["api_origin"], "https://127.0.0.1:40001");
  EXPECT_EQ(policy["manifest_public_keys"]["demo-key-1"], first.signing_key().public_key_base64());
  EXPECT_EQ(policy["approved_sources"][0]["origin"], "https://127.0.0.1:40002");

  DemoGameFiles game{VARN_DEMO_JVM, VARN_DEMO_GAME_JAR, VARN_DEMO_JOIN_PROOF_JAR};
  const std::string origin = "https://127.0.0.1:40002";
  const DemoBuild built = make_demo_build(first, game, origin);
  // With the same state and the same game files, building again must give the identical signed
  // envelope and leave the sequence alone, so restarting a server does not publish a new build.
  const DemoBuild rebuilt = make_demo_build(again, game, origin);
  EXPECT_EQ(rebuilt.envelope, built.envelope);
  EXPECT_EQ(rebuilt.sequence, built.sequence);

  // A rebuilt game jar is a new signed build, never a second payload under one sequence.
  const fs::path changed_jar = dir / "changed.jar";
  // Appending a few characters is enough to change the jar's hash, and so the payload, without
  // touching the jar the other tests use.
  testkit::write_text_file(changed_jar, testkit::read_text_file(VARN_DEMO_GAME_JAR) + "changed");
  game.game_jar = changed_jar;
  const DemoBuild changed = make_demo_build(again, game, origin);
  EXPECT_EQ(changed.sequence, built.sequence + 1);
  EXPECT_NE(changed.payload_sha256, built.payload_sha256);
}

// ---------------------------------------------------------------------------------------------
// The demo game's side of the join socket, headless.

std::string join_frame(const std::vector<std::string>& fields) {
  // The frame is four magic characters, one byte with the value 1, then each field as a two-byte
  // length followed by its bytes.
  std::string frame = "VNJP";
  frame += '\x01';
  for (const auto& field : fields) {
    // The high byte goes first. A ticket of 43 characters has the length bytes 0x00 0x2b. Two
    // bytes hold at most 65535, so a field must not be longer than that.
    frame += static_cast<char>((field.size() >> 8) & 0xff);
    frame += static_cast<char>(field.size() & 0xff);
    frame += field;
  }
  return frame;
}

struct GameRun {
  int status = -1;
  // Stays empty when the game closed the socket without sending a byte, which the tests tell apart
  // from an answer of any value.
  std::optional<std::uint8_t> answer;
  std::string output;
};

// Starts the demo game with the join socket at `socket_path`, hands it `frame` and reads its answer.
GameRun run_game_with(const fs::path& socket_path, const std::string& frame, const std::string& player) {
  // The socket is bound and listening before the game is started, so the game's connection attempt
  // cannot come too early.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket address has room for a short path only, and snprintf would cut a longer one, so the
  // socket must lie in a folder with a short name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);

  GameRun run;
  // The socket side runs on its own thread because run_program blocks this one until the game
  // exits. Without it the game would wait for a frame nobody sends.
  std::thread server([&] {
    pollfd entry{listener, POLLIN, 0};
    // A game that never connects must not hang the test: after two minutes the thread gives up and
    // leaves the answer empty.
    if (::poll(&entry, 1, 120000) <= 0) return;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    EXPECT_EQ(::write(peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::shutdown(peer, SHUT_WR);  // a frame cut short ends there, not in a wait on both sides
    pollfd readable{peer, POLLIN, 0};
    std::uint8_t byte = 0;
    // A read of 0 means the game hung up without answering, so only a real byte is stored.
    if (::poll(&readable, 1, 120000) > 0 && ::read(peer, &byte, 1) == 1) run.answer = byte;
    ::close(peer);
  });
  // The value to acknowledge with is passed as a Java system property and the socket path in the
  // environment. Headless mode lets the game run without a display.
  const RunResult result =
      run_program({VARN_DEMO_JVM, "-Djava.awt.headless=true", "-Dvarnolet.join.ack=" + std::to_string(kDemoJoinAck), "-cp",
                   VARN_DEMO_GAME_JAR, "net.varnolet.demo.DemoGame", "--username", player, "--server", "127.0.0.1",
                   "--port", "25565"},
                  {"VARN_JOIN_PIPE=" + socket_path.string()});
  // The thread writes to `run` and uses `listener`, so it has to finish before either is read or
  // closed.
  server.join();
  ::close(listener);
  run.status = result.status;
  run.output = result.output;
  return run;
}

TEST(DemoGame, ReadsTheJoinFrameAndAnswersTheAcknowledgement) {
  testkit::TempDir dir;
  // Long and uniform on purpose, so that finding it in the output can only mean that the game
  // printed the ticket.
  const std::string ticket(43, 't');
  // The order of the fields is part of the format. The fourth is the player's name and has to
  // equal the name the game is started with.
  const std::vector<std::string> fields = {ticket, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
                                           "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f", "demo",
                                           std::string(kPlayableServerId)};
  const GameRun run = run_game_with(dir / "join.sock", join_frame(fields), "demo");
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(run.answer) << run.output;
  EXPECT_EQ(*run.answer, kDemoJoinAck);
  EXPECT_NE(run.output.find("join credential received for demo"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(ticket), std::string::npos) << "the ticket reached the game's output";
}

TEST(DemoGame, RefusesAFrameItCannotReadOrForAnotherPlayer) {
  struct Case {
    std::string name;
    std::string frame;
    bool answers;
  };
  // The frame is well formed, but its player is "someone" while the game runs as "demo".
  const std::vector<std::string> other = {std::string(43, 't'), "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
                                          "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f", "someone",
                                          std::string(kPlayableServerId)};
  std::string wrong_magic = join_frame(other);
  wrong_magic[0] = 'X';
  // The first 20 bytes of a frame are 5 of header, 2 of length and 13 of the 43 ticket characters,
  // so the cut falls inside the first field. Only the frame that can be read to its end gets an
  // answer, though the game must exit with 1 in all three cases.
  const Case cases[] = {{"another player", join_frame(other), true},
                        {"wrong magic", wrong_magic, false},
                        {"cut short", join_frame(other).substr(0, 20), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder because bind fails on a path where a socket file already exists.
    testkit::TempDir dir;
    const GameRun run = run_game_with(dir / "join.sock", c.frame, "demo");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.answer.has_value(), c.answers) << run.output;
  }
}

// ---------------------------------------------------------------------------------------------
// The server program

std::uint16_t free_port() {
  // The port in the address is left at zero, which asks the kernel to pick an unused one;
  // getsockname then tells which it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(DemoServerProgram, ServesOncePerStateFolderAndStopsOnTerm) {
  testkit::TempDir dir;
  const std::string state = (dir / "state").string();
  const std::string api = std::to_string(free_port());
  const std::string files = std::to_string(free_port());
  // This run only prepares the folder and exits. The ports go in here and nowhere else: the later
  // start passes none and must find them in the folder.
  const RunResult init = run_program({VARN_DEMO_SERVER, "--state", state, "--init-only", "--api-port", api, "--files-port", files});
  ASSERT_EQ(init.status, 0) << init.output;
  EXPECT_TRUE(fs::exists(dir / "state" / "policy.json"));

  // run_program returns only when its program has ended, so the server, which has to keep running,
  // is spawned by hand with its standard output on a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  std::vector<std::string> args = {VARN_DEMO_SERVER, "--state", state};
  std::vector<char*> raw;
  for (auto& text : args) raw.push_back(text.data());
  raw.push_back(nullptr);
  pid_t first = 0;
  ASSERT_EQ(::posix_spawn(&first, raw[0], &actions, nullptr, raw.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[1024];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Output is collected and searched as a whole because the word may be split between two reads.
  while (output.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{pipe_ends[0], POLLIN, 0};
    if (::poll(&entry, 1, 200) <= 0) continue;
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_NE(output.find("ready\n"), std::string::npos) << output;
  EXPECT_NE(output.find("api: https://127.0.0.1:" + api + "\n"), std::string::npos) << output;

  const RunResult second = run_program({VARN_DEMO_SERVER, "--state", state});
  // The first server is still running on the same folder, so the second must give up by itself,
  // with exit status 3.
  EXPECT_EQ(second.status, 3) << second.output;

  // A launcher still listening on the realtime stream must not keep the server from stopping.
  std::atomic<bool> streaming = false;
  // The request blocks for as long as the stream is open, so it needs a thread of its own while
  // this one stops the server.
  std::thread listener([&] {
    httplib::SSLClient client("127.0.0.1", static_cast<int>(std::stoi(api)));
    client.set_ca_cert_path((dir / "state" / "tls" / "ca.pem").string());
    client.enable_server_certificate_verification(true);
    // Longer than the 60 seconds the server gets to stop, so a quiet stream does not make the
    // client hang up first and spare the server the case under test.
    client.set_read_timeout(std::chrono::seconds(120));
    client.Get(
        "/api/v1/realtime/events",
        [&](const httplib::Response&) {
          // Set when the response headers arrive, which is the proof that the stream is open.
          // Returning true here and in the data callback keeps the client listening.
          streaming = true;
          return true;
        },
        [](const char*, std::size_t) { return true; });
  });
  const auto opened_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The signal must not be sent before the stream is open, or the test would only show that an
  // idle server stops.
  while (!streaming && std::chrono::steady_clock::now() < opened_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(streaming) << "the realtime stream did not open";

  ::kill(first, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 while the child still runs, so the wait can have an end. Any
  // other result leaves the loop.
  while ((ended = ::waitpid(first, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < stop_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server is killed here not just to tidy up: its end closes the stream, and the listener
  // thread could otherwise keep join waiting.
  if (ended == 0) {
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
    ADD_FAILURE() << "the server did not stop on SIGTERM while a realtime stream was open";
  } else {
    // WIFEXITED is true only if the program handled SIGTERM and returned by itself; the signal's
    // default action would count as death by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  listener.join();
  ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace varn::demo
