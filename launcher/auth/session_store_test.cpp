/*
 * Tests the session store through the harness: what a reply must look like to be kept, when a
 * token is renewed, what survives each kind of failure, and who may write. The tests compare
 * memory, the stored record, the signal count and the number of refresh calls, since a fault in
 * the order of steps shows up as a disagreement between them. Two value tests need no store. The
 * last test leaves the harness's single process and kills a separate writer to see which record
 * the next start finds.
 */
#include "auth/session_store.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "auth/project_sign_in.hpp"
#include "auth/secret_json.hpp"
#include "auth/session_restore.hpp"
#include "auth/testing/auth_harness.hpp"
#include "testkit/killable_child.hpp"

namespace varn {
namespace {

using auth_testing::AuthHarness;

// Builds a well-formed reply in which tokens, lifetime and session id can vary, so a refusal can
// be traced to the one value a test changed.
AuthResponse response_with(std::string access, std::string refresh, std::uint64_t expires_in,
                           std::string session_id = "s-1") {
  AuthResponse response;
  response.user = User{"u-1", "steve", "mc", "player", 5, true, "offline"};
  response.access_token = SecretString(std::move(access));
  response.refresh_token = SecretString(std::move(refresh));
  response.expires_in = expires_in;
  response.session_id = std::move(session_id);
  response.device_id = "d-1";
  return response;
}

// The guard lives in this frame until store_session is done, which is what the writer's lock check
// requires.
asio::awaitable<Result<User>> store_under_lock(SessionStore& store, AuthResponse response) {
  auto auth = co_await store.lock_auth();
  co_return co_await store_session(store, auth, std::move(response));
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // A real sign-in at the fake project, so renewals have a live refresh token behind them.
  void sign_in() {
    h.add_player();
    auto user = h.run(authenticate_project(*h.store, h.ops, SecretString(std::string_view("steve")),
                                           SecretString(std::string_view("correct horse battery"))));
    ASSERT_TRUE(user) << user.error();
  }

  AuthHarness h;
};

TEST_F(SessionStoreTest, StoreSessionRefusesBadTokensAndLifetimes) {
  struct Case {
    const char* name;
    std::size_t access_bytes;
    std::size_t refresh_bytes;
    std::uint64_t expires_in;
    bool stored;
  };
  // Each limit is probed on both sides: 8192 bytes pass and 8193 fail, a lifetime of 1 passes and
  // 0 fails. The two tokens are spoiled one at a time, so a check that covered a single token
  // would be noticed.
  const Case cases[] = {
      {"tokens of 8192 bytes", 8192, 8192, 60, true},
      {"access token of 8193 bytes", 8193, 10, 60, false},
      {"refresh token of 8193 bytes", 10, 8193, 60, false},
      {"empty access token", 0, 10, 60, false},
      {"empty refresh token", 10, 0, 60, false},
      {"lifetime of one second", 10, 10, 1, true},
      {"lifetime zero", 10, 10, 0, false},
  };
  // The cases share one store, so each compares with the state just before it. The first case
  // stores a session, which gives the refused ones a real record to leave untouched.
  for (const auto& c : cases) {
    const auto signals_before = h.signals();
    const auto on_disk_before = h.stored_session();
    auto result = h.run(store_under_lock(
        *h.store, response_with(std::string(c.access_bytes, 'a'), std::string(c.refresh_bytes, 'r'), c.expires_in)));
    EXPECT_EQ(result.has_value(), c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(h.signals(), signals_before + 1) << c.name;
      auto memory = h.session_in_memory();
      ASSERT_TRUE(memory) << c.name;
      EXPECT_EQ(memory->access_token.size(), c.access_bytes) << c.name;
      // The reply carries a duration and memory keeps a point in time, so the clock has to be
      // added back for the comparison.
      EXPECT_EQ(memory->expires_at, h.clock.get() + c.expires_in) << c.name;
    } else {
      EXPECT_EQ(result.error().code, "AUTH_RESPONSE_INVALID") << c.name;
      EXPECT_EQ(result.error().message, "Credential API ответ некорректен.");
      EXPECT_EQ(h.signals(), signals_before) << c.name;
      EXPECT_EQ(h.stored_session(), on_disk_before) << c.name;
    }
  }
}

TEST_F(SessionStoreTest, TwoSignInsSignalTwiceAndKeepTheSecondEverywhere) {
  ASSERT_TRUE(h.run(store_under_lock(*h.store, response_with("a1", "r1", 60, "first"))));
  // A lifetime of the largest 64-bit value overflows as soon as the current time is added, so the
  // sum has to stop at the maximum.
  ASSERT_TRUE(h.run(store_under_lock(
      *h.store, response_with("a2", "r2", std::numeric_limits<std::uint64_t>::max(), "second"))));
  EXPECT_EQ(h.signals(), 2u);
  // Compared as whole text, so the field order and the number written without loss of precision
  // are checked along with the values.
  EXPECT_EQ(h.stored_session(),
            R"({"access_token":"a2","refresh_token":"r2","expires_at":18446744073709551615,"session_id":"second","device_id":"d-1"})");
  auto memory = h.session_in_memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->session_id.view(), "second");
  // Never due: the saturated expiry lies beyond any deadline.
  auto token = h.run(require_access_token(*h.store));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "a2");
  EXPECT_EQ(h.accounts.refresh_calls(), 0);
}

