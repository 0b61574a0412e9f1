/*
 * Runs the link, sign-in and unlink calls against fake project and Microsoft servers, and checks
 * the results, the requests sent and the stored session. One MicrosoftHarness per test holds the
 * servers, clock, store and flow. Most tests call sign_in when they need a session, then h.begin
 * to start a device-code flow, then complete. The order matters, because the session present when
 * the token chain ends selects the branch.
 */
#include "auth/microsoft_link.hpp"

#include <gtest/gtest.h>

#include "auth/project_sign_in.hpp"
#include "auth/testing/microsoft_harness.hpp"

namespace varn {
namespace {

using auth_testing::json_reply;
using auth_testing::MicrosoftHarness;

class MicrosoftLinkTest : public ::testing::Test {
 protected:
  // Adds the player to the fake accounts, then signs in by password, so that the store holds a
  // session whose access token is access-1.
  void sign_in() {
    h.add_player();
    ASSERT_TRUE(h.run(authenticate_project(*h.store, h.ops, SecretString(std::string_view("steve")),
                                           SecretString(std::string_view("correct horse battery")))));
  }
  Result<Json> complete() { return h.run(microsoft_complete(*h.store, *h.policy, *h.flow)); }
  MicrosoftHarness h;
};

TEST_F(MicrosoftLinkTest, WithASessionTheAccountIsLinked) {
  sign_in();
  h.begin();
  // Taken after sign_in, which may have raised signals of its own; the comparison at the end then
  // covers only the link.
  const auto signals = h.signals();
  auto result = complete();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["linked"], true);
  EXPECT_EQ((*result)["user"]["username"], "steve");
  EXPECT_TRUE((*result)["premiumName"].is_null());
  EXPECT_EQ((*result)["premiumNameConflict"], false);
  const auto links = h.server.requests_to("/api/v1/me/microsoft");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(links[0].body, R"({"minecraft_access_token":")" + auth_testing::kMinecraftToken + R"("})");
  EXPECT_EQ(h.signals(), signals);  // the session is not touched
  EXPECT_EQ(h.accounts.account("steve").microsoft_token, auth_testing::kMinecraftToken);
}

TEST_F(MicrosoftLinkTest, PremiumNameIsTakenOnlyInItsOwnTypes) {
  sign_in();
  struct Case {
    const char* extra;
    const char* premium_name;
    bool conflict;
  };
  const Case cases[] = {
      {R"({"premium_name":"Notch","premium_name_conflict":true})", R"("Notch")", true},
      {R"({"premium_name":42})", "null", false},
      {R"({"premium_name":""})", R"("")", false},
      {R"({"premium_name_conflict":"true"})", "null", false},
  };
  // The session lasts through the loop, but each pass needs a new h.begin because completing
  // consumes the pending flow.
  for (const auto& c : cases) {
    h.accounts.link_reply_extra = nlohmann::ordered_json::parse(c.extra);
    h.begin();
    auto result = complete();
    ASSERT_TRUE(result) << c.extra;
    EXPECT_EQ(write_json((*result)["premiumName"]), c.premium_name) << c.extra;
    EXPECT_EQ((*result)["premiumNameConflict"], c.conflict) << c.extra;
  }
}

TEST_F(MicrosoftLinkTest, LinkReplyWithoutUserIsInvalid) {
  sign_in();
  // The reply is a 200 with a valid premium name, so only the absent user can cause the failure.
  h.accounts.override_route("/api/v1/me/microsoft", json_reply(200, R"({"premium_name":"x"})"));
  h.begin();
  const auto on_disk = h.stored_session();
  auto result = complete();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INVALID_RESPONSE");
  EXPECT_EQ(h.stored_session(), on_disk);
}

TEST_F(MicrosoftLinkTest, WithoutASessionTheLinkedAccountSignsIn) {
  h.add_player();
  auto linked = h.accounts.account("steve");
  // Giving the account the token that the fake chain ends with makes it linked before the test
  // starts.
  linked.microsoft_token = auth_testing::kMinecraftToken;
  h.accounts.add_account(linked);
  h.begin();
  auto result = complete();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(write_json(*result),
            R"({"user":{"id":"id-steve","username":"steve","minecraft_uuid":"mc-id-steve","rank":"player","balance":100,"email_verified":true,"account_type":"offline"},"linked":false,"premiumName":null,"premiumNameConflict":false})");
  const auto logins = h.server.requests_to("/api/v1/auth/microsoft/login");
  ASSERT_EQ(logins.size(), 1u);
  // The body is matched in pieces, which leaves the fingerprint value open while still fixing the
  // member order.
  EXPECT_TRUE(logins[0].body.starts_with(R"({"device":{"fingerprint":")"));
  EXPECT_NE(logins[0].body.find(R"(},"minecraft_access_token":")"), std::string::npos);
  EXPECT_EQ(logins[0].header_count("authorization"), 0u);
  EXPECT_TRUE(h.session_in_memory());
  EXPECT_TRUE(h.stored_session());
  EXPECT_EQ(h.signals(), 1u);
}

// No account carries the chain's token here, so the project refuses the login and no session is
// stored.
TEST_F(MicrosoftLinkTest, UnlinkedMicrosoftAccountCannotSignIn) {
  h.begin();
  auto result = complete();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "MICROSOFT_NOT_LINKED");
  EXPECT_FALSE(h.session_in_memory());
}

TEST_F(MicrosoftLinkTest, SessionThatCannotBeRenewedDoesNotFallBackToSignIn) {
  sign_in();
  h.accounts.override_route("/api/v1/auth/refresh", json_reply(401, ""));
  // Moving the clock on by the token's whole lifetime forces a renewal, which the route above
  // answers with 401. The session still exists when the branch is chosen, so the link path runs
  // and fails in require_access_token, before either Microsoft endpoint is called.
  h.clock.set(static_cast<std::int64_t>(h.clock.get() + h.accounts.expires_in));
  h.begin();
  auto result = complete();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "AUTH_REQUIRED");
  EXPECT_TRUE(h.server.requests_to("/api/v1/auth/microsoft/login").empty());
  EXPECT_TRUE(h.server.requests_to("/api/v1/me/microsoft").empty());
}

TEST_F(MicrosoftLinkTest, PolicyWithoutClientFailsBeforeAnyRequest) {
  // No flow is begun, so both journals start empty. The error comes from building the client,
  // ahead of the check for a pending flow.
  const Policy policy = h.policy_with_client(std::nullopt);
  auto result = h.run(microsoft_complete(*h.store, policy, *h.flow));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "MICROSOFT_NOT_CONFIGURED");
  EXPECT_TRUE(h.microsoft.server.journal().empty());
  EXPECT_TRUE(h.server.journal().empty());
}

