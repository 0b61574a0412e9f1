/*
 * Runs restore_session and logout against a harness with a fake project, a secrets folder and a
 * settable clock. Each test brings memory, protected storage and the project into a chosen state,
 * makes the call, and then compares those three places and the signal count. A restart is imitated
 * by replacing the store while the folder stays, so whatever the new store knows must have come
 * from disk.
 */
#include "auth/session_restore.hpp"

#include <gtest/gtest.h>

#include "auth/project_sign_in.hpp"
#include "auth/testing/auth_harness.hpp"

namespace varn {
namespace {

using auth_testing::AuthHarness;
using auth_testing::json_reply;

class SessionRestoreTest : public ::testing::Test {
 protected:
  // Leaves a session with token access-1 in memory and on disk, and one signal sent; the totals in
  // the tests build on that.
  void sign_in() {
    h.add_player();
    auto user = h.run(authenticate_project(*h.store, h.ops, SecretString(std::string_view("steve")),
                                           SecretString(std::string_view("correct horse battery"))));
    ASSERT_TRUE(user) << user.error();
  }
  // What the next start of the program would see: the same folder, a fresh store.
  void restart() {
    // The harness clock is handed on so both stores agree on the time. The new store starts with
    // an empty memory and a signal count of 0.
    SessionStoreOptions options;
    options.clock = h.clock.source();
    h.store = new_session_store(h.api, h.secrets(), options);
  }

  AuthHarness h;
};

TEST_F(SessionRestoreTest, NothingStoredGivesNullWithoutRequestAndKeepsMemory) {
  sign_in();
  // Removes the stored copy alone, so memory and storage disagree and the test can tell which one
  // the call touches.
  std::filesystem::remove(h.secrets() / "session.bin");
  h.server.clear_journal();
  const auto signals = h.signals();
  auto restored = h.run(restore_session(*h.store));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->is_null());
  EXPECT_TRUE(h.server.journal().empty());
  EXPECT_TRUE(h.session_in_memory());
  EXPECT_EQ(h.signals(), signals);
}

TEST_F(SessionRestoreTest, StoredSessionIsLoadedAndRenewedAtOnce) {
  sign_in();
  restart();
  auto restored = h.run(restore_session(*h.store));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["username"], "steve");
  EXPECT_EQ(h.accounts.refresh_calls(), 1);  // although the token is far from expiry
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "access-2");
  EXPECT_NE(h.stored_session()->find(R"("refresh_token":"refresh-2")"), std::string::npos);
  EXPECT_EQ(h.signals(), 1u);  // the load of a session memory did not hold

  // The same session again: loaded and renewed, but no signal.
  ASSERT_TRUE(h.run(restore_session(*h.store)));
  EXPECT_EQ(h.accounts.refresh_calls(), 2);
  EXPECT_EQ(h.signals(), 1u);
}

TEST_F(SessionRestoreTest, RejectedStoredSessionIsForgotten) {
  // Each status gets its own harness, since the session is gone after the first pass. The empty
  // bodies carry no error code, so the status alone has to lead to one of the two codes that
  // forget a session.
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    AuthHarness fresh;
    fresh.add_player();
    ASSERT_TRUE(fresh.run(authenticate_project(*fresh.store, fresh.ops, SecretString(std::string_view("steve")),
                                               SecretString(std::string_view("correct horse battery")))));
    fresh.accounts.override_route("/api/v1/auth/refresh", json_reply(status, ""));
    const auto signals = fresh.signals();
    auto restored = fresh.run(restore_session(*fresh.store));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(restored->is_null());
    EXPECT_FALSE(fresh.session_in_memory());
    EXPECT_FALSE(fresh.stored_session());
    EXPECT_EQ(fresh.signals(), signals + 1);  // same session loaded (no signal), then cleared
  }
}

TEST_F(SessionRestoreTest, OtherRenewalFailuresKeepTheLoadedSession) {
  sign_in();
  restart();
  // The code in the body reaches the caller unchanged. It is not one of the codes that forget a
  // session, so memory and disk both stay.
  h.accounts.override_route("/api/v1/auth/refresh", json_reply(503, R"({"error":{"code":"MAINTENANCE"}})"));
  const auto on_disk = h.stored_session();
  auto restored = h.run(restore_session(*h.store));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code, "MAINTENANCE");
  EXPECT_TRUE(h.session_in_memory());
  EXPECT_EQ(h.stored_session(), on_disk);
}

TEST_F(SessionRestoreTest, UnreadableStoredSessionFailsAtEveryStartAndStays) {
  // Valid JSON with the other session fields left out, so it is the conversion to credentials that
  // fails.
  const std::string junk = R"({"access_token":"a"})";
  ASSERT_TRUE(protected_secret_write(
      h.secrets(), "session", {reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}));
  // The second pass shows that the first one neither deleted nor rewrote the record.
  for (int start = 0; start < 2; ++start) {
    auto restored = h.run(restore_session(*h.store));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, "INVALID_RESPONSE");
    EXPECT_EQ(restored.error().message, "Ответ не соответствует ожидаемому формату.");
    EXPECT_EQ(h.stored_session(), junk);
    EXPECT_FALSE(h.session_in_memory());
  }
  // The conversion fails before the renewal, so no request goes out.
  EXPECT_TRUE(h.server.journal().empty());
}

TEST_F(SessionRestoreTest, LogoutClearsLocallyThenTellsTheProject) {
  sign_in();
  auto result = h.run(logout(*h.store, h.ops));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  const auto requests = h.server.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(requests.size(), 1u);
  // Memory was already cleared when this request was sent, so the header proves that the token was
  // copied beforehand.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
  EXPECT_FALSE(h.session_in_memory());
  EXPECT_FALSE(h.stored_session());
  EXPECT_EQ(h.signals(), 2u);
  EXPECT_EQ(h.accounts.live_sessions(), 0u);
}

TEST_F(SessionRestoreTest, LogoutWithoutSessionSignalsButSendsNothing) {
  auto result = h.run(logout(*h.store, h.ops));
  ASSERT_TRUE(result);
  EXPECT_TRUE(h.server.journal().empty());
  // The signal goes out without asking whether a session existed; the request depends on a token
  // having been found.
  EXPECT_EQ(h.signals(), 1u);
}

TEST_F(SessionRestoreTest, FailedLogoutRequestStillSignsOutLocally) {
  struct Case {
    const char* name;
    auth_testing::Reply reply;
    const char* code;
  };
  // One failure comes from the status, the other from the size of a 200 reply: 1025 bytes is one
  // past the limit. Both arrive after the local sign-out is complete.
  const Case cases[] = {
      {"server error", json_reply(500, ""), "API_ERROR"},
      {"reply over 1024 bytes", json_reply(200, std::string(1025, ' ')), "API_RESPONSE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    AuthHarness fresh;
    fresh.add_player();
    ASSERT_TRUE(fresh.run(authenticate_project(*fresh.store, fresh.ops, SecretString(std::string_view("steve")),
                                               SecretString(std::string_view("correct horse battery")))));
    fresh.accounts.override_route("/api/v1/auth/logout", c.reply);
    auto result = fresh.run(logout(*fresh.store, fresh.ops));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_FALSE(fresh.session_in_memory()) << c.name;
    EXPECT_FALSE(fresh.stored_session()) << c.name;
    // Asks through the public path as well: with memory empty, the store refuses before it thinks
    // of a renewal.
    auto token = fresh.run(require_access_token(*fresh.store));
    EXPECT_EQ(token.error().code, "AUTH_REQUIRED") << c.name;
  }
}

}  // namespace
}  // namespace varn