TEST_F(SessionStoreTest, TokenIsRenewedWhenItExpiresWithinThirtySeconds) {
  sign_in();
  const std::uint64_t signed_in_at = h.clock.get();
  const std::uint64_t expires_at = signed_in_at + h.accounts.expires_in;

  // One second outside the margin. For an expiry of 3600 the clock reads 3569 and the deadline is
  // 3599, so the token is handed out as it is.
  h.clock.set(static_cast<std::int64_t>(expires_at - 31));
  auto fresh = h.run(require_access_token(*h.store));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->view(), "access-1");
  EXPECT_EQ(h.accounts.refresh_calls(), 0);

  // Exactly on the margin: with the same expiry the clock reads 3570, the deadline is 3600, and
  // the equal values count as due.
  h.clock.set(static_cast<std::int64_t>(expires_at - 30));
  auto renewed = h.run(require_access_token(*h.store));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->view(), "access-2");
  EXPECT_EQ(h.accounts.refresh_calls(), 1);
  // The rotated refresh token is what protected storage now holds; a renewal sends no signal.
  EXPECT_NE(h.stored_session()->find(R"("refresh_token":"refresh-2")"), std::string::npos);
  EXPECT_EQ(h.signals(), 1u);
}

TEST_F(SessionStoreTest, ConcurrentCallersRenewOnceAndNeverSpendARefreshTokenTwice) {
  sign_in();
  // Puts the clock on the expiry itself, so the token is due for whichever caller checks it first.
  h.clock.set(static_cast<std::int64_t>(h.clock.get() + h.accounts.expires_in));
  auto both = h.run([](SessionStore& store) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto first = asio::co_spawn(executor, require_access_token(store), asio::use_awaitable);
    auto second = asio::co_spawn(executor, require_access_token(store), asio::use_awaitable);
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    // An error is turned into its code, so a failed caller appears in the comparison below by name
    // instead of ending the coroutine.
    co_return std::vector<std::string>{a ? std::string(a->view()) : a.error().code,
                                       b ? std::string(b->view()) : b.error().code};
  }(*h.store));
  // One renewal serves both: the caller that comes second finds the expiry already moved ahead and
  // copies access-2. A second renewal would raise the call count to 2.
  EXPECT_EQ(both, (std::vector<std::string>{"access-2", "access-2"}));
  EXPECT_EQ(h.accounts.refresh_calls(), 1);
}

TEST_F(SessionStoreTest, RefusedRenewalKeepsTheSession) {
  sign_in();
  // A 401 makes the request itself fail, so apply_session_renewal is not reached and nothing is
  // cleared. Only restore_session goes on to forget a session after this code.
  h.accounts.override_route("/api/v1/auth/refresh", auth_testing::json_reply(401, ""));
  h.clock.set(static_cast<std::int64_t>(h.clock.get() + h.accounts.expires_in));
  const auto on_disk = h.stored_session();
  auto token = h.run(require_access_token(*h.store));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "AUTH_REQUIRED");
  EXPECT_TRUE(token.error().recoverable);  // the API client's 401, not the store's own
  EXPECT_TRUE(h.session_in_memory());
  EXPECT_EQ(h.stored_session(), on_disk);
}

