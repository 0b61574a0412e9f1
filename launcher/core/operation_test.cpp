/*
 * Drives an OperationState whose publisher writes its payloads into a Recorder, then checks the
 * payloads, the log file, the flag and the snapshot. The fixture gives each OperationTest its own
 * folder, recorder and state. The tests cover what the helpers keep or clear, races between
 * threads, the order of events, and the ways OperationFlagGuard ends an operation, in plain blocks
 * and in coroutines. The last test checks the JSON text alone.
 */
#include "core/operation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "core/log.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

// The callback keeps a raw `this`, so the recorder must outlive the use of each publisher it
// makes. Publications may come from several threads, hence the mutex.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::shared_ptr<StatePublisher> publisher() {
    return std::make_shared<StatePublisher>([this](std::string_view event, std::string payload) {
      EXPECT_EQ(event, "launcher://state");
      std::lock_guard lock(mutex);
      payloads.push_back(std::move(payload));
    });
  }
  Json last() {
    std::lock_guard lock(mutex);
    // Needs at least one payload: back() on an empty vector is undefined, so publish something
    // before calling this.
    return *parse_json_strict(payloads.back());
  }
};

struct OperationTest : ::testing::Test {
  void SetUp() override { init_logger(dir.path()); }
  std::string log() { return testkit::read_text_file(dir / "logs" / "launcher.log"); }
  // Counts matches of the needle, not lines, so the needle must occur at most once in a line for
  // the two to agree.
  std::size_t log_lines_with(std::string_view needle) {
    std::size_t count = 0;
    const std::string text = log();
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }
  testkit::TempDir dir;
  Recorder recorder;
  // Declared after the recorder because its initialiser calls recorder.publisher(); it is also
  // destroyed first.
  OperationState ops{recorder.publisher()};
};

TEST_F(OperationTest, RunningKeepsTheProcessIdAndOtherKeysClearIt) {
  // Both fields are set beforehand, so the next call shows that "running" keeps 4242 yet still
  // drops the code.
  update_operation(ops, [](OperationSnapshot& s) { s.process_id = 4242; s.code = "X"; });
  set_operation_state(ops, "running", "m");
  EXPECT_EQ(recorder.last()["processId"], 4242);
  EXPECT_TRUE(recorder.last()["code"].is_null());
  set_operation_state(ops, "exited", "Minecraft завершён.");
  EXPECT_TRUE(recorder.last()["processId"].is_null());
}

TEST_F(OperationTest, FailureStateFollowsTheExactCodeAndKeepsCounters) {
  update_operation(ops, [](OperationSnapshot& s) {
    s.state = "downloading";
    s.completed_bytes = 10;
    s.total_bytes = 20;
    s.bytes_per_second = 5;
    s.eta_seconds = 2;
  });
  // The lower-case row shows that the comparison is exact: only the upper-case spelling gives
  // "cancelled".
  const struct {
    const char* code;
    const char* state;
  } cases[] = {{"OPERATION_CANCELLED", "cancelled"}, {"operation_cancelled", "failed"}, {"NETWORK_ERROR", "failed"}};
  for (const auto& row : cases) {
    fail_operation(ops, LauncherError{row.code, "сообщение", true});
    Json last = recorder.last();
    EXPECT_EQ(last["state"], row.state) << row.code;
    EXPECT_EQ(last["code"], row.code);
    EXPECT_EQ(last["message"], "сообщение");
    EXPECT_EQ(last["completedBytes"], 10);
    EXPECT_EQ(last["etaSeconds"], 2);
  }
}

// Each thing begin_operation resets is given a value that a reset would change: 7 bytes, a crash,
// a cancel request. The second call must fail at the flag, before it reaches them.
TEST_F(OperationTest, BeginOperationWhileHeldChangesNothing) {
  ASSERT_TRUE(begin_operation(ops));
  update_operation(ops, [](OperationSnapshot& s) { s.completed_bytes = 7; });
  set_last_crash(ops, LastCrash{"account", CrashPreview{"id", "build", 1, 2, "report"}});
  ops.cancel_requested->store(true);
  auto again = begin_operation(ops);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "LAUNCH_ALREADY_ACTIVE");
  EXPECT_EQ(again.error().message, "Одна операция или игровая сессия уже выполняется.");
  EXPECT_TRUE(ops.cancel_requested->load());
  EXPECT_TRUE(last_crash(ops).has_value());
  EXPECT_EQ(operation_snapshot(ops).completed_bytes, 7u);
}

TEST_F(OperationTest, BeginResetsCountersWithoutPublishing) {
  update_operation(ops, [](OperationSnapshot& s) { s.completed_bytes = 9; s.eta_seconds = 3; s.state = "failed"; });
  // One update has been published, so this is 1; a reset that published would raise it.
  const auto published = recorder.payloads.size();
  set_last_crash(ops, LastCrash{});
  ASSERT_TRUE(begin_operation(ops));
  EXPECT_EQ(recorder.payloads.size(), published);
  const OperationSnapshot now = operation_snapshot(ops);
  EXPECT_EQ(now.completed_bytes, 0u);
  EXPECT_FALSE(now.eta_seconds);
  EXPECT_EQ(now.state, "failed");
  EXPECT_FALSE(last_crash(ops));
}

