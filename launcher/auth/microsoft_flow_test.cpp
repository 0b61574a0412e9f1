/*
 * Exercises the start of the device-code sign-in, from its small rules up to the whole
 * `microsoft_begin` command. The address and interval rules are called directly; the command runs
 * through a harness whose server plays back a chosen reply and records the requests it gets. Tests
 * then look at what is visible from outside: the prompt, the opened addresses, the pending flow,
 * the cancel flag and the request body. Refusal cases also check that nothing was opened or
 * stored.
 */
#include "auth/microsoft_flow.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/microsoft_harness.hpp"

namespace varn {
namespace {

using auth_testing::json_reply;
using auth_testing::MicrosoftHarness;

// Accepted addresses are compared in normalized form: the host is lowercased, an empty path
// becomes `/`, and `:443` disappears. Path, query and fragment are kept.
TEST(MicrosoftVerificationUri, OnlyMicrosoftSignInHostsOverHttps) {
  struct Case {
    const char* text;
    const char* accepted_as;  // nullptr: refused
  };
  // Several refused entries contain a real Microsoft name in the wrong place, as a prefix of
  // another host or inside the query, so a prefix or substring match would let them through.
  const Case cases[] = {
      {"https://www.microsoft.com/link", "https://www.microsoft.com/link"},
      {"https://MICROSOFT.com", "https://microsoft.com/"},
      {"https://Login.MicrosoftOnline.com/common/oauth2/deviceauth?x=1#f",
       "https://login.microsoftonline.com/common/oauth2/deviceauth?x=1#f"},
      {"https://login.live.com:443/oauth20_remoteconnect.srf", "https://login.live.com/oauth20_remoteconnect.srf"},
      {"https://login.live.com:8443/", nullptr},
      {"http://www.microsoft.com/link", nullptr},
      {"https://user@www.microsoft.com/link", nullptr},
      {"https://user:pw@www.microsoft.com/link", nullptr},
      {"https://microsoft.com.evil.test/link", nullptr},
      {"https://evil.test/?https://www.microsoft.com/link", nullptr},
      {"https://account.microsoft.com/", nullptr},
      {"javascript:alert(1)", nullptr},
      {"/link", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = check_microsoft_verification_uri(c.text);
    if (c.accepted_as) {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->href(), c.accepted_as);
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().code, "MICROSOFT_UNAVAILABLE");
      EXPECT_TRUE(url.error().recoverable);
    }
  }
}

// Covers each outcome of the rule: the default, the lower bound, a value kept as it is, and the
// upper bound.
TEST(MicrosoftPollInterval, AbsentIsFiveZeroIsOneCappedAtThirty) {
  EXPECT_EQ(normalize_poll_interval(std::nullopt).count(), 5);
  EXPECT_EQ(normalize_poll_interval(0).count(), 1);
  EXPECT_EQ(normalize_poll_interval(7).count(), 7);
  EXPECT_EQ(normalize_poll_interval(45).count(), 30);
}

class MicrosoftBeginTest : public ::testing::Test {
 protected:
  // Sets the server's reply and then runs the command, so one test can call it repeatedly with
  // different bodies against the same flow.
  Result<Json> begin_with(std::string device_code_body, int status = 200) {
    h.microsoft.device_code = json_reply(status, std::move(device_code_body));
    return h.run(microsoft_begin(*h.policy, *h.flow));
  }
  // `user_code` and `uri` are put inside quotes, but `expires_in` and `interval` go in raw, so a
  // case can pass `null`, `-1` or a quoted number.
  static std::string reply(std::string user_code, std::string uri, std::string expires_in, std::string interval = "5") {
    return R"({"device_code":"dc","user_code":")" + user_code + R"(","verification_uri":")" + uri +
           R"(","expires_in":)" + expires_in + R"(,"interval":)" + interval + "}";
  }
  // GoogleTest builds a new fixture for each test, so the flow, journal and opened addresses do
  // not carry over.
  MicrosoftHarness h;
};