TEST_F(SessionStoreTest, RenewalThatCannotBeWrittenClearsTheSessionAndSignals) {
  sign_in();
  // A non-empty folder where the secret's file belongs: the atomic replace must fail.
  const auto secret_file = h.secrets() / "session.bin";
  // The file from the sign-in has to go first, because a folder cannot be created under a name
  // that is taken.
  std::filesystem::remove(secret_file);
  std::filesystem::create_directory(secret_file);
  testkit::write_text_file(secret_file / "blocker", "x");
  h.clock.set(static_cast<std::int64_t>(h.clock.get() + h.accounts.expires_in));
  const auto signals_before = h.signals();

  // The request succeeds and the write after it fails, so the project has moved on to a new
  // refresh token that could not be kept.
  auto token = h.run(require_access_token(*h.store));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "ATOMIC_REPLACE_FAILED");  // the write's own error
  EXPECT_FALSE(h.session_in_memory());
  EXPECT_EQ(h.signals(), signals_before + 1);
  // The second call finds memory empty and gets the store's own refusal, which is why the refresh
  // count below is still 1.
  auto again = h.run(require_access_token(*h.store));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "AUTH_REQUIRED");
  EXPECT_EQ(again.error().message, "Войдите в аккаунт проекта.");
  EXPECT_EQ(h.accounts.refresh_calls(), 1);
}

TEST_F(SessionStoreTest, ClockBefore1970ChangesNothing) {
  sign_in();
  const auto on_disk = h.stored_session();
  // Five seconds before 1970. Both paths ask the clock before they change anything:
  // require_access_token ahead of its look at the session, the sign-in path ahead of the write.
  h.clock.set(-5);
  auto token = h.run(require_access_token(*h.store));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "SYSTEM_TIME_INVALID");
  auto stored = h.run(store_under_lock(*h.store, response_with("a", "r", 60)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, "SYSTEM_TIME_INVALID");
  EXPECT_EQ(h.stored_session(), on_disk);
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "access-1");
  EXPECT_EQ(h.accounts.refresh_calls(), 0);
}

TEST_F(SessionStoreTest, WithoutSessionTokenIsRefusedWithoutRequest) {
  auto token = h.run(require_access_token(*h.store));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "AUTH_REQUIRED");
  // Tells the two sources of AUTH_REQUIRED apart: the store's own error is not recoverable, the
  // one made from a 401 reply is.
  EXPECT_FALSE(token.error().recoverable);
  EXPECT_TRUE(h.server.journal().empty());
}

TEST_F(SessionStoreTest, ListenerWakesOnSignal) {
  // Read before the session is stored, so the signal counts as news for the waiter even if it was
  // sent before the waiting began.
  const auto seen = h.store->session_changed().version();
  auto woke = h.run([](SessionStore& store, std::uint64_t version) -> asio::awaitable<std::uint64_t> {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = asio::co_spawn(executor, store.session_changed().changed(version), asio::use_awaitable);
    (void)co_await store_under_lock(store, response_with("a", "r", 60));
    co_return co_await std::move(waiter);
  }(*h.store, seen));
  EXPECT_GT(woke, seen);
}