TEST_F(MicrosoftLinkTest, UnlinkNeedsASessionAndAcceptsAnyShortSuccess) {
  auto signed_out = h.run(microsoft_unlink(*h.store));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "AUTH_REQUIRED");
  EXPECT_TRUE(h.server.journal().empty());

  sign_in();
  // An unlink succeeds on status alone: no body, text that is not JSON and a body of exactly 4096
  // bytes all give null.
  for (const std::string& body : {std::string(), std::string("not json"), std::string(4096, 'x')}) {
    h.accounts.override_route("/api/v1/me/microsoft", auth_testing::Reply{200, body, "text/plain", {}});
    auto result = h.run(microsoft_unlink(*h.store));
    ASSERT_TRUE(result) << body.size();
    EXPECT_TRUE(result->is_null());
  }
  // One byte over the limit turns the same 200 into an error.
  h.accounts.override_route("/api/v1/me/microsoft", auth_testing::Reply{200, std::string(4097, 'x'), "text/plain", {}});
  auto too_large = h.run(microsoft_unlink(*h.store));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "API_RESPONSE_TOO_LARGE");
  const auto unlinks = h.server.requests_to("/api/v1/me/microsoft");
  ASSERT_FALSE(unlinks.empty());
  EXPECT_EQ(unlinks[0].method, "DELETE");
  EXPECT_EQ(unlinks[0].header("authorization"), "Bearer access-1");
}

}  // namespace
}  // namespace varn
