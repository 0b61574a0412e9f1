/*
 * Drives the whole token chain against a fake Microsoft server and a fake clock, then checks the
 * requests, the waits and the error codes. Tests script the server's replies through h.microsoft,
 * start a flow with h.begin and run complete. Each run consumes the flow, so loops over cases
 * begin a new one on every pass. Scripted token polls are answered in order, and once they run out
 * the fake grants the token. The body writers are also compared directly with the ordinary JSON
 * writer.
 */
#include "auth/microsoft_token_chain.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/microsoft_harness.hpp"

namespace varn {
namespace {

using auth_testing::FakeMicrosoft;
using auth_testing::json_reply;
using auth_testing::MicrosoftHarness;
using std::chrono::seconds;

class TokenChainTest : public ::testing::Test {
 protected:
  Result<SecretString> complete() {
    // A failure to build the client comes back as the result, so a test sees it in the same way as
    // a failure of the chain.
    auto client = build_microsoft_client(*h.policy, *h.flow);
    if (!client) return fail(client.error());
    return h.run(complete_microsoft_sign_in(*client, *h.flow));
  }
  // Lists the paths in the order they were received, including the device-code request that
  // h.begin sends.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : h.microsoft.server.journal()) out.push_back(r.path);
    return out;
  }
  MicrosoftHarness h;
};

TEST_F(TokenChainTest, PollsUntilApprovedThenTradesEveryToken) {
  h.begin();
  // Two pending replies and then the default grant make three polls.
  h.microsoft.token_polls = {FakeMicrosoft::pending(), FakeMicrosoft::pending()};
  auto token = complete();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->view(), auth_testing::kMinecraftToken);
  // Three waits for three polls: the first request is also preceded by a wait.
  EXPECT_EQ(h.clock_fake->waits(), (std::vector<seconds>{seconds(5), seconds(5), seconds(5)}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/consumers/oauth2/v2.0/devicecode", "/consumers/oauth2/v2.0/token",
                                               "/consumers/oauth2/v2.0/token", "/consumers/oauth2/v2.0/token",
                                               "/user/authenticate", "/xsts/authorize",
                                               "/authentication/login_with_xbox"}));
  const auto journal = h.microsoft.server.journal();
  // Entry 0 is the device-code request, 1 to 3 are the polls and 4 to 6 the trades. The colons of
  // the grant type and the braces of the client ID must arrive percent-encoded.
  EXPECT_EQ(journal[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=%7B6a3f1c2e-0d4b-4e8f-9a7c-"
            "1b2d3e4f5a6b%7D&device_code=dc-secret");
  EXPECT_EQ(journal[4].body,
            R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=ms-access","SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"})");
  EXPECT_EQ(journal[4].header("content-type"), "application/json");
  EXPECT_EQ(journal[5].body,
            R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["xbl-user-token"]},"RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
  // The user hash from the Xbox reply and the token from the XSTS reply meet here, which shows
  // that the hash was carried past the step in between.
  EXPECT_EQ(journal[6].body, R"({"identityToken":"XBL3.0 x=UserHash42;xsts-token"})");
  // None of these calls carries the project API's headers.
  for (const auto& request : journal) {
    EXPECT_EQ(request.header_count("x-varn-launcher-version"), 0u);
    EXPECT_EQ(request.header_count("authorization"), 0u);
  }
  // The flow was consumed.
  auto again = complete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "MICROSOFT_FLOW_NOT_STARTED");
}

TEST_F(TokenChainTest, SlowDownGrowsTheIntervalByFiveUpToSixty) {
  h.begin();
  // Twelve slow_down replies mean thirteen waits. The first twelve run 5, 10 and so on to 60; the
  // twelfth reply would raise the interval to 65 but is held at 60, which gives the last wait.
  for (int i = 0; i < 12; ++i) h.microsoft.token_polls.push_back(FakeMicrosoft::slow_down());
  ASSERT_TRUE(complete());
  std::vector<seconds> expected;
  for (int s = 5; s <= 60; s += 5) expected.push_back(seconds(s));
  expected.push_back(seconds(60));
  EXPECT_EQ(h.clock_fake->waits(), expected);
}

TEST_F(TokenChainTest, DeadlinePassingDuringAWaitStillSendsThatRequest) {
  h.microsoft.device_code = json_reply(
      200, R"({"device_code":"dc","user_code":"AB","verification_uri":"https://microsoft.com","expires_in":60,"interval":30})");
  h.begin();
  // One pending reply more than the run should use, so a third request would be answered and would
  // show up in the count below.
  h.microsoft.token_polls = {FakeMicrosoft::pending(), FakeMicrosoft::pending(), FakeMicrosoft::pending()};
  auto token = complete();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "MICROSOFT_CODE_EXPIRED");
  EXPECT_EQ(token.error().message, "Код входа истёк. Начните вход заново.");
  // Waits at 0 -> 30 and 30 -> 60; the second request goes out at the deadline, then the head
  // of the third pass sees it.
  EXPECT_EQ(h.microsoft.server.requests_to("/consumers/oauth2/v2.0/token").size(), 2u);
}