TEST_F(SessionStoreTest, WritersRefuseAGuardThatIsNotThisStoresLock) {
  sign_in();
  const auto on_disk = h.stored_session();
  const auto signals = h.signals();
  // A second store with its own folder and its own locks, needed to obtain a guard that is genuine
  // but belongs elsewhere.
  auto other = new_session_store(h.api, h.dir.path() / "other-secrets");

  auto own = h.store->try_lock_auth();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->holds(*h.store));
  EXPECT_FALSE(own->holds(*other));
  // While this guard lives nobody else gets the lock, so the cases below cannot be mistaken for
  // a writer that took it legitimately.
  EXPECT_FALSE(h.store->try_lock_auth());
  // The optional still contains a guard after this, but that guard has given its lock away, so
  // holds() is false for it although it was made by the right store.
  AuthLockGuard moved_to = std::move(*own);
  EXPECT_TRUE(moved_to.holds(*h.store));
  EXPECT_FALSE(own->holds(*h.store));

  auto foreign = other->try_lock_auth();
  ASSERT_TRUE(foreign);
  struct Case {
    const char* name;
    const AuthLockGuard* guard;
  };
  // The two cases fail different halves of holds(): the first owns a lock but names another store,
  // the second names this store but owns no lock.
  const Case cases[] = {{"another store's lock", &*foreign}, {"a guard moved away", &*own}};
  for (const auto& c : cases) {
#ifdef NDEBUG
    // With asserts compiled out the refusal arrives as an ordinary error, so the writers
    // themselves can be called and their results read.
    auto stored = h.run(store_session(*h.store, *c.guard, response_with("x1", "y1", 60, "intruder")));
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().code, "INTERNAL_ERROR") << c.name;
    // The lock check stands before the request, so the refresh count below must still be 0.
    auto renewed = h.run(refresh_session(*h.store, *c.guard));
    ASSERT_FALSE(renewed) << c.name;
    EXPECT_EQ(renewed.error().code, "INTERNAL_ERROR") << c.name;
#else
    // With asserts active the call ends the process. The death test runs it in a child and looks
    // for this phrase in the assert's message, so rewording the assert breaks the test.
    EXPECT_DEATH((void)check_auth_lock(*h.store, *c.guard), "auth lock") << c.name;
#endif
  }
  // Nothing was written, spent or announced.
  EXPECT_EQ(h.stored_session(), on_disk);
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "access-1");
  EXPECT_EQ(h.accounts.refresh_calls(), 0);
  EXPECT_EQ(h.signals(), signals);
  // The rightful holder still writes.
  EXPECT_TRUE(check_auth_lock(*h.store, moved_to));
  // Goes through the guard the lock was moved into, which shows that a move hands over the right
  // to write.
  ASSERT_TRUE(h.run(store_session(*h.store, moved_to, response_with("a9", "r9", 60, "second"))));
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "a9");
}

TEST(SessionValues, WipeJsonValueKeepsShapeAndZeroesTexts) {
  Json value = Json::parse(R"({"outer":["a secret text", 7, {"inner":"another secret"}]})");
  // Both references stay valid through the wipe, because it changes the strings in place and does
  // not rebuild the arrays or objects around them.
  auto& first = value["outer"][0].get_ref<std::string&>();
  auto& second = value["outer"][2]["inner"].get_ref<std::string&>();
  // Address and length are taken first, because the string reports size 0 afterwards. Clearing
  // keeps the buffer, so the 13 old positions can still be looked at.
  const char* first_bytes = first.data();
  const std::size_t first_length = first.size();
  wipe_json_value(value);
  EXPECT_EQ(write_json(value), R"({"outer":["",7,{"inner":""}]})");
  EXPECT_TRUE(second.empty());
  for (std::size_t i = 0; i < first_length; ++i) EXPECT_EQ(first_bytes[i], '\0');
}