TEST_F(OperationTest, OnlyOneOfManyConcurrentBeginsWins) {
  std::atomic<int> winners{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      if (begin_operation(ops)) ++winners;
    });
  }
  // Destroying a jthread joins it, so the count is final when read. No winner releases the flag,
  // so a second success would mean two holders.
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(OperationTest, LogsEachChangeOfKeyButEmitsEveryPublication) {
  for (int i = 0; i < 10; ++i) {
    update_operation(ops, [&](OperationSnapshot& s) { s.state = "downloading"; s.message = "Проверяем и восстанавливаем файлы официальной сборки."; s.completed_bytes = static_cast<std::uint64_t>(i); });
  }
  set_operation_state(ops, "idle", "Подпись и SHA-256 сборки проверены. Файлы готовы.");
  update_operation(ops, [](OperationSnapshot& s) { s.state = "downloading"; });
  // Ten updates, one idle and one more update make 12 events. The key changes only three times, to
  // downloading, idle and downloading, so downloading is logged twice.
  EXPECT_EQ(recorder.payloads.size(), 12u);
  EXPECT_EQ(log_lines_with("[launch] downloading"), 2u);
  EXPECT_NE(log().find("INFO [launch] idle - Подпись и SHA-256 сборки проверены. Файлы готовы.\n"), std::string::npos) << log();
}

TEST_F(OperationTest, EventsReachThePageInTheOrderOfTheChanges) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) update_operation(ops, [](OperationSnapshot& s) { ++s.completed_bytes; });
    });
  }
  threads.clear();
  ASSERT_EQ(recorder.payloads.size(), 1600u);
  for (std::size_t i = 0; i < recorder.payloads.size(); ++i) {
    // Each change adds one to a counter that starts at 0, so event i must carry i + 1; two events
    // swapped on the way would break this.
    EXPECT_EQ((*parse_json_strict(recorder.payloads[i]))["completedBytes"], i + 1);
  }
}

TEST_F(OperationTest, FailurePublishedBeforeTheFlagIsReleased) {
  ASSERT_TRUE(begin_operation(ops));
  bool flag_held_when_published = false;
  OperationState observed{std::make_shared<StatePublisher>([&](std::string_view, std::string) {})};
  auto publisher = std::make_shared<StatePublisher>([&](std::string_view, std::string) {
    flag_held_when_published = ops.operation_active.load();
  });
  // This publisher reads the flag at the moment of emission. The flag is atomic, so the callback
  // needs none of the locks held while publishing.
  ops.publish_state = publisher;
  finish_operation_with_failure(ops, LauncherError{"NETWORK_ERROR", "m", true});
  EXPECT_TRUE(flag_held_when_published);
  EXPECT_FALSE(ops.operation_active.load());
}

// However an operation ends, the flag comes free: an exception publishes the internal failure
// first, an ordinary end that dismissed the guard is left to say its own state.
TEST_F(OperationTest, FlagGuardFreesTheFlagOnEveryWayOut) {
  ASSERT_TRUE(begin_operation(ops));
  {
    OperationFlagGuard flag(ops);
    flag.dismiss();
  }
  EXPECT_TRUE(ops.operation_active.load()) << "a dismissed guard leaves the end to its owner";
  release_operation(ops);

  ASSERT_TRUE(begin_operation(ops));
  set_operation_state(ops, "checking", "m");
  EXPECT_THROW(
      {
        OperationFlagGuard flag(ops);
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_FALSE(ops.operation_active.load());
  EXPECT_EQ(recorder.last()["state"], "failed");
  EXPECT_EQ(recorder.last()["code"], "INTERNAL_ERROR");

  // The same from inside a coroutine, where the operations run.
  ASSERT_TRUE(begin_operation(ops));
  boost::asio::io_context io;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        OperationFlagGuard flag(ops);
        // The coroutine suspends here and io.run() resumes it, so the exception leaves a resumed
        // frame.
        co_await boost::asio::post(io, boost::asio::use_awaitable);
        throw std::runtime_error("step failed");
      },
      [&](std::exception_ptr error) { thrown = error; });
  io.run();
  EXPECT_TRUE(thrown);
  EXPECT_FALSE(ops.operation_active.load());
  EXPECT_EQ(recorder.last()["code"], "INTERNAL_ERROR");

  // A task destroyed unfinished frees the flag and tells nothing.
  ASSERT_TRUE(begin_operation(ops));
  set_operation_state(ops, "downloading", "m");
  {
    boost::asio::io_context pending;
    boost::asio::co_spawn(
        pending,
        [&]() -> boost::asio::awaitable<void> {
          OperationFlagGuard flag(ops);
          co_await boost::asio::post(pending, boost::asio::use_awaitable);
          flag.dismiss();
        },
        boost::asio::detached);
    // One handler starts the coroutine and leaves it suspended at its post. The context's
    // destructor then destroys the frame with the guard still armed; with no exception in flight,
    // the flag is freed and "downloading" stays the last event.
    pending.run_one();
  }
  EXPECT_FALSE(ops.operation_active.load());
  EXPECT_EQ(recorder.last()["state"], "downloading");
}

TEST(OperationSnapshotJson, AllMembersInOrderWithNulls) {
  OperationSnapshot snapshot;
  snapshot.state = "running";
  // The largest 64-bit unsigned value: a signed type would print -1, and a double would round it
  // to 18446744073709551616. Comparing the whole text also fixes the member order.
  snapshot.completed_bytes = 18446744073709551615ull;
  snapshot.process_id = 4294967295u;
  EXPECT_EQ(serialize_operation_snapshot(snapshot),
            R"({"state":"running","completedBytes":18446744073709551615,"totalBytes":0,"bytesPerSecond":0,)"
            R"("etaSeconds":null,"message":"Выберите сервер после входа в аккаунт.","code":null,"processId":4294967295})");
}

}  // namespace
}  // namespace varn
