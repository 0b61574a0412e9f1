// The community commands through the dispatcher, the way the page calls them, against the
// loopback fake project API: what each request looked like on the wire (method, path, query,
// headers, body), what the page got back, and what was handed to the browser.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "community/community_actions.hpp"
#include "community/community_resources.hpp"
#include "desktop/app.hpp"
#include "desktop/command_arguments.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

using testkit::CallOutcome;
using testkit::FakeHttpsServer;
using testkit::FakeProjectApi;
using testkit::LauncherFixture;
using testkit::RecordedRequest;

// Both launcher setups below return this from the read_machine_id hook, so the session code gets
// the same 32 hex digits on any host that runs the tests.
constexpr std::string_view kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kLogin = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";
// kId and kIdUpper are one UUID in two spellings. Tests send the upper-case one and expect the
// lower-case hyphenated one on the wire, which shows that an id is parsed and written out again
// and not pasted through. Change both together.
const std::string kId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
const std::string kIdUpper = "0F8A3C2E-4B1D-4E6F-8A9B-1C2D3E4F5A6B";

// A parse failure marks the test as failed but does not stop it: the caller gets a null Json.
// code_of() and message_of() test for an object first, so they then return an empty string.
Json parsed(const std::string& text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// The LauncherError code of a refusal; empty for a reply or the shell's argument text.
std::string code_of(const std::optional<CallOutcome>& outcome) {
  if (!outcome || outcome->ok) return "";
  Json value = parsed(outcome->json_text);
  return value.is_object() ? value["code"].get<std::string>() : "";
}

// Follows the rule of code_of(), but for the text shown to the user. Several checks share one
// code, so the message is often what tells which of them refused.
std::string message_of(const std::optional<CallOutcome>& outcome) {
  if (!outcome || outcome->ok) return "";
  Json value = parsed(outcome->json_text);
  return value.is_object() ? value["message"].get<std::string>() : "";
}

// Eight fixed bytes come first and 0x11 fills the rest up to size; resize would cut them for a
// size below 8. There is no image behind them, yet uploads of 8 and of 32768 such bytes are
// accepted below, so these tests say nothing about the picture's dimensions.
std::string png_base64(std::size_t size) {
  std::vector<std::uint8_t> bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  bytes.resize(size, 0x11);
  return base64_encode(bytes);
}

// A launcher against the fake API whose browser opener records what it was given.
class CommunityCommands : public ::testing::Test {
 protected:
  // The launcher gets its policy text from the fake, and both hooks are installed before it is
  // built. The browser lambda keeps this, so it relies on the members it touches outliving the
  // launcher.
  CommunityCommands()
      : launcher(api.policy_text(), [this](SetupOptions& options) {
          options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
          // The address is recorded before browser_fails is looked at, so a failed opening is also
          // in the list. A test that counts openings has to do so before it sets the flag, or
          // allow for the extra entry.
          options.state.open_browser = [this](const Url& url) -> Status {
            std::lock_guard lock(mutex);
            opened.push_back(url.href());
            if (browser_fails) return fail(launcher_error_recoverable("BROWSER_UNAVAILABLE", "no browser"));
            return {};
          };
        }) {}

  // expires_in is the token lifetime in seconds; the default hour keeps renewal out of the way, so
  // tests can expect the first token, access-1, by name. An ASSERT inside a helper returns from
  // the helper alone: after a failed sign-in the test body still runs on, already marked as
  // failed.
  void sign_in(std::uint64_t expires_in = 3600) {
    ASSERT_TRUE(launcher.app) << launcher.error->code;
    api.accept_sign_in(expires_in);
    auto signed_in = launcher.call("authenticate_project", std::string(kLogin));
    ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  }

  // The name is pasted between quotes without escaping, so it has to be a plain word. To send the
  // resource as an object, call the launcher directly, as the start-up test does.
  std::optional<CallOutcome> get(std::string_view resource) {
    return launcher.call("api_get", R"({"resource":")" + std::string(resource) + R"("})");
  }
  // The payload is pasted in as JSON text and not as a string value: pass null for a JSON null,
  // and include the quotes when the payload itself is a string. The name is quoted here and is not
  // escaped.
  std::optional<CallOutcome> action(std::string_view name, std::string_view payload) {
    return launcher.call("api_action", R"({"action":")" + std::string(name) + R"(","payload":)" + std::string(payload) + "}");
  }
  // The realtime task opens its stream on every sign-in; these tests count only the calls the
  // commands make.
  std::vector<RecordedRequest> command_requests() const {
    // The event stream is opened by a background task at a moment the test does not control.
    // Leaving its path out keeps differences such as before + 1 exact; counting the raw journal
    // would make them depend on timing.
    std::vector<RecordedRequest> made;
    for (RecordedRequest& request : api.journal()) {
      if (request.path != "/api/v1/realtime/events") made.push_back(std::move(request));
    }
    return made;
  }
  std::size_t requests() const { return command_requests().size(); }
  // With nothing recorded this returns an empty request, so a comparison with an expected method
  // or path fails in the ordinary way instead of reading past an empty list.
  RecordedRequest last_request() const {
    auto journal = command_requests();
    return journal.empty() ? RecordedRequest{} : journal.back();
  }
  // Returns a copy taken under the lock that the browser hook also holds, so callers can index and
  // compare it without holding the lock themselves.
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the launcher, declared last, is built when api can already give its policy and is
  // gone before the mutex and the list that its browser hook uses. Keep it last.
  FakeProjectApi api;
  std::mutex mutex;
  std::vector<std::string> opened;
  bool browser_fails = false;
  LauncherFixture launcher;
};

// ---------------------------------------------------------------------------------------------
// Resources

TEST_F(CommunityCommands, EveryResourceIsOneGetOfItsPathWithTheSessionWhereItNeedsOne) {
  struct Row {
    std::string resource;
    std::string path;
    bool bearer;
  };
  // The names chat and conversations lead to the same path, so eleven names cover ten paths. The
  // bearer column says whether the call needs a session, and it decides both the signed-out
  // refusal and the presence of the header.
  const std::vector<Row> rows = {
      {"friend_requests", "/api/v1/friends/requests", true}, {"chat", "/api/v1/chat/conversations", true},
      {"conversations", "/api/v1/chat/conversations", true}, {"news", "/api/v1/news", false},
      {"store", "/api/v1/store", false},                     {"devices", "/api/v1/devices", true},
      {"crashes", "/api/v1/crash-reports", true},            {"config", "/api/v1/config", false},
      {"blocks", "/api/v1/blocks", true},                    {"orders", "/api/v1/store/orders", true},
      {"telegram", "/api/v1/me/telegram", true},
  };
  for (const Row& row : rows) {
    // Each reply carries its own path as the id, so the result shows which route answered. The key
    // Password, with its capital, must be missing from what the page gets: keys are matched
    // without regard to case. The neighbours id and z must survive.
    api.set_community_body(row.path, R"({"items":[{"id":")" + row.path + R"(","Password":"p"}],"z":1})");
  }
  ASSERT_TRUE(launcher.app);
  // Signed out: the public three answer without a token; the rest refuse before any request.
  for (const Row& row : rows) {
    SCOPED_TRACE("signed out: " + row.resource);
    // The journal is never cleared between rows, so each row compares with the count taken just
    // before its call. A refusal leaves it as it was, and a successful call adds exactly one.
    const std::size_t before = requests();
    auto outcome = get(row.resource);
    if (row.bearer) {
      EXPECT_EQ(code_of(outcome), "AUTH_REQUIRED");
      EXPECT_EQ(message_of(outcome), "Войдите в аккаунт проекта.");
      EXPECT_EQ(requests(), before);
    } else {
      ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
      EXPECT_EQ(outcome->json_text, R"({"items":[{"id":")" + row.path + R"("}],"z":1})");
      ASSERT_EQ(requests(), before + 1);
      EXPECT_EQ(last_request().header_count("authorization"), 0u);
    }
  }
  // The same rows again with a session. The new point is the last check in the loop: a public
  // resource still goes out without a token although one is now at hand.
  sign_in();
  for (const Row& row : rows) {
    SCOPED_TRACE("signed in: " + row.resource);
    const std::size_t before = requests();
    auto outcome = get(row.resource);
    ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
    EXPECT_EQ(outcome->json_text, R"({"items":[{"id":")" + row.path + R"("}],"z":1})");
    ASSERT_EQ(requests(), before + 1);
    const RecordedRequest request = last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("x-varn-launcher-version"), "0.1.1");
    if (row.bearer) {
      EXPECT_EQ(request.header("authorization"), "Bearer access-1");
    } else {
      EXPECT_EQ(request.header_count("authorization"), 0u);
    }
  }
}