TEST(SessionValues, UnixTimeRefusesInstantsBefore1970) {
  using std::chrono::system_clock;
  // Fractions are cut off and not rounded: 1999 milliseconds give 1. The epoch itself is the first
  // instant accepted, one second earlier is refused.
  EXPECT_EQ(unix_time_at(system_clock::time_point(std::chrono::milliseconds(1999))).value(), 1u);
  EXPECT_EQ(unix_time_at(system_clock::time_point()).value(), 0u);
  auto before = unix_time_at(system_clock::time_point(std::chrono::seconds(-1)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, "SYSTEM_TIME_INVALID");
  EXPECT_EQ(before.error().message, "Системное время некорректно.");
}

// The launcher killed while it writes the session (SIGKILL: nothing of its own runs after).
// A child stores numbered sessions in a loop through store_session and prints each number
// once its write has returned; it is killed as soon as the test reads the write of a round's
// count (drawn from a fixed seed), so while it is in the next one. The next start,
// restore_session on a new store over the same folder, must find the session before the write
// or the one being written, whole: never none, never an unreadable record. The renewal request
// tells which one it found.
TEST(SessionWriteCrashTest, TheNextStartFindsTheOldSessionOrTheNewOneWhole) {
  AuthHarness h;
  // The numbered refresh tokens are made up by the test and were not issued by the fake project,
  // so the route is overridden to accept whichever one arrives.
  const std::string renewed = R"({"user":{"id":"u-1","username":"steve","minecraft_uuid":"mc-1","rank":"player",)"
                              R"("balance":5,"email_verified":true,"account_type":"offline"},)"
                              R"("access_token":"access-renewed","refresh_token":"refresh-renewed",)"
                              R"("expires_in":3600,"session_id":"sess-renewed","device_id":"dev-1"})";
  h.accounts.override_route("/api/v1/auth/refresh", auth_testing::json_reply(200, renewed));
  // The fixed seed repeats the same draws in every run; the exact moment of each kill still
  // depends on timing.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::uint64_t> writes_before(1, 6);
  int found_new = 0;
  for (std::uint64_t round = 1; round <= 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Rounds lie 100000 apart, so a record left by round 1 cannot pass for one of round 2, which
    // starts from 200000.
    const std::uint64_t base = round * 100000;
    // Stored before the child starts, so an old session exists even if the kill were to hit the
    // child's first write.
    ASSERT_TRUE(h.run(store_under_lock(*h.store, response_with("access-" + std::to_string(base),
                                                                 "refresh-" + std::to_string(base), 3600))));
    testkit::KillableChild writer(VARN_SESSION_WRITER, {h.secrets().string(), std::to_string(base + 1)});
    ASSERT_TRUE(writer.started());
    const std::string last_before = std::to_string(base + writes_before(random));
    std::optional<std::string> line;
    // Reads on until the awaited number comes. It also stops when no line arrives in time or a
    // line is not a plain number, and the assertion after the kill then reports it.
    while ((line = writer.next_line(std::chrono::seconds(20))) && *line != last_before &&
           !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
    }
    writer.kill_now();
    ASSERT_EQ(line, last_before) << "the writer stopped or failed before that write";
    // The child can print further numbers between the awaited line and the kill, so the last
    // number seen counts. With 100003 awaited and 100004 printed as well, the stored record may be
    // 100004 or 100005.
    std::uint64_t acknowledged = base;
    for (const std::string& seen : writer.lines()) {
      ASSERT_FALSE(seen.empty() || seen.find_first_not_of("0123456789") != std::string::npos) << seen;
      acknowledged = std::stoull(seen);
    }

    // The journal keeps the requests of earlier rounds, so the single new renewal is found by
    // comparing counts.
    const std::size_t asked = h.server.requests_to("/api/v1/auth/refresh").size();
    // Runs on the default clock and not the harness's. That does not matter here, since
    // restore_session renews without looking at the expiry.
    auto next_start = new_session_store(h.api, h.secrets());
    auto restored = h.run(restore_session(*next_start));
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_FALSE(restored->is_null()) << "no session after the kill";
    const auto renewals = h.server.requests_to("/api/v1/auth/refresh");
    ASSERT_EQ(renewals.size(), asked + 1);
    // The renewal sends the refresh token it loaded from disk, which names the record. A missing
    // field becomes an empty text and matches neither candidate.
    const std::string token = nlohmann::json::parse(renewals.back().body).value("refresh_token", "");
    const std::string old_one = "refresh-" + std::to_string(acknowledged);
    const std::string new_one = "refresh-" + std::to_string(acknowledged + 1);
    EXPECT_TRUE(token == old_one || token == new_one) << token << " after " << acknowledged;
    // Reported and not asserted, because how often the write in flight was already complete is a
    // matter of timing.
    if (token == new_one) ++found_new;
  }
  std::printf("kills that found the write in flight already done: %d of 16\n", found_new);
}

}  // namespace
}  // namespace varn