TEST_F(TokenChainTest, CancelBeforeCompleteSendsNothingAndConsumesTheCode) {
  h.begin();
  // h.begin has already sent the device-code request. Clearing the journal makes an empty one mean
  // that complete sent nothing.
  h.microsoft.server.clear_journal();
  ASSERT_TRUE(microsoft_cancel(*h.flow));
  auto token = complete();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "MICROSOFT_CANCELLED");
  EXPECT_TRUE(h.microsoft.server.journal().empty());
  // The pending flow is taken before the first cancel check, so even a run that polls nothing uses
  // it up.
  EXPECT_FALSE(h.run(h.flow->has_pending()));
}

TEST_F(TokenChainTest, CancelDuringAWaitLetsThatRequestGoOutThenStops) {
  h.begin();
  h.microsoft.token_polls = {FakeMicrosoft::pending(), FakeMicrosoft::pending()};
  // The flow holds the clock: a hook on the clock that held the flow would keep both alive.
  h.clock_fake->on_sleep = [weak = std::weak_ptr(h.flow)] {
    // Runs inside the first sleep, after that pass has checked the flag. Its request still goes
    // out, the pending reply leads to a second pass, and the check at its head stops the run.
    if (auto flow = weak.lock()) flow->request_cancel();
  };
  auto token = complete();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "MICROSOFT_CANCELLED");
  EXPECT_EQ(h.microsoft.server.requests_to("/consumers/oauth2/v2.0/token").size(), 1u);
}

TEST_F(TokenChainTest, PollErrorsEndTheRun) {
  struct Case {
    const char* name;
    auth_testing::Reply reply;
    const char* code;
  };
  // Three groups: error codes the poll knows or does not know, success replies without a usable
  // token, and a redirect, which is neither a success nor a body with an error code. The 16385
  // byte token is one over the limit.
  const std::vector<Case> cases = {
      {"expired", json_reply(400, R"({"error":"expired_token"})"), "MICROSOFT_CODE_EXPIRED"},
      {"declined", json_reply(400, R"({"error":"authorization_declined"})"), "MICROSOFT_DECLINED"},
      {"unlisted error", json_reply(400, R"({"error":"invalid_grant"})"), "MICROSOFT_UNAVAILABLE"},
      {"no error member", json_reply(400, R"({})"), "MICROSOFT_UNAVAILABLE"},
      {"error not a string", json_reply(400, R"({"error":7})"), "MICROSOFT_UNAVAILABLE"},
      {"granted without token", json_reply(200, R"({"token_type":"Bearer"})"), "MICROSOFT_UNAVAILABLE"},
      {"token of 16385 bytes", json_reply(200, R"({"access_token":")" + std::string(16385, 'a') + R"("})"),
       "MICROSOFT_UNAVAILABLE"},
      {"redirect", json_reply(302, ""), "MICROSOFT_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    h.begin();
    // One scripted reply is enough, because each of these must end the run at the first poll.
    h.microsoft.token_polls = {c.reply};
    auto token = complete();
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().code, c.code) << c.name;
    // A failed poll does not put the device code back; the player has to start again.
    EXPECT_FALSE(h.run(h.flow->has_pending())) << c.name;
  }
}