// The friends resource takes two GETs, the friends first and the requests second. The second
// reply's lists are joined under the key requests of the first, each entry marked with its
// direction.
TEST_F(CommunityCommands, FriendsMergeTheRequestsIncomingFirstAndCleanThem) {
  // The old value of requests is a string here and must be replaced, not kept or appended to. The
  // access_token inside an item must go as well, since cleaning reaches into nested objects.
  api.set_community_body("/api/v1/friends", R"({"items":[{"id":"f1","access_token":"t"}],"requests":"old"})");
  // The direction x sent by the server must give way to incoming, and ticket and cookie are
  // stripped. The member total disappears for another reason: just the two lists are taken from
  // this reply.
  api.set_community_body("/api/v1/friends/requests",
                         R"({"incoming":[{"id":"a","direction":"x"},{"id":"b","ticket":{"k":1}},null,5],)"
                         R"("outgoing":[{"id":"c"}],"total":3,"cookie":"c"})");
  sign_in();
  auto outcome = get("friends");
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  // A non-object item cannot carry its direction and is left out; null becomes an object.
  EXPECT_EQ(outcome->json_text,
            R"({"items":[{"id":"f1"}],"requests":[{"direction":"incoming","id":"a"},{"direction":"incoming","id":"b"},)"
            R"({"direction":"incoming"},{"direction":"outgoing","id":"c"}]})");
  const auto journal = command_requests();
  // This has to be fatal, because the next line subtracts 2 from an unsigned size. With fewer than
  // two requests the index would wrap around to a huge number.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[journal.size() - 2].path, "/api/v1/friends");
  EXPECT_EQ(journal.back().path, "/api/v1/friends/requests");
  EXPECT_EQ(journal.back().header("authorization"), "Bearer access-1");

  // Shapes the merge meets: no outgoing, incoming that is an object, a null friends reply.
  struct Row {
    std::string name;
    std::string friends;
    std::string requests;
    std::string expected;
  };
  // A missing list, or one that is not an array, counts as empty, while the other list is still
  // used. The key requests is there even when nothing was found, as an empty array. A null friends
  // reply turns into an object holding that key alone.
  const std::vector<Row> rows = {
      {"only incoming", R"({"items":[]})", R"({"incoming":[{"id":"a"}]})",
       R"({"items":[],"requests":[{"direction":"incoming","id":"a"}]})"},
      {"incoming not a list", R"({"items":[]})", R"({"incoming":{"id":"a"},"outgoing":[{"id":"c"}]})",
       R"({"items":[],"requests":[{"direction":"outgoing","id":"c"}]})"},
      {"empty request reply", R"({"items":[]})", "{}", R"({"items":[],"requests":[]})"},
      {"null friends reply", "null", R"({"outgoing":[{"id":"c"}]})", R"({"requests":[{"direction":"outgoing","id":"c"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api.set_community_body("/api/v1/friends", row.friends);
    api.set_community_body("/api/v1/friends/requests", row.requests);
    auto merged = get("friends");
    ASSERT_TRUE(merged && merged->ok) << merged->json_text;
    EXPECT_EQ(merged->json_text, row.expected);
  }
  // A friends reply that cannot take the key is no reply the page can use.
  api.set_community_body("/api/v1/friends", "[1]");
  EXPECT_EQ(code_of(get("friends")), "INVALID_RESPONSE");
}

// The friends reply arrives first and is fine, which the count of one GET confirms. It is still
// thrown away when the second request fails, so the page never gets friends with a silently
// missing request list. The unknown code SOMETHING comes back as the general API_ERROR.
TEST_F(CommunityCommands, AFailedRequestListFailsTheWholeFriendsCall) {
  sign_in();
  api.refuse("GET", "/api/v1/friends/requests", 500, "SOMETHING");
  auto outcome = get("friends");
  EXPECT_EQ(code_of(outcome), "API_ERROR");
  EXPECT_EQ(api.requests_to("GET", "/api/v1/friends").size(), 1u);
}

TEST_F(CommunityCommands, AnExpiringSessionIsRenewedBeforeTheRequest) {
  sign_in(10);  // within the 30-second margin at once
  auto outcome = get("devices");
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  // The realtime task renews under the same auth lock and may come first: either way the call
  // goes out with the newest token, never the expiring one.
  EXPECT_GE(api.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);
  const auto sent = api.requests_to("GET", "/api/v1/devices");
  ASSERT_EQ(sent.size(), 1u);
  // access-1 is the token of the sign-in itself. The number of the new one is left open, because
  // the background task may have renewed it as well and the test cannot know how often.
  EXPECT_NE(sent.back().header("authorization"), "Bearer access-1");
  // rfind with position 0 looks at the start of the string alone, so a result of 0 means that it
  // begins with the prefix. A missing header becomes an empty string and gives npos, which fails
  // the check.
  EXPECT_EQ(sent.back().header("authorization").value_or("").rfind("Bearer access-", 0), 0u);
}

TEST_F(CommunityCommands, ReplyErrorsReachThePageUnchanged) {
  sign_in();
  struct Row {
    std::string name;
    FakeHttpsServer::Handler handler;
    std::string code;
  };
  // The oversized reply is 1048576 spaces between two brackets, 1048578 bytes in total. It is
  // valid JSON, so the refusal can come from the size alone and not from the parser. The 404 has
  // an empty body, so its code has to be derived from the status.
  const std::vector<Row> rows = {
      {"not JSON", FakeHttpsServer::respond(200, "{not json"), "INVALID_RESPONSE"},
      {"over a mebibyte", FakeHttpsServer::respond(200, "[" + std::string(1048576, ' ') + "]"), "API_RESPONSE_TOO_LARGE"},
      {"redirect", FakeHttpsServer::redirect(302, "https://127.0.0.1:1/"), "API_REDIRECT_FORBIDDEN"},
      {"not found", FakeHttpsServer::respond(404, ""), "RESOURCE_NOT_FOUND"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting the route again replaces the handler of the row before, so one resource serves the
    // whole table.
    api.route("GET", "/api/v1/blocks", row.handler);
    EXPECT_EQ(code_of(get("blocks")), row.code);
  }
}

// ---------------------------------------------------------------------------------------------
// Actions

TEST_F(CommunityCommands, EachActionSendsItsOneRequestAndShapesTheReply) {
  struct Row {
    std::string action;
    std::string payload;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    std::string result;
  };
  // Ids arrive in upper case, in braces, as a urn and without hyphens, and each leaves as the
  // lower-case hyphenated kId. A payload may be an object with names or an array in field order.
  // 9007199254740991 is 2^53 - 1, the largest accepted number. A chat body keeps its outer spaces,
  // while a report reason is trimmed but keeps its inner tab and newline. telegram_link ignores
  // its payload, so even a string passes.
  const std::vector<Row> rows = {
      {"friend_accept", R"({"request_id":")" + kIdUpper + R"("})", "POST", "/api/v1/friends/requests/" + kId + "/accept",
       "", "", "null"},
      {"friend_reject", R"(["{)" + kId + R"(}"])", "DELETE", "/api/v1/friends/requests/" + kId, "", "", "null"},
      {"friend_cancel", R"({"request_id":"urn:uuid:)" + kId + R"("})", "DELETE", "/api/v1/friends/requests/" + kId, "",
       "", "null"},
      {"friend_remove", R"({"user_id":"0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6b"})", "DELETE", "/api/v1/friends/" + kId, "", "",
       "null"},
      {"user_block", R"({"user_id":")" + kIdUpper + R"("})", "POST", "/api/v1/blocks", "", R"({"user_id":")" + kId + R"("})",
       "null"},
      {"user_unblock", R"({"user_id":")" + kId + R"("})", "DELETE", "/api/v1/blocks/" + kId, "", "", "null"},
      {"chat_history", R"({"conversation_id":")" + kIdUpper + R"("})", "GET", "/api/v1/chat/" + kId + "/messages", "", "",
       R"({"items":[],"next_cursor":null})"},
      {"chat_history", R"([")" + kId + R"(",9007199254740991])", "GET", "/api/v1/chat/" + kId + "/messages",
       "before=9007199254740991", "", R"({"items":[],"next_cursor":null})"},
      {"chat_send", R"({"conversation_id":")" + kId + R"(","body":"  привет  "})", "POST", "/api/v1/chat/" + kId + "/messages",
       "", R"({"body":"  привет  "})", R"({"body":"  привет  ","created_at":"2026-12-16T00:00:00Z","id":1,"sender_id":"7e3c2b1a-0f9e-4d8c-b7a6-958473625140"})"},
      {"chat_read", R"({"message_id":9007199254740991})", "POST", "/api/v1/chat/messages/9007199254740991/read", "", "",
       "null"},
      {"chat_report", R"([7," spam\tand\nmore  "])", "POST", "/api/v1/chat/messages/7/report", "",
       R"({"reason":"spam\tand\nmore"})", "null"},
      {"device_revoke", R"({"device_id":")" + kIdUpper + R"("})", "DELETE", "/api/v1/devices/" + kId, "", "", "null"},
      {"telegram_link", R"("anything at all")", "POST", "/api/v1/me/telegram/link", "", "",
       R"({"code":"TG-4F2A","deep_link":")" + FakeProjectApi::telegram_deep_link() + R"(","expires_at":1893456000})"},
      {"telegram_unlink", "null", "DELETE", "/api/v1/me/telegram", "", "", "null"},
      {"telegram_alerts", R"({"alerts":false})", "POST", "/api/v1/me/telegram/alerts", "", R"({"alerts":false})", "null"},
  };
  sign_in();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + " " + row.payload);
    const std::size_t before = requests();
    auto outcome = action(row.action, row.payload);
    ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
    EXPECT_EQ(outcome->json_text, row.result);
    // Fatal, so that last_request() below is certain to be the request of this row and not one
    // left from the row before.
    ASSERT_EQ(requests(), before + 1);
    const RecordedRequest request = last_request();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.query, row.query);
    EXPECT_EQ(request.body, row.body);
    EXPECT_EQ(request.header("authorization"), "Bearer access-1");
    EXPECT_EQ(request.header("x-varn-launcher-version"), "0.1.1");
  }
}