TEST_F(MicrosoftBeginTest, StoresTheFlowOpensTheNormalizedAddressAndReturnsThePrompt) {
  // Raised beforehand so that the later check proves the command cleared the flag; it would hold
  // trivially on a new flow.
  h.flow->request_cancel();
  auto prompt = begin_with(reply("ABCD-1234", "https://WWW.Microsoft.com", "900"));
  ASSERT_TRUE(prompt) << prompt.error();
  // `expiresIn` is the number from the reply, and the whole-text comparison also shows that the
  // device code `dc` is not exposed.
  EXPECT_EQ(write_json(*prompt), R"({"userCode":"ABCD-1234","verificationUri":"https://www.microsoft.com/","expiresIn":900})");
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://www.microsoft.com/"});
  EXPECT_FALSE(h.flow->cancel_requested());
  EXPECT_TRUE(h.run(h.flow->has_pending()));
  const auto requests = h.microsoft.server.requests_to("/consumers/oauth2/v2.0/devicecode");
  // Stops the test here on a wrong count, since `requests[0]` below would read past an empty list.
  ASSERT_EQ(requests.size(), 1u);
  // The client id goes out exactly as the policy writes it, braces included.
  EXPECT_EQ(requests[0].body, "client_id=%7B6a3f1c2e-0d4b-4e8f-9a7c-1b2d3e4f5a6b%7D&scope=XboxLive.signin+offline_access");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
}

// The limits are missed by one: 59 and 1801 seconds around 60 to 1800, and 17 characters against
// 16. The 400 and 302 cases carry a good body, so the status alone decides. The last body is valid
// JSON with white space after it and fails on size only.
TEST_F(MicrosoftBeginTest, UnusableRepliesAreRefusedAndNothingIsOpened) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign verification host", reply("ABCD", "https://evil.test/link", "900"), 200},
      {"plain http", reply("ABCD", "http://www.microsoft.com/link", "900"), 200},
      {"explicit port", reply("ABCD", "https://www.microsoft.com:8443/link", "900"), 200},
      {"user name", reply("ABCD", "https://u@www.microsoft.com/link", "900"), 200},
      {"expires_in 59", reply("ABCD", "https://www.microsoft.com/link", "59"), 200},
      {"expires_in 1801", reply("ABCD", "https://www.microsoft.com/link", "1801"), 200},
      {"empty user code", reply("", "https://www.microsoft.com/link", "900"), 200},
      {"user code of 17", reply(std::string(17, 'A'), "https://www.microsoft.com/link", "900"), 200},
      {"user code with space", reply("AB CD", "https://www.microsoft.com/link", "900"), 200},
      {"user code with underscore", reply("AB_CD", "https://www.microsoft.com/link", "900"), 200},
      {"user code with non-ASCII letter", reply("ABжD", "https://www.microsoft.com/link", "900"), 200},
      {"interval negative", reply("ABCD", "https://www.microsoft.com/link", "900", "-1"), 200},
      {"expires_in as string", reply("ABCD", "https://www.microsoft.com/link", "\"900\""), 200},
      {"body not JSON", "<html>", 200},
      {"status 400", reply("ABCD", "https://www.microsoft.com/link", "900"), 400},
      {"redirect", reply("ABCD", "https://www.microsoft.com/link", "900"), 302},
      {"body of 65537 bytes", reply("ABCD", "https://www.microsoft.com/link", "900") + std::string(65537, ' '), 200},
  };
  for (const auto& c : cases) {
    auto prompt = begin_with(c.body, c.status);
    ASSERT_FALSE(prompt) << c.name;
    EXPECT_EQ(prompt.error().code, "MICROSOFT_UNAVAILABLE") << c.name;
  }
  // Checked once after the loop: the cases share one flow, so an address opened or a flow stored
  // by any of them would still show here.
  EXPECT_TRUE(h.opened_urls().empty());
  EXPECT_FALSE(h.run(h.flow->has_pending()));
}

// The accepting side of the same limits: 14 letters plus `-9` make 16 characters, and 1800 and 60
// seconds are both allowed. The interval may be null or missing.
TEST_F(MicrosoftBeginTest, BoundaryRepliesAreAccepted) {
  std::string padded = reply(std::string(14, 'A') + "-9", "https://login.live.com/x", "1800", "null");
  // The padding depends on the length already there, bringing the body to 65536 bytes whatever the
  // reply's own size.
  padded.append(65536 - padded.size(), ' ');  // exactly at the cap
  EXPECT_TRUE(begin_with(padded));
  // Differs from the next line's array in the quotes around 60, which are enough to refuse it.
  EXPECT_FALSE(begin_with(R"(["dc","ABCD","https://microsoft.com/","60",5])"));  // a number in quotes
  EXPECT_TRUE(begin_with(R"(["dc","ABCD","https://microsoft.com/",60,null])"));
  EXPECT_TRUE(begin_with(R"({"device_code":"dc","user_code":"A","verification_uri":"https://microsoft.com","expires_in":60})"));
}

// A missing id is refused while the client is built, and the other two by the UUID check; the
// error is the same for all three.
TEST_F(MicrosoftBeginTest, ClientIdMustBeAUuidAndNothingIsSentOtherwise) {
  h.flow->request_cancel();
  for (const auto& id : std::vector<std::optional<std::string>>{std::nullopt, "not-a-uuid", ""}) {
    const Policy policy = h.policy_with_client(id);
    auto prompt = h.run(microsoft_begin(policy, *h.flow));
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().code, "MICROSOFT_NOT_CONFIGURED");
    EXPECT_EQ(prompt.error().message, "Владелец ещё не указал Microsoft client ID в политике лаунчера.");
  }
  EXPECT_TRUE(h.flow->cancel_requested());  // untouched before the request
  // An empty journal shows that the refusal came before any request, not from a reply.
  EXPECT_TRUE(h.microsoft.server.journal().empty());
}

// A cancel with nothing pending is not an error, and its flag stays up until the next begin lowers
// it.
TEST_F(MicrosoftBeginTest, CancelBeforeBeginIsNullAndTheNextBeginClearsIt) {
  auto cancelled = microsoft_cancel(*h.flow);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(h.flow->cancel_requested());
  h.begin();
  EXPECT_FALSE(h.flow->cancel_requested());
}

}  // namespace
}  // namespace varn