TEST_F(TokenChainTest, XboxAndGameServiceRefusals) {
  struct Case {
    const char* name;
    auth_testing::Reply user_authentication;
    auth_testing::Reply xsts;
    auth_testing::Reply minecraft;
    const char* code;
    // Expected to be false where the account or the project's client ID must change first, and
    // true for the general unavailable error.
    bool recoverable;
  };
  // The good replies are kept aside so that each case spoils a single step and the other steps
  // cannot cause the failure.
  const auto ok_user = h.microsoft.user_authentication;
  const auto ok_xsts = json_reply(200, R"({"Token":"xsts-token"})");
  const auto ok_mc = json_reply(200, R"({"access_token":")" + std::string(32, 'm') + R"("})");
  // The value is pasted in as raw JSON text, which lets the cases pass a number, a quoted string
  // or a fraction.
  auto xerr = [](std::string value) { return json_reply(401, R"({"Identity":"0","XErr":)" + value + "}"); };
  const std::vector<Case> cases = {
      {"empty xui", json_reply(200, R"({"Token":"t","DisplayClaims":{"xui":[]}})"), ok_xsts, ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"uhs with hyphen", json_reply(200, R"({"Token":"t","DisplayClaims":{"xui":[{"uhs":"ab-c"}]}})"), ok_xsts, ok_mc,
       "MICROSOFT_UNAVAILABLE", true},
      {"uhs of 65", json_reply(200, R"({"Token":"t","DisplayClaims":{"xui":[{"uhs":")" + std::string(65, 'a') + R"("}]}})"),
       ok_xsts, ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"user authentication 400", json_reply(400, "{}"), ok_xsts, ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"XErr account missing", ok_user, xerr("2148916233"), ok_mc, "XBOX_ACCOUNT_MISSING", false},
      {"XErr 2148916234", ok_user, xerr("2148916234"), ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"XErr region", ok_user, xerr("2148916235"), ok_mc, "XBOX_REGION_UNAVAILABLE", false},
      {"XErr adult 36", ok_user, xerr("2148916236"), ok_mc, "XBOX_ADULT_VERIFICATION", false},
      {"XErr adult 37", ok_user, xerr("2148916237"), ok_mc, "XBOX_ADULT_VERIFICATION", false},
      {"XErr child", ok_user, xerr("2148916238"), ok_mc, "XBOX_CHILD_ACCOUNT", false},
      {"XErr as string", ok_user, xerr("\"2148916233\""), ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"XErr negative", ok_user, xerr("-1"), ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"XErr fractional", ok_user, xerr("2148916233.0"), ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"XSTS 403", ok_user, json_reply(403, "{}"), ok_mc, "MICROSOFT_UNAVAILABLE", true},
      {"game services 403", ok_user, ok_xsts, json_reply(403, ""), "MINECRAFT_APP_NOT_APPROVED", false},
      {"game services 429", ok_user, ok_xsts, json_reply(429, ""), "MICROSOFT_UNAVAILABLE", true},
      {"game token of 31", ok_user, ok_xsts, json_reply(200, R"({"access_token":")" + std::string(31, 'm') + R"("})"),
       "MICROSOFT_UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    // All three replies are set on every pass, so a bad one from the previous case cannot leak
    // into the next.
    h.microsoft.user_authentication = c.user_authentication;
    h.microsoft.xsts = c.xsts;
    h.microsoft.minecraft_login = c.minecraft;
    h.begin();
    auto token = complete();
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().code, c.code) << c.name;
    EXPECT_EQ(token.error().recoverable, c.recoverable) << c.name;
  }
  // These two messages are put together from pieces around the site name, so the full text is
  // checked.
  EXPECT_EQ(xsts_error(2148916233).message, "У аккаунта Microsoft нет профиля Xbox. Создайте его на xbox.com и повторите.");
  EXPECT_EQ(xsts_error(2148916236).message, "Аккаунту требуется подтверждение возраста на xbox.com.");
  // A game-services token of exactly 32 bytes is the result.
  h.microsoft.user_authentication = ok_user;
  h.microsoft.xsts = ok_xsts;
  h.microsoft.minecraft_login = ok_mc;
  h.begin();
  auto token = complete();
  ASSERT_TRUE(token);
  // Together with the refused token of 31 bytes above, this fixes the lower bound at 32 inclusive.
  EXPECT_EQ(token->size(), 32u);
}