TEST_F(CommunityCommands, RelayedRepliesAreCleanedAndAcknowledgedOnesAreCapped) {
  sign_in();
  // The history GET and the send POST share this path and differ by method alone, so the routes
  // set for one do not disturb the other.
  const std::string path = "/api/v1/chat/" + kId + "/messages";
  // Relayed objects come back with their keys in ascending order, like every generic map.
  api.route("GET", path,
            FakeHttpsServer::respond(200, R"({"next":null,"items":[{"sender":{"n":"a","access_token":"t"},"id":1}]})"));
  auto history = action("chat_history", R"({"conversation_id":")" + kId + R"("})");
  ASSERT_TRUE(history && history->ok) << history->json_text;
  EXPECT_EQ(history->json_text, R"({"items":[{"id":1,"sender":{"n":"a"}}],"next":null})");

  // chat_send passes on the message alone when the reply has one, else the whole reply.
  api.route("POST", path, FakeHttpsServer::respond(201, R"({"message":{"id":2,"password":"x"},"other":1})"));
  auto sent = action("chat_send", R"({"conversation_id":")" + kId + R"(","body":"hi"})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  EXPECT_EQ(sent->json_text, R"({"id":2})");
  // There is no message member, so the whole object counts as the message. It is cleaned just the
  // same, again whatever the case of the key.
  api.route("POST", path, FakeHttpsServer::respond(201, R"({"id":3,"Refresh_Token":"r"})"));
  sent = action("chat_send", R"({"conversation_id":")" + kId + R"(","body":"hi"})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  EXPECT_EQ(sent->json_text, R"({"id":3})");
  // A message that is present but null still counts as present. The result is null and not the
  // surrounding object.
  api.route("POST", path, FakeHttpsServer::respond(201, R"({"message":null})"));
  sent = action("chat_send", R"({"conversation_id":")" + kId + R"(","body":"hi"})");
  ASSERT_TRUE(sent && sent->ok);
  EXPECT_EQ(sent->json_text, "null");

  api.route("POST", "/api/v1/me/telegram/link", FakeHttpsServer::respond(200, R"({"code":"c","ticket":"t"})"));
  auto link = action("telegram_link", "null");
  ASSERT_TRUE(link && link->ok);
  EXPECT_EQ(link->json_text, R"({"code":"c"})");

  // An acknowledged call succeeds on any small reply, JSON or not, and fails over 4096 bytes
  // although the server acted.
  api.route("POST", "/api/v1/me/telegram/alerts", FakeHttpsServer::respond(200, std::string(4096, 'x'), "text/plain"));
  auto small = action("telegram_alerts", "[true]");
  ASSERT_TRUE(small && small->ok) << small->json_text;
  EXPECT_EQ(small->json_text, "null");
  api.route("POST", "/api/v1/me/telegram/alerts", FakeHttpsServer::respond(200, std::string(4097, 'x'), "text/plain"));
  EXPECT_EQ(code_of(action("telegram_alerts", "[true]")), "API_RESPONSE_TOO_LARGE");
  // Backend codes are mapped as for every other call.
  api.refuse("POST", path, 403, "CHAT_UNAVAILABLE");
  EXPECT_EQ(code_of(action("chat_send", R"({"conversation_id":")" + kId + R"(","body":"hi"})")), "CHAT_UNAVAILABLE");
}

// Each row holds one bad input and the code and message it must produce, with the request count
// unchanged. Rows with two faults at once fix the order in which the checks run.
TEST_F(CommunityCommands, ChecksRefuseBeforeAnyRequest) {
  struct Row {
    std::string action;
    std::string payload;
    std::string code;
    std::string message;
  };
  // The first three texts share the code INVALID_RESOURCE_ID, so comparing codes alone would not
  // notice if the wrong one of those checks had fired.
  const std::string uuid_message = "Требуется UUID выбранного ресурса.";
  const std::string cursor_message = "Неверный cursor истории сообщений.";
  const std::string id_message = "Message ID должен быть безопасным положительным integer.";
  const std::string chat_message = "Сообщение должно содержать 1–2000 символов.";
  const std::string report_message = "Требуется существующее сообщение и причина до 500 байт.";
  const std::string invalid = "Ответ не соответствует ожидаемому формату.";
  // Limits are tested one step outside: names of 2 and 17 characters, 2001 characters of chat, 501
  // bytes of reason, 2^53 as a number. A value of the wrong shape, such as 1.0, an extra field or
  // a missing array element, gives INVALID_RESPONSE instead. The provider is checked before the
  // product id: YooKassa with id x fails on the provider, yookassa with id x fails on the id. The
  // odd raw-string delimiter j is needed because that payload contains a parenthesis followed by a
  // quote.
  const std::vector<Row> rows = {
      {"friend_accept", R"({"request_id":"not-a-uuid"})", "INVALID_RESOURCE_ID", uuid_message},
      {"friend_remove", R"({"user_id":"../../admin"})", "INVALID_RESOURCE_ID", uuid_message},
      {"device_revoke", R"({"device_id":" )" + kId + R"("})", "INVALID_RESOURCE_ID", uuid_message},
      {"friend_request", R"({"username":"ab"})", "USERNAME_INVALID", "Имя игрока имеет неверный формат."},
      {"friend_request", R"({"username":"abcdefghijklmnopq"})", "USERNAME_INVALID", "Имя игрока имеет неверный формат."},
      {"friend_request", R"({"username":"ste-ve"})", "USERNAME_INVALID", "Имя игрока имеет неверный формат."},
      {"friend_request", R"({"username":""})", "USERNAME_INVALID", "Имя игрока имеет неверный формат."},
      {"chat_history", R"({"conversation_id":")" + kId + R"(","before":0})", "INVALID_RESOURCE_ID", cursor_message},
      {"chat_history", R"({"conversation_id":")" + kId + R"(","before":-5})", "INVALID_RESOURCE_ID", cursor_message},
      {"chat_history", R"({"conversation_id":")" + kId + R"(","before":9007199254740992})", "INVALID_RESOURCE_ID",
       cursor_message},
      // The cursor is tested before the conversation id.
      {"chat_history", R"({"conversation_id":"x","before":0})", "INVALID_RESOURCE_ID", cursor_message},
      {"chat_history", R"({"conversation_id":"x"})", "INVALID_RESOURCE_ID", uuid_message},
      {"chat_send", R"({"conversation_id":")" + kId + R"(","body":"  \u3000 "})", "CHAT_MESSAGE_INVALID", chat_message},
      {"chat_send", R"({"conversation_id":")" + kId + R"(","body":")" + std::string(2001, 'a') + R"("})",
       "CHAT_MESSAGE_INVALID", chat_message},
      {"chat_send", R"({"conversation_id":")" + kId + R"(","body":"a\u0000b"})", "CHAT_MESSAGE_INVALID", chat_message},
      {"chat_send", R"({"conversation_id":"x","body":"hi"})", "INVALID_RESOURCE_ID", uuid_message},
      {"chat_read", R"({"message_id":0})", "INVALID_RESOURCE_ID", id_message},
      {"chat_read", R"({"message_id":9007199254740992})", "INVALID_RESOURCE_ID", id_message},
      {"chat_read", R"({"message_id":1.0})", "INVALID_RESPONSE", invalid},
      {"chat_report", R"({"message_id":0,"reason":"spam"})", "CHAT_REPORT_INVALID", report_message},
      {"chat_report", R"({"message_id":1,"reason":"   "})", "CHAT_REPORT_INVALID", report_message},
      {"chat_report", R"({"message_id":1,"reason":")" + std::string(501, 'r') + R"("})", "CHAT_REPORT_INVALID",
       report_message},
      {"chat_report", R"({"message_id":1,"reason":"a\rb"})", "CHAT_REPORT_INVALID", report_message},
      {"chat_report", R"({"message_id":1,"reason":"a\u0085b"})", "CHAT_REPORT_INVALID", report_message},
      {"chat_report", R"({"message_id":1,"reason":"a\u007fb"})", "CHAT_REPORT_INVALID", report_message},
      {"store_checkout", R"({"product_id":"x","provider":"YooKassa"})", "PROVIDER_UNKNOWN", "Неизвестный способ оплаты."},
      {"store_checkout", R"({"product_id":"x","provider":"yookassa"})", "INVALID_RESOURCE_ID", uuid_message},
      {"telegram_open", R"({"url":"https://t.me/VarnoletBot"})", "TELEGRAM_URL_FORBIDDEN",
       "Ссылка на бота не прошла проверку."},
      {"telegram_open", R"j({"url":"javascript:alert(1)"})j", "TELEGRAM_URL_FORBIDDEN", "Ссылка на бота не прошла проверку."},
      {"user_block", R"({"user_id":")" + kId + R"(","extra":1})", "INVALID_RESPONSE", invalid},
      {"telegram_alerts", R"({"alerts":"true"})", "INVALID_RESPONSE", invalid},
      {"chat_history", R"([")" + kId + R"("])", "INVALID_RESPONSE", invalid},
      {"friend_accept", "null", "INVALID_RESPONSE", invalid},
      {"device_revoke", "[]", "INVALID_RESPONSE", invalid},
  };
  // Signed in first, because without a session each of these rows would be refused with
  // AUTH_REQUIRED and its own check would never be reached.
  sign_in();
  for (const Row& row : rows) {
    // The cut to 80 characters keeps the payloads of 500 and 2000 letters out of the failure
    // output.
    SCOPED_TRACE(row.action + " " + row.payload.substr(0, 80));
    const std::size_t before = requests();
    auto outcome = action(row.action, row.payload);
    EXPECT_EQ(code_of(outcome), row.code) << (outcome ? outcome->json_text : "");
    EXPECT_EQ(message_of(outcome), row.message);
    EXPECT_EQ(requests(), before);
  }
  // The refused telegram_open rows send no request in any case, so this line is what shows that
  // they did not reach the browser either.
  EXPECT_TRUE(opened_urls().empty());
}

// The counterpart of the refusals above: the last values that still pass. Together the two tests
// pin each limit from both sides, so a limit changed in the code needs a change in both.
TEST_F(CommunityCommands, LimitsThatPassAtTheirEdge) {
  sign_in();
  // The letter takes two bytes in UTF-8, so this text has 2000 characters but 4000 bytes. It
  // passes, which shows that the chat limit counts characters; a byte count would refuse it.
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "ж";
    return text;
  }();
  auto sent = action("chat_send", R"({"conversation_id":")" + kId + R"(","body":")" + cyrillic + R"("})");
  ASSERT_TRUE(sent && sent->ok) << sent->json_text;
  EXPECT_EQ(parsed(last_request().body)["body"], cyrillic);
  // For a report the limit is in bytes, as its message says. With an ASCII letter, 500 characters
  // are also 500 bytes, the largest reason accepted.
  auto report = action("chat_report", R"({"message_id":1,"reason":")" + std::string(500, 'r') + R"("})");
  ASSERT_TRUE(report && report->ok) << report->json_text;
  auto read = action("chat_read", R"([1])");
  ASSERT_TRUE(read && read->ok) << read->json_text;
  EXPECT_EQ(last_request().path, "/api/v1/chat/messages/1/read");
}

TEST_F(CommunityCommands, ThePayloadIsBoundedBeforeTheSessionAndTheSessionBeforeItsRecord) {
  ASSERT_TRUE(launcher.app);
  // {"k":"xxx..."} of exactly 8192 and 8193 bytes as compact JSON.
  const auto payload_of = [](std::size_t size) { return R"({"k":")" + std::string(size - 8, 'x') + R"("})"; };
  ASSERT_EQ(payload_of(8192).size(), 8192u);
  // Nobody is signed in yet, so INPUT_TOO_LARGE here proves that the size is checked before the
  // session. The payload has the wrong fields for chat_read, but that is not reached either.
  for (const std::string name : {"telegram_link", "telegram_unlink", "chat_read"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(action(name, payload_of(8193))), "INPUT_TOO_LARGE");
    EXPECT_EQ(message_of(action(name, payload_of(8193))), "Действие превышает безопасный размер.");
    // White space around the tokens is not counted.
    EXPECT_EQ(code_of(action(name, " { \"k\" : \"" + std::string(8184, 'x') + "\" } ")), "AUTH_REQUIRED");
  }
  // Signed out, every action is refused for the session, a malformed payload included.
  for (const std::string name : {"telegram_open", "chat_read", "store_checkout", "friend_request"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(action(name, R"({"nonsense":true})")), "AUTH_REQUIRED");
  }
  EXPECT_EQ(requests(), 0u);

  sign_in();
  // With a session the payload of exactly 8192 bytes goes through. telegram_link suits this
  // because it does not look at its payload, so nothing but the size can refuse it.
  auto linked = action("telegram_link", payload_of(8192));
  ASSERT_TRUE(linked && linked->ok) << linked->json_text;
  EXPECT_EQ(code_of(action("telegram_link", payload_of(8193))), "INPUT_TOO_LARGE");
}

// The action name may be a string or an object with that name as its key and null as its value. A
// different case, a value other than null or a missing payload is refused while the arguments are
// read, before the action begins.
TEST_F(CommunityCommands, TheActionNameIsReadByItsEnumRules) {
  sign_in();
  auto unit_object = launcher.call("api_action", R"({"action":{"chat_read":null},"payload":{"message_id":4}})");
  ASSERT_TRUE(unit_object && unit_object->ok) << unit_object->json_text;
  EXPECT_EQ(last_request().path, "/api/v1/chat/messages/4/read");
  for (const std::string arguments : {R"({"action":"Chat_read","payload":{"message_id":4}})",
                                      R"({"action":{"chat_read":1},"payload":{"message_id":4}})",
                                      R"({"action":"chat_read"})"}) {
    SCOPED_TRACE(arguments);
    auto refused = launcher.call("api_action", arguments);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    // These refusals are plain strings and not objects with a code. code_of() would return an
    // empty string for them, so the type is checked directly.
    EXPECT_TRUE(parsed(refused->json_text).is_string()) << refused->json_text;
  }
}

// A friend request takes two calls, a search by name and then a POST with the id it found. The
// page supplies a name and never an id.
TEST_F(CommunityCommands, FriendRequestFindsTheUserThroughItsOwnSearch) {
  // Steve1 is added first and has an id that is no UUID, so taking the first or a partial match
  // would fail. STEVE matches steve without regard to case, and its upper-case id must reach the
  // POST in lower case.
  api.add_user("not-the-one", "Steve1");
  api.add_user(kIdUpper, "STEVE");
  sign_in();
  auto outcome = action("friend_request", R"({"username":"steve"})");
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  EXPECT_EQ(outcome->json_text, R"({"id":"9d7c1f0e-2b3a-4c5d-8e6f-708192a3b4c5","status":"pending","user_id":")" + kId + R"("})");
  const auto searches = api.requests_to("GET", "/api/v1/users/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query, "q=steve");
  EXPECT_EQ(searches[0].header("authorization"), "Bearer access-1");
  // The search goes out without the version header, unlike the POST that follows, which carries
  // it.
  EXPECT_EQ(searches[0].header_count("x-varn-launcher-version"), 0u);
  EXPECT_EQ(searches[0].body, "");
  const auto posts = api.requests_to("POST", "/api/v1/friends/requests");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"user_id":")" + kId + R"("})");
  EXPECT_EQ(posts[0].header("x-varn-launcher-version"), "0.1.1");
}

