/*
 * Exercises dispatch_command through a launcher fixture whose shell, log and, where needed,
 * project API are test doubles. A call settles a reply channel with a CallOutcome, and the small
 * helpers below sort that outcome into a value, a LauncherError with a code, or the argument text.
 * The table kCommands lists the commands in dispatch order and feeds the tests that sweep over all
 * of them. The remaining tests look at the caller check, argument reading, exceptions, overlapping
 * calls and a few commands end to end.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"

namespace varn {
namespace {

using testkit::CallOutcome;
using testkit::LauncherFixture;
using testkit::window_at;

// A text that does not parse fails the test but does not stop it: the caller gets an empty Json,
// for which is_object and is_string are both false, so the helpers below answer "" or false.
Json parsed(const CallOutcome& outcome) {
  auto value = parse_json_strict(outcome.json_text);
  EXPECT_TRUE(value.has_value()) << outcome.json_text;
  return value ? *value : Json();
}

// A body that ran and refused with a LauncherError, as opposed to the shell's argument text.
std::string refusal_code(const CallOutcome& outcome) {
  // Gives "" for a value and for an argument refusal, which is a JSON string and not an object. A
  // comparison with a code therefore fails in both cases instead of reading a key that is not
  // there.
  Json value = parsed(outcome);
  if (outcome.ok || !value.is_object()) return "";
  return value["code"].get<std::string>();
}

// Rests on the shapes the dispatcher sends: a string for arguments that did not read, an object
// for a LauncherError.
bool is_argument_refusal(const CallOutcome& outcome) { return !outcome.ok && parsed(outcome).is_string(); }

// Records the thread that settled the call, so a test can tell an inline reply from a task's.
class ThreadRecordingReply : public ReplyChannel {
 public:
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string json_text) override { settle(false, std::move(json_text)); }
  // A promise gives out its future once and throws on a second request, so take it a single time,
  // before the call is dispatched.
  std::future<CallOutcome> outcome() { return promise_.get_future(); }
  // Read this only after the future is ready. The field is not atomic; the promise is what makes
  // the write visible to the waiting thread.
  std::thread::id thread() const { return thread_; }
  // Counts attempts to answer, also those that settle ignores, so a command that answered twice
  // would show 2 here.
  int replies() const { return replies_; }

 private:
  void settle(bool ok, std::string text) {
    // fetch_add returns the old count: 0 for the first answer, which goes on, and 1 for a second,
    // which stops here. Without this the second set_value would throw inside the launcher's code,
    // and the test could not report the double reply by its count.
    if (replies_.fetch_add(1) != 0) return;
    // Must stay ahead of set_value, which wakes the waiting test; the test reads the thread
    // straight after that.
    thread_ = std::this_thread::get_id();
    promise_.set_value(CallOutcome{ok, std::move(text)});
  }
  std::promise<CallOutcome> promise_;
  std::thread::id thread_;
  // Atomic because the dispatching thread reads it while a task may be answering.
  std::atomic<int> replies_{0};
};

// One expected command: its name, whether it must answer on the calling thread, and a set of
// arguments that gets past its reader.
struct CommandRow {
  const char* name;
  bool sync;
  const char* arguments;  // arguments that read, so the call reaches the body
};

// The whole command table, in its order, with the kind of each command.
const CommandRow kCommands[] = {
    {"native_status", true, "{}"},
    {"cancel_operation", true, "{}"},
    {"set_download_settings", true, R"({"request": {"concurrency": 2, "limitKibPerSecond": 0}})"},
    {"microsoft_cancel", true, "{}"},
    {"run_diagnostics", true, "{}"},
    {"list_servers", false, "{}"},
    {"authenticate_project", false, R"({"request": {"identifier": "someone", "password": "secret"}})"},
    {"register_project", false, R"({"request": {"username": "someone", "email": "a@b.c", "password": "p"}})"},
    {"restore_session", false, "{}"},
    {"logout", false, "{}"},
    {"password_reset", false, R"({"request": {"email": "a@b.c"}})"},
    {"change_password", false, R"({"request": {"current": "a", "new": "b"}})"},
    {"resend_email_verification", false, "{}"},
    {"verify_account_code", false, R"({"request": {"purpose": "email", "code": "c"}})"},
    {"microsoft_begin", false, "{}"},
    {"microsoft_complete", false, "{}"},
    {"microsoft_unlink", false, "{}"},
    {"prepare_build", false, R"({"request": {"serverId": "s"}})"},
    {"launch_game", false,
     R"({"request": {"serverId": "s", "memoryMb": 4096, "width": 1280, "height": 720, "fullscreen": false}})"},
    {"stop_game", false, "{}"},
    {"crash_preview", false, "{}"},
    {"send_crash_report", false, R"({"request": {"reportId": "r", "consent": true}})"},
    {"api_get", false, R"({"resource": "friends"})"},
    {"api_action", false, R"({"action": "chat_send", "payload": null})"},
    {"get_skin", false, "{}"},
    {"upload_skin", false, R"({"request": {"model": "slim", "pngBase64": ""}})"},
    {"delete_skin", false, "{}"},
    {"check_update", false, R"({"channel": "stable"})"},
    {"install_update", false, R"({"channel": "stable"})"},
};

// Dispatches one row and waits for its answer. replied_before_return is sampled right after
// dispatch_command returns, before any waiting. For a task it may be true or false depending on
// timing, so it proves something only for synchronous rows.
CallOutcome dispatch_and_wait(DesktopApp& app, const CommandRow& row, CallingWindow window,
                              std::thread::id* replied_on, bool* replied_before_return) {
  auto reply = std::make_shared<ThreadRecordingReply>();
  auto outcome = reply->outcome();
  EXPECT_TRUE(dispatch_command(app, CommandCall{row.name, SecretString(std::string(row.arguments)), std::move(window), reply}))
      << row.name;
  *replied_before_return = reply->replies() == 1;
  // On a timeout replied_on is left untouched and a marker text comes back in place of JSON, so
  // one stuck command fails its own row and the loop over the table carries on.
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return CallOutcome{false, "<no reply>"};
  CallOutcome got = outcome.get();
  *replied_on = reply->thread();
  // Looks again after the answer has arrived, to catch a second reply made by then.
  EXPECT_EQ(reply->replies(), 1) << row.name;
  return got;
}

TEST(Dispatcher, KnowsExactlyTheTwentyNineCommands) {
  LauncherFixture launcher;
  // error is read only when the fixture has no app, which is when set-up failed.
  ASSERT_TRUE(launcher.app) << launcher.error->code;
  std::vector<std::string_view> expected;
  for (const CommandRow& row : kCommands) expected.push_back(row.name);
  // Compares the order too, not just the set of names: moving a row in the dispatcher's table
  // without moving it in kCommands fails here.
  EXPECT_EQ(std::vector<std::string_view>(command_names().begin(), command_names().end()), expected);

  // Every command reads its arguments and then runs its caller check first, whoever owns it:
  // synchronous ones answer before dispatch returns, on the calling thread; the others from a
  // task of the run time.
  for (const CommandRow& row : kCommands) {
    // A default id belongs to no running thread, so a call that was not answered cannot pass for
    // an inline one.
    std::thread::id replied_on;
    bool inline_reply = false;
    // The address is a good one and only the label "second" is wrong. Each row is thus refused at
    // the caller check, and the sweep starts no game and installs no update.
    const CallOutcome outcome = dispatch_and_wait(*launcher.app, row, window_at("second", "varn://localhost/index.html"),
                                                  &replied_on, &inline_reply);
    EXPECT_EQ(refusal_code(outcome), "IPC_ORIGIN_FORBIDDEN") << row.name << " -> " << outcome.json_text;
    // A task may well answer before dispatch returns; only the thread tells the two kinds apart.
    if (row.sync) {
      EXPECT_TRUE(inline_reply) << row.name;
    }
    // One comparison covers both kinds: a synchronous row must answer on this thread, an
    // asynchronous one on some other thread.
    EXPECT_EQ(replied_on == std::this_thread::get_id(), row.sync) << row.name;
  }
  // Near misses of a real name: other case, trailing space, a prefix, nothing at all, a longer
  // word. No value from call means that dispatch_command returned false.
  for (const char* unknown : {"Native_status", "native_status ", "native", "", "native_statuses"}) {
    EXPECT_FALSE(launcher.call(unknown).has_value()) << unknown;
  }
}

// Every command is served: each one answers, from its own body, past the caller check.
TEST(Dispatcher, EveryCommandAnswersFromItsOwnBody) {
  testkit::FakeProjectApi api;
  // The policy text comes from the fake, so bodies that talk to the project API reach the loopback
  // server.
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  // The rows share one launcher and run one after the other, so what an early command leaves
  // behind, such as the cancel request, is there for later ones. That is why only the fact of an
  // answer is checked and not its content.
  for (const CommandRow& row : kCommands) {
    std::thread::id replied_on;
    bool inline_reply = false;
    const CallOutcome outcome = dispatch_and_wait(*launcher.app, row, testkit::main_window(), &replied_on, &inline_reply);
    EXPECT_NE(outcome.json_text, "<no reply>") << row.name;
    // Any value or any other refusal will do; only a refusal by the caller check would mean that
    // the body was not entered.
    EXPECT_NE(refusal_code(outcome), "IPC_ORIGIN_FORBIDDEN") << row.name;
  }
}

TEST(Dispatcher, NativeStatusWithBuiltInLikePolicy) {
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  // native_status takes no arguments, and what the page sends along is ignored, not refused.
  auto outcome = launcher.call("native_status", R"({"whatever": [1, 2, {"x": null}]})");
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  Json status = parsed(*outcome);
  std::vector<std::string> keys;
  for (auto& [key, value] : status.items()) keys.push_back(key);
  // The keys are compared in order, and the order is not alphabetical, so this also requires that
  // Json keeps keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "configured", "api", "capabilities", "launch",
                                            "physicalMemoryMb", "downloadConcurrencyMax", "version"}));
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["api"], true);
  // Seven without Microsoft sign-in. MicrosoftCapability below expects the name "microsoft" as an
  // eighth entry, at index 7.
  EXPECT_EQ(status["capabilities"].size(), 7u);
  EXPECT_EQ(status["downloadConcurrencyMax"], 4);
  EXPECT_EQ(status["version"], "0.1.1");
  // The amount depends on the machine that runs the test, so only its type is fixed.
  EXPECT_TRUE(status["physicalMemoryMb"].is_number_unsigned());
  // Compared as text, which pins the key order and the explicit nulls of an idle launcher along
  // with the values.
  EXPECT_EQ(write_json(status["launch"]),
            R"({"state":"idle","completedBytes":0,"totalBytes":0,"bytesPerSecond":0,"etaSeconds":null,)"
            R"("message":"Выберите сервер после входа в аккаунт.","code":null,"processId":null})");
  // A status call on a fresh launcher must not leave an error line, even though the policy is not
  // configured.
  EXPECT_EQ(launcher.log_text().find("ERROR"), std::string::npos) << launcher.log_text();
}

// A client id and what it should lead to. An id that is absent and one that is malformed both
// leave the capability out, but only the malformed one is logged.
struct MicrosoftCase {
  const char* name;  // the case's name in test listings
  // Spliced into the policy as raw JSON, so a string has to bring its own quotes while null stands
  // bare.
  const char* client_id;
  bool capability;
  bool logged;
};

class MicrosoftCapability : public ::testing::TestWithParam<MicrosoftCase> {};

TEST_P(MicrosoftCapability, FollowsTheClientId) {
  const MicrosoftCase& row = GetParam();
  std::string policy(testkit::kBuiltinLikePolicy);
  // 27 is the length of the replaced text: 21 for the quoted key, 2 for the colon and the space, 4
  // for null. If the fixture's policy were spelled differently, find would return npos and replace
  // would throw, so the test cannot quietly run with the old id.
  policy.replace(policy.find("\"microsoft_client_id\": null"), 27, std::string("\"microsoft_client_id\": ") + row.client_id);
  LauncherFixture launcher(policy);
  ASSERT_TRUE(launcher.app) << row.client_id;
  Json status = parsed(*launcher.call("native_status"));
  // The size is tested first, so index 7 is looked at only when eight entries exist.
  const bool has = status["capabilities"].size() == 8 && status["capabilities"][7] == "microsoft";
  EXPECT_EQ(has, row.capability) << row.client_id;
  const bool logged = launcher.log_text().find(
                          "MICROSOFT_NOT_CONFIGURED: Владелец ещё не указал Microsoft client ID в политике лаунчера.") !=
                      std::string::npos;
  EXPECT_EQ(logged, row.logged) << row.client_id;
}

INSTANTIATE_TEST_SUITE_P(
    ClientIds, MicrosoftCapability,
    ::testing::Values(MicrosoftCase{"none", "null", false, false},
                      MicrosoftCase{"hyphenated", R"("3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c")", true, false},
                      MicrosoftCase{"braced_upper_case", R"("{3F2B1C9E-6A1D-4C7E-9B0A-2D4E6F8A1B3C}")", true, false},
                      MicrosoftCase{"urn", R"("urn:uuid:3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c")", true, false},
                      MicrosoftCase{"digits_only", R"("3f2b1c9e6a1d4c7e9b0a2d4e6f8a1b3c")", true, false},
                      MicrosoftCase{"not_a_uuid", R"("not-a-uuid")", false, true}),
    [](const ::testing::TestParamInfo<MicrosoftCase>& row) { return std::string(row.param.name); });

TEST(Dispatcher, CallerCheckAcceptsOnlyTheLocalMainWindow) {
  struct Case {
    const char* label;
    // No value stands for a window whose address could not be obtained.
    std::optional<std::string> url;
    const char* message;  // empty: accepted
  };
  // The answer when the address was understood and does not belong to the launcher, or when the
  // label is wrong.
  const char* kForeign = "Native commands разрешены только собственному локальному main окну.";
  // The answer when there is no address to judge: it is absent or does not parse as a URL.
  const char* kUnknown = "Не удалось проверить origin окна.";
  // The scheme matches in any case, so "VARN" passes, while the label must be exact: "Main" and
  // "main " with a trailing space are refused. "localhost.evil" shows that the host is compared
  // whole and not by its beginning.
  const Case cases[] = {
      {"main", "varn://localhost/index.html", ""},
      {"main", "varn://localhost/", ""},
      {"main", "VARN://localhost/settings?x=1#y", ""},
      {"main", "varn://localhost:7/index.html", ""},  // the port is not examined
      {"main", "varn://LOCALHOST/index.html", kForeign},  // the custom scheme's host is compared as written
      {"main", "varn://localhost.evil/index.html", kForeign},
      {"main", "https://localhost/index.html", kForeign},
      {"main", "http://localhost/index.html", kForeign},
      {"main", "https://evil.example/", kForeign},
      {"main", "about:blank", kForeign},
      {"Main", "varn://localhost/index.html", kForeign},
      {"main ", "varn://localhost/index.html", kForeign},
      {"second", "varn://localhost/index.html", kForeign},
      {"main", std::nullopt, kUnknown},
      {"main", "not a url", kUnknown},
  };
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  for (const Case& row : cases) {
    // cancel_operation suits this well: it has no arguments that could be refused first, and it
    // answers null when the caller is accepted.
    auto outcome = launcher.call("cancel_operation", "{}", window_at(row.label, row.url));
    ASSERT_TRUE(outcome);
    if (*row.message == '\0') {
      EXPECT_TRUE(outcome->ok) << row.url.value_or("<none>");
      EXPECT_EQ(outcome->json_text, "null");
    } else {
      Json error = parsed(*outcome);
      EXPECT_EQ(error["code"], "IPC_ORIGIN_FORBIDDEN") << row.label << " " << row.url.value_or("<none>");
      EXPECT_EQ(error["message"], row.message) << row.url.value_or("<none>");
      // Repeating the call from the same window cannot help, so the page is told that the error is
      // not recoverable.
      EXPECT_EQ(error["recoverable"], false);
    }
  }
}

TEST(Dispatcher, CancelFromAnotherWindowLeavesTheFlag) {
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  // A reference to the shared flag itself, so each load below sees the value at that moment.
  auto& cancel = *launcher.app->state()->ops.cancel_requested;
  // The refusal is not looked at here; what matters is that a refused call has no effect on the
  // flag.
  launcher.call("cancel_operation", "{}", window_at("second", "varn://localhost/index.html"));
  EXPECT_FALSE(cancel.load());
  // Without further arguments the fixture calls as the main window with {}.
  launcher.call("cancel_operation");
  EXPECT_TRUE(cancel.load());
  // The request stays until the next operation begins, and does not carry into it.
  ASSERT_TRUE(begin_operation(launcher.app->state()->ops));
  EXPECT_FALSE(cancel.load());
}

// What happens to a call depends only on whether its arguments read: a call that reads
// reaches its body, which answers with a value or a LauncherError, never the shell's text.
TEST(Dispatcher, ArgumentsAreReadBeforeTheBody) {
  struct Case {
    const char* command;
    const char* arguments;
    // True if the call must reach its body. The body may still refuse, as with launch_game for the
    // server "s".
    bool reads;
  };
  // The rows mark the edges of the readers. A list may stand for an object, its fields in order. A
  // repeated key is refused, and an unknown key is refused by prepare_build and
  // set_download_settings but let through by authenticate_project and register_project. Numbers
  // must be whole and fit 32 unsigned bits: a width of 4294967295 reads, 4294967296 does not, nor
  // does 4096.0. A named choice can also be written as an object with a null value, such as
  // {"news": null}.
  const Case cases[] = {
      {"prepare_build", "{}", false},
      {"prepare_build", R"({"request": null})", false},
      {"prepare_build", R"({"request": ["a", "b"]})", false},
      {"prepare_build", R"({"request": []})", false},
      {"launch_game", R"({"request": ["3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c", 4096, 1280, 720, false]})", true},
      {"prepare_build", R"({"request": {"serverId": "x", "extra": 1}})", false},
      {"prepare_build", R"({"request": {"serverId": "x", "serverId": "y"}})", false},
      {"prepare_build", "not json", false},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": 4096, "width": 1280, "height": 720, "fullscreen": false}})", true},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": 4096.0, "width": 1280, "height": 720, "fullscreen": false}})", false},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": -1, "width": 1280, "height": 720, "fullscreen": false}})", false},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": "4096", "width": 1280, "height": 720, "fullscreen": false}})", false},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": 4096, "width": 4294967296, "height": 720, "fullscreen": false}})", false},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": 4096, "width": 4294967295, "height": 720, "fullscreen": false}})", true},
      {"launch_game", R"({"request": ["s", 4096, 1280, 720, true]})", true},
      {"launch_game", R"({"request": {"serverId": "s", "memoryMb": 4096, "width": 1280, "height": 720, "fullscreen": 0}})", false},
      {"set_download_settings", R"({"request": {"concurrency": 4, "limitKibPerSecond": 0, "more": true}})", false},
      {"authenticate_project", R"({"request": {"identifier": "a", "password": "b", "more": true}})", true},
      {"authenticate_project", R"({"request": {"identifier": "a"}})", false},
      {"register_project", R"({"request": {"username": "a", "email": "b", "password": "c", "x": 1}})", true},
      {"password_reset", R"({"request": {"email": "a@b.c"}})", true},
      {"password_reset", R"({"request": {}})", true},
      {"password_reset", R"({"request": [null, null, null]})", true},
      {"password_reset", R"({"request": {"code": 5}})", false},
      {"change_password", R"({"request": {"current": "a", "new": "b"}})", true},
      {"verify_account_code", R"({"request": {"purpose": "email", "code": "c"}})", true},
      {"verify_account_code", R"({"request": {"purpose": "Email", "code": "c"}})", false},
      {"verify_account_code", R"({"request": {"purpose": {"email": null}, "code": "c"}})", true},
      {"verify_account_code", R"({"request": {"purpose": {"email": 1}, "code": "c"}})", false},
      {"send_crash_report", R"({"request": {"reportId": "r", "consent": true}})", true},
      {"upload_skin", R"({"request": {"model": "slim", "pngBase64": ""}})", true},
      {"api_get", R"({"resource": "friends"})", true},
      {"api_get", R"({"resource": {"news": null}})", true},
      {"api_get", R"({"resource": "Friends"})", false},
      {"api_action", R"({"action": "chat_send"})", false},
      {"api_action", R"({"action": "chat_send", "payload": null})", true},
      {"api_action", R"({"action": "unknown_action", "payload": {}})", false},
      {"check_update", R"({"channel": "nightly"})", true},
      {"check_update", R"({"channel": 1})", false},
      {"install_update", "{}", false},
  };
  // Bodies that reach the project API meet the loopback fake; only whether they ran matters here.
  testkit::FakeProjectApi api;
  // One launcher serves all the rows, so state left by one row carries over; the check below does
  // not depend on it.
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  for (const Case& row : cases) {
    auto outcome = launcher.call(row.command, row.arguments);
    ASSERT_TRUE(outcome) << row.command;
    // Success is not required, only that any refusal is a LauncherError and not the argument text.
    if (row.reads) {
      EXPECT_FALSE(is_argument_refusal(*outcome)) << row.command << " " << row.arguments << " -> " << outcome->json_text;
    } else {
      EXPECT_TRUE(is_argument_refusal(*outcome)) << row.command << " " << row.arguments << " -> "
                                                 << outcome->json_text;
    }
  }
}

TEST(Dispatcher, ArgumentRefusalNamesCommandAndKeyAndLogsNothing) {
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  const std::string before = launcher.log_text();
  // Wrong twice over: the request key is absent and the window is foreign. The argument text must
  // win, because the arguments are read first.
  auto outcome = launcher.call("set_download_settings", "{}", window_at("second", "https://evil.example/"));
  ASSERT_TRUE(is_argument_refusal(*outcome));
  const std::string text = parsed(*outcome).get<std::string>();
  EXPECT_NE(text.find("set_download_settings"), std::string::npos) << text;
  EXPECT_NE(text.find("request"), std::string::npos) << text;
  // Refused before the caller check: no IPC_ORIGIN_FORBIDDEN line.
  EXPECT_EQ(launcher.log_text(), before);
}

// A body that throws still answers: the page's call settles with an internal-error refusal,
// the log holds the error's line (and no line of a target of its own), and the launcher keeps
// serving calls.
TEST(Dispatcher, AnExceptionOutOfACommandBodyEndsInAnInternalErrorRefusal) {
  testkit::FakeProjectApi api;
  // Swaps the source of the machine id for one that throws, which puts an exception in the middle
  // of a sign-in without touching the dispatcher.
  LauncherFixture launcher(api.policy_text(), [](SetupOptions& options) {
    options.state.sessions.read_machine_id = []() -> SysResult<std::string> {
      throw std::runtime_error("the machine id source broke");
    };
  });
  ASSERT_TRUE(launcher.app);
  // The password is an unusual phrase so that a search of the log for it cannot hit something
  // else.
  const std::string sign_in = R"({"request": {"identifier": "someone", "password": "a long password"}})";
  for (int round = 0; round < 2; ++round) {  // the second round shows the auth lock was let go
    auto outcome = launcher.call("authenticate_project", sign_in);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok) << outcome->json_text;
    Json error = parsed(*outcome);
    // The exception's own text must not show: the page gets a fixed code and a fixed message.
    EXPECT_EQ(error["code"], "INTERNAL_ERROR") << outcome->json_text;
    EXPECT_EQ(error["message"], "Внутренняя ошибка лаунчера. Повторите действие; если ошибка повторяется, "
                                "перезапустите лаунчер.");
    EXPECT_EQ(error["recoverable"], false);
  }
  const std::string log = launcher.log_text();
  EXPECT_NE(log.find("ERROR [error] INTERNAL_ERROR: "), std::string::npos) << log;
  EXPECT_EQ(log.find("[dispatcher]"), std::string::npos) << log;
  // The body was handling the password when it threw, so this guards against the log quoting what
  // the body held.
  EXPECT_EQ(log.find("a long password"), std::string::npos);
  EXPECT_TRUE(launcher.call("cancel_operation")->ok);
  // The machine id was needed before any request went out, so both rounds ended without contact
  // with the API.
  EXPECT_EQ(api.server().journal().size(), 0u);
}

TEST(Dispatcher, ConcurrentAsyncCallsEachGetTheirOwnReply) {
  testkit::FakeProjectApi api;
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  std::vector<std::shared_ptr<testkit::RecordingReply>> replies;
  std::vector<std::future<CallOutcome>> outcomes;
  // All sixteen calls are sent before any is waited for, so they can overlap in the run time.
  for (int i = 0; i < 16; ++i) {
    auto reply = std::make_shared<testkit::RecordingReply>();
    // The future is taken before the dispatch, since the answer may already be there when
    // dispatch_command returns.
    outcomes.push_back(reply->outcome());
    replies.push_back(reply);
    ASSERT_TRUE(dispatch_command(*launcher.app, CommandCall{"list_servers", SecretString(std::string("{}")),
                                                            testkit::main_window(), reply}));
  }
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const CallOutcome got = outcome.get();
    EXPECT_TRUE(got.ok) << got.json_text;
    // The fake's catalogue is empty until a test sets one, so each call should bring back an empty
    // list.
    EXPECT_EQ(got.json_text, R"({"items":[]})");
  }
  for (auto& reply : replies) EXPECT_EQ(reply->replies(), 1);
  // One request per call: overlapping calls are not merged, and none is repeated.
  EXPECT_EQ(api.server().journal().size(), 16u);
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

TEST(DispatcherWithApi, ListServersRelaysTheCatalogue) {
  testkit::FakeProjectApi api;
  // Set before the launcher makes any request, so the first list_servers already sees this one
  // server.
  api.set_servers_body(std::string(R"({"items":[)") + testkit::FakeProjectApi::server_json("3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c") + "]}");
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app) << launcher.error->code;
  auto outcome = launcher.call("list_servers");
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  Json reply = parsed(*outcome);
  ASSERT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["items"][0]["id"], "3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c");
  // The caller check comes before the request: a foreign window never reaches the API.
  const auto requests = api.server().journal().size();
  // The label is right this time and the address is foreign, which tests the other half of the
  // caller check.
  auto refused = launcher.call("list_servers", "{}", window_at("main", "https://evil.example/"));
  EXPECT_EQ(refusal_code(*refused), "IPC_ORIGIN_FORBIDDEN");
  // The count was taken after the first, accepted call, so an unchanged value shows that the
  // refused one sent nothing.
  EXPECT_EQ(api.server().journal().size(), requests);
}

TEST(DispatcherWithApi, ListServersMapsBackendRefusals) {
  testkit::FakeProjectApi api;
  // The backend's code is one the launcher does not know, so RATE_LIMITED below has to come from
  // the status 429.
  api.refuse("GET", "/api/v1/servers", 429, "SOMETHING_UNKNOWN");
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  Json error = parsed(*launcher.call("list_servers"));
  EXPECT_EQ(error["code"], "RATE_LIMITED");
  EXPECT_EQ(error["recoverable"], true);
}

TEST(DispatcherWithApi, DownloadSettingsAreCheckedAndKept) {
  // No fake API here: the settings are checked and stored without a request.
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  LauncherState& state = *launcher.app->state();
  auto stored = launcher.call("set_download_settings", R"({"request": {"concurrency": 2, "limitKibPerSecond": 256}})");
  ASSERT_TRUE(stored && stored->ok) << stored->json_text;
  EXPECT_EQ(state.download_settings_snapshot(), (DownloadSettings{2, 256}));
  // One value out of range per row: concurrency above the maximum of 4 and below 1, a limit of 255
  // where 256 was accepted above, and 1048577, which is one more than 1024 times 1024.
  for (const char* bad : {R"({"request": {"concurrency": 5, "limitKibPerSecond": 0}})",
                          R"({"request": {"concurrency": 0, "limitKibPerSecond": 0}})",
                          R"({"request": {"concurrency": 1, "limitKibPerSecond": 255}})",
                          R"({"request": {"concurrency": 1, "limitKibPerSecond": 1048577}})"}) {
    // These arguments do read, so the refusal comes from the body and carries a code.
    EXPECT_EQ(refusal_code(*launcher.call("set_download_settings", bad)), "DOWNLOAD_SETTINGS_INVALID") << bad;
  }
  // Still the pair stored first: four refused calls changed neither field.
  EXPECT_EQ(state.download_settings_snapshot(), (DownloadSettings{2, 256}));
}

TEST(DispatcherWithApi, PrepareBuildWithoutASessionFailsAndFreesTheFlag) {
  testkit::FakeProjectApi api;
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  Json error = parsed(*launcher.call("prepare_build", R"({"request": {"serverId": "3f2b1c9e-6a1d-4c7e-9b0a-2d4e6f8a1b3c"}})"));
  // The server id is well formed and nobody is signed in, so the refusal is about the session and
  // not the request.
  EXPECT_EQ(error["code"], "AUTH_REQUIRED");
  LauncherState& state = *launcher.app->state();
  // A failed operation has to release the flag, or it would go on looking active after its end.
  EXPECT_FALSE(state.ops.operation_active.load());
  EXPECT_EQ(operation_snapshot(state.ops).state, "failed");
  // The failure reached the page as a state event.
  ASSERT_TRUE(launcher.shell.wait_for_events(1));
  // Earlier events may precede it, so only the last one is checked: the page must end up seeing
  // the failure.
  EXPECT_NE(launcher.shell.events().back().payload.find(R"("state":"failed")"), std::string::npos);
}

}  // namespace
}  // namespace varn