// Members the chain does not read are skipped whatever they hold; one it reads that is given
// twice names no value.
TEST_F(TokenChainTest, RepliesMayRepeatKeysOutsideWhatIsRead) {
  struct Case {
    const char* name;
    auth_testing::Reply token;
    auth_testing::Reply user_authentication;
    auth_testing::Reply xsts;
    auth_testing::Reply minecraft;
    // Whether the chain should reach its last token; a case that should not must end as
    // unavailable.
    bool completes;
  };
  const auto ok_token = json_reply(200, R"({"access_token":"ms-access"})");
  const auto ok_user = h.microsoft.user_authentication;
  const auto ok_xsts = h.microsoft.xsts;
  const auto ok_mc = h.microsoft.minecraft_login;
  // Already wrapped in quotes, so it can be placed in the replies below as a complete JSON value.
  const std::string game_token = R"(")" + auth_testing::kMinecraftToken + R"(")";
  // The first case repeats keys only in members that are skipped, including a doubled uhs in the
  // XSTS reply, where the chain reads just Token. The others double a member that is read, one
  // step at a time. Equal values do not help: the same access token given twice is still refused.
  const std::vector<Case> cases = {
      {"every reply repeats keys in skipped members",
       json_reply(200, R"({"ext":{"a":1,"a":2},"access_token":"ms-access","scope":["x",{"s":1,"s":1}]})"),
       json_reply(200, R"({"Token":"xbl-user-token","DisplayClaims":{"xui":[{"uhs":"UserHash42","x":{"q":1,"q":2}}],"xdi":{"k":1,"k":2}}})"),
       json_reply(200, R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"U","uhs":"V"}]}})"),
       json_reply(200, R"({"roles":[],"roles":[1],"access_token":)" + game_token + "}"), true},
      {"access token twice", json_reply(200, R"({"access_token":"ms-access","access_token":"ms-access"})"), ok_user,
       ok_xsts, ok_mc, false},
      {"uhs twice", ok_token,
       json_reply(200, R"({"Token":"xbl-user-token","DisplayClaims":{"xui":[{"uhs":"UserHash42","uhs":"UserHash42"}]}})"),
       ok_xsts, ok_mc, false},
      {"XSTS token twice", ok_token, ok_user, json_reply(200, R"({"Token":"xsts-token","Token":"other"})"), ok_mc,
       false},
      {"game token twice", ok_token, ok_user, ok_xsts,
       json_reply(200, R"({"access_token":)" + game_token + R"(,"access_token":)" + game_token + "}"), false},
  };
  for (const auto& c : cases) {
    // The token reply is scripted as the only poll, so a case that spoils it fails before any
    // trade.
    h.microsoft.token_polls = {c.token};
    h.microsoft.user_authentication = c.user_authentication;
    h.microsoft.xsts = c.xsts;
    h.microsoft.minecraft_login = c.minecraft;
    h.begin();
    auto token = complete();
    EXPECT_EQ(token.has_value(), c.completes) << c.name;
    if (token) {
      EXPECT_EQ(token->view(), auth_testing::kMinecraftToken) << c.name;
    } else {
      EXPECT_EQ(token.error().code, "MICROSOFT_UNAVAILABLE") << c.name;
    }
  }
}

// The three JSON bodies are written by hand into wiped buffers; they must still be what a JSON
// writer gives, escapes included.
TEST(TokenChainBodies, AreCompactJsonWithSortedKeys) {
  // Holds a quote, a backslash, a newline and a control character, each of which JSON requires to
  // be escaped.
  const std::string odd = "to\"k\\en\n\x01";
  Json xbox = Json::object();
  // The keys are added in ascending order here, so the expected text is sorted whether the writer
  // sorts or keeps insertion order.
  xbox["Properties"] = {{"AuthMethod", "RPS"}, {"RpsTicket", "d=" + odd}, {"SiteName", "user.auth.xboxlive.com"}};
  xbox["RelyingParty"] = "http://auth.xboxlive.com";
  xbox["TokenType"] = "JWT";
  EXPECT_EQ(xbox_user_body(odd).view(), write_json(xbox));
  Json xsts = Json::object();
  // An explicit array keeps the single token as a one-element list, the form xsts_body writes with
  // its brackets.
  xsts["Properties"] = {{"SandboxId", "RETAIL"}, {"UserTokens", Json::array({odd})}};
  xsts["RelyingParty"] = "rp://api.minecraftservices.com/";
  xsts["TokenType"] = "JWT";
  EXPECT_EQ(xsts_body(odd).view(), write_json(xsts));
  Json login = Json::object();
  // Only the token part is odd; the hash stays alphanumeric, as the chain would have accepted it.
  login["identityToken"] = "XBL3.0 x=UserHash42;" + odd;
  EXPECT_EQ(minecraft_login_body("UserHash42", odd).view(), write_json(login));
}

TEST_F(TokenChainTest, TransportFailureWhilePollingIsRecoverableAndConsumesTheFlow) {
  h.begin();
  MicrosoftFlowOptions options = h.flow->options();
  // Only the login endpoint changes; the other options stay as the harness set them.
  options.endpoints.login = "https://127.0.0.1:1";  // nothing listens there
  MicrosoftFlow unreachable(options);
  // The flow was begun against the fake server and is now moved to the one with the dead endpoint.
  // That way the connection fails during polling and not while asking for the device code.
  auto pending = h.run(h.flow->take_pending());
  ASSERT_TRUE(pending);
  h.run(unreachable.store_pending(std::move(*pending)));
  auto client = build_microsoft_client(*h.policy, unreachable);
  ASSERT_TRUE(client);
  auto token = h.run(complete_microsoft_sign_in(*client, unreachable));
  ASSERT_FALSE(token);
  // The transport error is passed on as it is, not turned into the general unavailable error.
  EXPECT_EQ(token.error().code, "NETWORK_ERROR");
  EXPECT_TRUE(token.error().recoverable);
  // Recoverable means that the player may try again, but with a new code: this one was taken
  // before the poll failed.
  EXPECT_FALSE(h.run(unreachable.has_pending()));
}

}  // namespace
}  // namespace varn