TEST_F(CommunityCommands, FriendRequestSearchRepliesAndTheirErrors) {
  sign_in();
  struct Row {
    std::string name;
    FakeHttpsServer::Handler search;
    std::string code;
    std::string message;
  };
  const std::string not_found = "Игрок с таким username не найден.";
  // The JSON text is 12 bytes long, so 65536 - 12 trailing spaces bring the reply to exactly 65536
  // bytes. Trailing white space is valid JSON, so the reply still parses, and the row with one
  // more space can fail on size alone.
  const std::string exact_cap = R"({"items":[]})" + std::string(65536 - 12, ' ');
  // The search looks for an equal name and stops at the first one. If that entry has a numeric id
  // the player counts as not found, even though a usable entry follows. The error code in the body
  // of the 500 is ignored, and a 401 is reported as a failed search too and not as a lost session.
  // An id that is a string but no UUID is caught later, by the id check.
  const std::vector<Row> rows = {
      {"one character more does not match", FakeHttpsServer::respond(200, R"({"items":[{"id":")" + kId + R"(","username":"alex_"}]})"),
       "USER_NOT_FOUND", not_found},
      {"the first match with a numeric id decides",
       FakeHttpsServer::respond(200, R"({"items":[{"id":5,"username":"Alex"},{"id":")" + kId + R"(","username":"alex"}]})"),
       "USER_NOT_FOUND", not_found},
      {"items not a list", FakeHttpsServer::respond(200, R"({"items":{}})"), "USER_NOT_FOUND", not_found},
      {"reply not an object", FakeHttpsServer::respond(200, R"([])"), "USER_NOT_FOUND", not_found},
      {"a reply of exactly the cap is read", FakeHttpsServer::respond(200, exact_cap), "USER_NOT_FOUND", not_found},
      {"one byte over the cap", FakeHttpsServer::respond(200, exact_cap + " "), "API_RESPONSE_TOO_LARGE",
       "Поиск вернул слишком большой ответ."},
      {"not JSON", FakeHttpsServer::respond(200, "{"), "INVALID_RESPONSE", "Ответ не соответствует ожидаемому формату."},
      {"server error", FakeHttpsServer::respond(500, R"({"error":{"code":"SKIN_INVALID"}})"), "USER_SEARCH_FAILED",
       "Backend не выполнил поиск игрока."},
      {"unauthorised is a failed search too", FakeHttpsServer::respond(401, ""), "USER_SEARCH_FAILED",
       "Backend не выполнил поиск игрока."},
      {"redirect", FakeHttpsServer::redirect(302, "https://127.0.0.1:1/"), "API_REDIRECT_FORBIDDEN", "API redirect запрещён."},
      {"an id that is no UUID", FakeHttpsServer::respond(200, R"({"items":[{"id":"u-1","username":"alex"}]})"),
       "INVALID_RESOURCE_ID", "Требуется UUID выбранного ресурса."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api.route("GET", "/api/v1/users/search", row.search);
    auto outcome = action("friend_request", R"({"username":"alex"})");
    EXPECT_EQ(code_of(outcome), row.code) << (outcome ? outcome->json_text : "");
    EXPECT_EQ(message_of(outcome), row.message);
  }
  // Checked once after the loop: none of the failed searches went on to create a friend request.
  EXPECT_TRUE(api.requests_to("POST", "/api/v1/friends/requests").empty());
  // A case-insensitive match goes on to the request.
  api.route("GET", "/api/v1/users/search",
            FakeHttpsServer::respond(200, R"({"items":[{"id":")" + kIdUpper + R"(","username":"ALEX"}]})"));
  auto found = action("friend_request", R"({"username":"alex"})");
  ASSERT_TRUE(found && found->ok) << found->json_text;
}

// The order is placed first, and the payment address in its reply is checked afterwards. A
// forbidden address therefore means that nothing is opened, but the order already exists on the
// server.
TEST_F(CommunityCommands, CheckoutOpensOnlyTheCheckedPaymentPageOfItsProvider) {
  sign_in();
  struct Row {
    std::string provider;
    std::string opened;  // empty: refused after the order was made
  };
  // The last provider is a known name, since its order is posted and the code is not
  // PROVIDER_UNKNOWN, but the address the fake returns for it does not pass the check.
  const std::vector<Row> rows = {
      {"yookassa", FakeProjectApi::payment_url_for("yookassa")},
      {"cloudpayments", FakeProjectApi::payment_url_for("cloudpayments")},
      {"cryptopay", FakeProjectApi::payment_url_for("cryptopay")},
      {"paypalych", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider);
    const std::size_t opened_before = opened_urls().size();
    auto outcome = action("store_checkout", R"({"product_id":")" + kIdUpper + R"(","provider":")" + row.provider + R"("})");
    // Read before the outcome is examined, because the order must look the same on the wire
    // whether or not its payment page is accepted afterwards.
    const RecordedRequest order = last_request();
    EXPECT_EQ(order.method, "POST");
    EXPECT_EQ(order.path, "/api/v1/store/orders");
    EXPECT_EQ(order.body, R"({"product_id":")" + kId + R"(","provider":")" + row.provider + R"("})");
    if (row.opened.empty()) {
      EXPECT_EQ(code_of(outcome), "PAYMENT_URL_FORBIDDEN");
      EXPECT_EQ(message_of(outcome), "Платёжная страница не прошла проверку адреса.");
      EXPECT_EQ(opened_urls().size(), opened_before);
    } else {
      ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
      EXPECT_EQ(parsed(outcome->json_text)["opened"], true);
      ASSERT_EQ(opened_urls().size(), opened_before + 1);
      EXPECT_EQ(opened_urls().back(), row.opened);
    }
  }
}

TEST_F(CommunityCommands, CheckoutOpensTheReserialisedAddressAndReturnsOnlyTheOrderId) {
  sign_in();
  const std::string checkout = R"({"product_id":")" + kId + R"(","provider":"yookassa"})";
  // The address is deliberately untidy. Scheme and host become lower case, the default port 443
  // goes, /pay/../checkout becomes /checkout, the space becomes %20 and the fragment stays. The
  // browser gets this rebuilt form, the same one that was checked, and not the server's text.
  api.route("POST", "/api/v1/store/orders",
            FakeHttpsServer::respond(201, R"({"order_id":42,"payment_url":"HTTPS://YooMoney.RU:443/pay/../checkout?a=1 2#top",)"
                                          R"("access_token":"t","amount":100})"));
  auto outcome = action("store_checkout", checkout);
  ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
  // The result is built from two fields and is not a cleaned copy of the reply: amount is harmless
  // but missing too.
  EXPECT_EQ(outcome->json_text, R"({"opened":true,"order_id":42})");
  ASSERT_EQ(opened_urls().size(), 1u);
  EXPECT_EQ(opened_urls()[0], "https://yoomoney.ru/checkout?a=1%202#top");

  struct Row {
    std::string name;
    std::string reply;
  };
  // Each row breaks one part of the address: it is absent, not a string, or has a wrong host,
  // scheme or port, or a user name. The look-alike host begins with the right name, so comparing
  // prefixes would let it through.
  const std::vector<Row> refused = {
      {"no payment address", R"({"order_id":"o"})"},
      {"a number for an address", R"({"order_id":"o","payment_url":5})"},
      {"a look-alike host", R"({"order_id":"o","payment_url":"https://yoomoney.ru.evil.test/checkout"})"},
      {"http", R"({"order_id":"o","payment_url":"http://yoomoney.ru/checkout"})"},
      {"another port", R"({"order_id":"o","payment_url":"https://yoomoney.ru:8443/checkout"})"},
      {"user information", R"({"order_id":"o","payment_url":"https://a:b@yoomoney.ru/checkout"})"},
      {"reply not an object", R"(["https://yoomoney.ru/checkout"])"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    api.route("POST", "/api/v1/store/orders", FakeHttpsServer::respond(201, row.reply));
    EXPECT_EQ(code_of(action("store_checkout", checkout)), "PAYMENT_URL_FORBIDDEN");
  }
  // Still the one opening from the start of this test; none of the refused rows added another.
  EXPECT_EQ(opened_urls().size(), 1u);

  // Without an order_id the result still has the key, as null.
  api.route("POST", "/api/v1/store/orders", FakeHttpsServer::respond(201, R"({"payment_url":"https://yoomoney.ru/c"})"));
  auto no_id = action("store_checkout", checkout);
  ASSERT_TRUE(no_id && no_id->ok) << no_id->json_text;
  EXPECT_EQ(no_id->json_text, R"({"opened":true,"order_id":null})");

  // A browser that cannot open is the action's error, after the order was made.
  browser_fails = true;
  EXPECT_EQ(code_of(action("store_checkout", checkout)), "BROWSER_UNAVAILABLE");
}

TEST_F(CommunityCommands, TelegramOpenHandsTheCheckedLinkToTheBrowserWithoutAnyRequest) {
  sign_in();
  auto linked = action("telegram_link", "null");
  ASSERT_TRUE(linked && linked->ok) << linked->json_text;
  // Taken from the reply of telegram_link and used below as the expected normalised form, so the
  // link the fake issues and the one the browser receives are compared directly.
  const std::string deep_link = parsed(linked->json_text)["deep_link"].get<std::string>();
  const std::size_t before = requests();
  // The same link with scheme and host in upper case and the default port spelled out. The check
  // has to parse it; comparing it as text with a fixed prefix would refuse it.
  const std::string written = "HTTPS://T.ME:443/VarnoletBot?start=" + std::string(43, 'A');
  auto opened_link = action("telegram_open", R"({"url":")" + written + R"("})");
  ASSERT_TRUE(opened_link && opened_link->ok) << opened_link->json_text;
  EXPECT_EQ(opened_link->json_text, R"({"opened":true})");
  EXPECT_EQ(requests(), before);
  ASSERT_EQ(opened_urls().size(), 1u);
  EXPECT_EQ(opened_urls()[0], deep_link);  // the normalised form, not the text as written

  browser_fails = true;
  EXPECT_EQ(code_of(action("telegram_open", R"({"url":")" + deep_link + R"("})")), "BROWSER_UNAVAILABLE");
}

// ---------------------------------------------------------------------------------------------
// Skins

TEST_F(CommunityCommands, SkinIsReadReplacedAndRemoved) {
  sign_in();
  auto none = launcher.call("get_skin");
  ASSERT_TRUE(none && none->ok) << none->json_text;
  EXPECT_EQ(none->json_text, "null");
  EXPECT_EQ(last_request().header("authorization"), "Bearer access-1");

  // 32768 bytes is 32 KiB, the limit named in the refusal message, and it must still be accepted.
  const std::string skin = png_base64(32768);
  // Here the request is an array in field order, model first. As an object its image field is
  // called pngBase64, while the body sent to the server uses png_base64; the two names are
  // separate and must not be unified by accident.
  auto uploaded = launcher.call("upload_skin", R"({"request":["slim",")" + skin + R"("]})");
  ASSERT_TRUE(uploaded && uploaded->ok) << uploaded->json_text;
  EXPECT_EQ(uploaded->json_text, "null");
  const RecordedRequest put = last_request();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/api/v1/me/skin");
  EXPECT_EQ(put.body, R"({"model":"slim","png_base64":")" + skin + R"("})");
  EXPECT_EQ(put.header("authorization"), "Bearer access-1");
  EXPECT_EQ(put.header("content-type"), "application/json");

  auto current = launcher.call("get_skin");
  ASSERT_TRUE(current && current->ok) << current->json_text;
  EXPECT_EQ(parsed(current->json_text)["model"], "slim");
  EXPECT_EQ(parsed(current->json_text)["png_base64"], skin);

  auto deleted = launcher.call("delete_skin");
  ASSERT_TRUE(deleted && deleted->ok) << deleted->json_text;
  EXPECT_EQ(deleted->json_text, "null");
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().path, "/api/v1/me/skin");
  // The fake holds the skin between calls, so null here shows that the DELETE took effect, not
  // merely that it was answered.
  EXPECT_EQ(launcher.call("get_skin")->json_text, "null");
}

TEST_F(CommunityCommands, SkinRepliesAreRelayedAsTheyAre) {
  sign_in();
  struct Row {
    std::string name;
    std::string reply;
    std::string result;
  };
  // get_skin takes the skin member out of the reply and passes it on as it is, so the key password
  // survives here, although api_get would remove it. A reply without that member, or one that is
  // not an object, means no skin and gives null, not an error.
  const std::vector<Row> rows = {
      {"an object is not cleaned", R"({"skin":{"password":"p","url":"u"},"other":1})", R"({"password":"p","url":"u"})"},
      {"no skin member", R"({"other":1})", "null"},
      {"skin null", R"({"skin":null})", "null"},
      {"reply null", "null", "null"},
      {"reply a list", R"([{"skin":1}])", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api.route("GET", "/api/v1/me/skin", FakeHttpsServer::respond(200, row.reply));
    auto outcome = launcher.call("get_skin");
    ASSERT_TRUE(outcome && outcome->ok) << outcome->json_text;
    EXPECT_EQ(outcome->json_text, row.result);
  }
  api.route("GET", "/api/v1/me/skin", FakeHttpsServer::respond(200, "not json"));
  EXPECT_EQ(code_of(launcher.call("get_skin")), "INVALID_RESPONSE");

  // Any small 2xx body is fine for PUT and DELETE; over 4096 bytes fails though the server acted.
  const std::string upload = R"({"request":{"model":"classic","pngBase64":")" + png_base64(8) + R"("}})";
  api.route("PUT", "/api/v1/me/skin", FakeHttpsServer::respond(200, "ok, not json", "text/plain"));
  EXPECT_TRUE(launcher.call("upload_skin", upload)->ok);
  api.route("PUT", "/api/v1/me/skin", FakeHttpsServer::respond(200, std::string(4097, 'x'), "text/plain"));
  EXPECT_EQ(code_of(launcher.call("upload_skin", upload)), "API_RESPONSE_TOO_LARGE");
  api.route("DELETE", "/api/v1/me/skin", FakeHttpsServer::respond(200, std::string(4097, 'x'), "text/plain"));
  EXPECT_EQ(code_of(launcher.call("delete_skin")), "API_RESPONSE_TOO_LARGE");
  // The server's own refusal reads like the local one.
  api.refuse("PUT", "/api/v1/me/skin", 422, "SKIN_INVALID");
  auto refused = launcher.call("upload_skin", upload);
  EXPECT_EQ(code_of(refused), "SKIN_INVALID");
  EXPECT_EQ(message_of(refused), "Скин должен быть PNG 64×64 или 64×32 до 32 КБ.");
}

TEST_F(CommunityCommands, ABadSkinIsRefusedBeforeTheSessionIsLookedAt) {
  ASSERT_TRUE(launcher.app);
  // The model name is case-sensitive: Slim is refused where slim is accepted. Nobody is signed in,
  // so getting SKIN_INVALID and not AUTH_REQUIRED proves the order of the two checks.
  auto bad = launcher.call("upload_skin", R"({"request":{"model":"Slim","pngBase64":")" + png_base64(8) + R"("}})");
  EXPECT_EQ(code_of(bad), "SKIN_INVALID");
  EXPECT_EQ(message_of(bad), "Скин должен быть PNG 64×64 или 64×32 до 32 КБ.");
  // The text has eleven characters, which is not a multiple of four, so its Base64 padding is
  // missing. This gives a different message from an image that decodes but is not acceptable.
  auto broken = launcher.call("upload_skin", R"({"request":{"model":"slim","pngBase64":"iVBORw0KGgo"}})");
  EXPECT_EQ(message_of(broken), "Файл скина повреждён.");
  // The same call with nothing wrong in the skin now gets as far as the session, which completes
  // the proof of the order.
  EXPECT_EQ(code_of(launcher.call("upload_skin", R"({"request":{"model":"slim","pngBase64":")" + png_base64(8) + R"("}})")),
            "AUTH_REQUIRED");
  EXPECT_EQ(code_of(launcher.call("get_skin")), "AUTH_REQUIRED");
  EXPECT_EQ(code_of(launcher.call("delete_skin")), "AUTH_REQUIRED");
  EXPECT_EQ(requests(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The page's start-up and the caller check

TEST_F(CommunityCommands, ThePagesFirstRefreshSucceedsAgainstTheFakeSignedOut) {
  api.set_servers_body(R"({"items":[)" + FakeProjectApi::server_json(kId) + "]}");
  ASSERT_TRUE(launcher.app);
  auto status = launcher.call("native_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(parsed(status->json_text)["api"], true);
  auto restored = launcher.call("restore_session");
  ASSERT_TRUE(restored && restored->ok) << restored->json_text;
  auto servers = launcher.call("list_servers");
  ASSERT_TRUE(servers && servers->ok) << servers->json_text;
  EXPECT_EQ(parsed(servers->json_text)["items"][0]["id"], kId);
  auto news = get("news");
  ASSERT_TRUE(news && news->ok) << news->json_text;
  EXPECT_EQ(parsed(news->json_text)["items"][0]["title"], "Сезон открыт");
  // The resource may also be an object with its name as the key and null as the value, as with
  // action names. get() can produce the string form alone, hence the direct call.
  auto config = launcher.call("api_get", R"({"resource":{"config":null}})");
  ASSERT_TRUE(config && config->ok) << config->json_text;
  EXPECT_EQ(parsed(config->json_text)["store_enabled"], true);
}

TEST_F(CommunityCommands, OnlyTheMainPageMayCallThem) {
  // Signed in, so that a refusal cannot be put down to a missing session.
  sign_in();
  const std::size_t before = requests();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"api_get", R"({"resource":"news"})"},
      {"api_action", R"({"action":"telegram_unlink","payload":null})"},
      {"get_skin", "{}"},
      {"upload_skin", R"({"request":{"model":"slim","pngBase64":")" + png_base64(8) + R"("}})"},
      {"delete_skin", "{}"},
  };
  for (const auto& [name, arguments] : calls) {
    SCOPED_TRACE(name);
    // The two calls separate the two conditions: first the right page in a window with another
    // name, then the right window showing a foreign page. Either mismatch is enough for a refusal.
    EXPECT_EQ(code_of(launcher.call(name, arguments, testkit::window_at("second", "varn://localhost/index.html"))),
              "IPC_ORIGIN_FORBIDDEN");
    EXPECT_EQ(code_of(launcher.call(name, arguments, testkit::window_at("main", "https://evil.example/"))),
              "IPC_ORIGIN_FORBIDDEN");
  }
  EXPECT_EQ(requests(), before);
}

// The argument readers and the community bodies name the variants apart; their indexes agree.
TEST(CommunityNames, TheArgumentListsAndTheBodiesAgree) {
  // The position in the name list must equal the number of the enum value that resource_named()
  // returns. Inserting or reordering a name on one side alone breaks this, and one resource would
  // be answered as another.
  for (std::size_t i = 0; i < std::size(kResourceNames); ++i) {
    SCOPED_TRACE(kResourceNames[i]);
    const auto resource = resource_named(kResourceNames[i]);
    ASSERT_TRUE(resource);
    EXPECT_EQ(static_cast<std::size_t>(*resource), i);
  }
  // The count is written out, so adding or removing an action fails here until this number is
  // changed too.
  ASSERT_EQ(std::size(kActionNames), 17u);
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    SCOPED_TRACE(kActionNames[i]);
    const auto action = action_named(kActionNames[i]);
    ASSERT_TRUE(action);
    EXPECT_EQ(static_cast<std::size_t>(*action), i);
  }
}

// Without a test opener the launcher starts the desktop's own: one argument, the checked link's
// serialisation, no shell in between.
TEST(CommunityBrowser, TheRealOpenerGetsTheSerialisedLinkAsItsOnlyArgument) {
  namespace fs = std::filesystem;
  // This directory holds both the fake opener and the file it writes.
  testkit::TempDir bin;
  const fs::path record = bin / "record";
  // The script writes its argument count and then each argument on its own line. It writes to a
  // .part file and renames it, so the record never appears half written to the loop that waits for
  // it. mv has its full path because PATH will name nothing but this directory.
  testkit::write_text_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                                                 ".part'\nexec /bin/mv '" + record.string() + ".part' '" +
                                                 record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Set before the launcher is built, so a lookup of xdg-open through PATH finds the script and
  // not a program installed on the host.
  testkit::ScopedEnv path("PATH", bin.path().string());

  FakeProjectApi api;
  api.accept_sign_in();
  // Unlike the fixture above, this sets the machine id and leaves open_browser alone, so the
  // launcher's own opener is used.
  LauncherFixture launcher(api.policy_text(), [](SetupOptions& options) {
    options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
  });
  ASSERT_TRUE(launcher.app);
  auto signed_in = launcher.call("authenticate_project", std::string(kLogin));
  ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
  const std::string start(43, 'Q');
  auto opened = launcher.call(
      "api_action", R"({"action":"telegram_open","payload":{"url":"HTTPS://T.ME:443/VarnoletBot?start=)" + start + R"("}})");
  ASSERT_TRUE(opened && opened->ok) << opened->json_text;
  // The call may return before the opener has finished, so this polls for the record every 10 ms,
  // 3000 times at most, which is about 30 seconds. It stops as soon as the file exists.
  for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record)) << "the opener never ran";
  // The leading 1 is the argument count. A link split by a shell or an added option would change
  // it, and the second line shows that the normalised link was passed on.
  EXPECT_EQ(testkit::read_text_file(record), "1\nhttps://t.me/VarnoletBot?start=" + start + "\n");
}

}  // namespace
}  // namespace varn
