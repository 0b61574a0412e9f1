#include "base/async.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace varn {
namespace {

using boost::system::error_code;

// Runs a task on the runtime and waits for it on the test thread.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// Runs every ready handler of a hand-driven io_context; restart() because running out of work
// leaves it stopped.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Lets other handlers run before the coroutine goes on, possibly on another thread.
asio::awaitable<void> yield_to_others() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Records how a wait ended: the value or the error code.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<error_code> error;
};

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> task, Outcome<T>& outcome) {
  try {
    outcome.value.emplace(co_await std::move(task));
  } catch (const boost::system::system_error& failure) {
    outcome.error = failure.code();
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime and blocking work

TEST(Runtime, RunsTheRequestedThreadsAndAtLeastTwoByDefault) {
  Runtime defaults;
  EXPECT_GE(defaults.io_thread_count(), 2u);
  Runtime three(RuntimeOptions{.io_threads = 3, .blocking_threads = 1, .on_handler_exception = {}});
  EXPECT_EQ(three.io_thread_count(), 3u);

  // All three threads really run handlers: three tasks that each wait for the other two meet.
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i)
    done.push_back(asio::post(three.executor(), asio::use_future([&] {
                                ++arrived;
                                wait_until([&] { return arrived.load() == 3; });
                              })));
  for (auto& task : done) task.get();
}

TEST(Runtime, AnEscapingExceptionIsReportedAndTheRunTimeGoesOn) {
  std::promise<std::string> reported;
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1, .on_handler_exception = [&](std::exception_ptr e) {
                                   try {
                                     std::rethrow_exception(e);
                                   } catch (const std::exception& failure) {
                                     reported.set_value(failure.what());
                                   }
                                 }});
  asio::post(runtime.executor(), [] { throw std::runtime_error("handler fault"); });
  EXPECT_EQ(reported.get_future().get(), "handler fault");
  // The only run-time thread survived and still serves work.
  EXPECT_EQ(asio::post(runtime.executor(), asio::use_future([] { return 42; })).get(), 42);
}

TEST(Runtime, DestructionAbandonsParkedWorkWithoutWaitingForIt) {
  auto runtime = std::make_unique<Runtime>();
  std::promise<void> waiting;
  asio::co_spawn(
      runtime->executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer day(co_await asio::this_coro::executor, std::chrono::hours(24));
        waiting.set_value();
        co_await day.async_wait(asio::use_awaitable);
      },
      asio::detached);
  waiting.get_future().get();
  runtime.reset();  // must return although a day-long wait is pending
  SUCCEED();
}

// How many threads that ran the last owner's release were still alive when the io_context
// shut its services down. Each mark is one thread's, dropped when that thread ends.
struct ThreadCensus {
  std::atomic<int> alive{0};
  std::promise<int> alive_at_shutdown;
};

struct AliveMark {
  explicit AliveMark(std::shared_ptr<ThreadCensus> of) : census(std::move(of)) { ++census->alive; }
  ~AliveMark() { --census->alive; }
  std::shared_ptr<ThreadCensus> census;
};

void mark_this_thread(const std::shared_ptr<ThreadCensus>& census) {
  thread_local std::unique_ptr<AliveMark> mark;
  mark = std::make_unique<AliveMark>(census);
}

class ShutdownWitness : public asio::execution_context::service {
 public:
  using key_type = ShutdownWitness;
  static inline asio::execution_context::id id;
  ShutdownWitness(asio::execution_context& owner, std::shared_ptr<ThreadCensus> census)
      : asio::execution_context::service(owner), census_(std::move(census)) {}

 private:
  void shutdown() override { census_->alive_at_shutdown.set_value(census_->alive.load()); }
  std::shared_ptr<ThreadCensus> census_;
};

// A task holding the last reference ends the run time on one of its own threads. That thread
// goes back into the io_context after the task, so the context may only go once it has ended.
TEST(Runtime, ALastOwnerOnOneOfItsOwnThreadsLeavesTheContextUntilEveryThreadHasEnded) {
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "a blocking pool thread" : "a run-time thread");
    auto census = std::make_shared<ThreadCensus>();
    auto at_shutdown = census->alive_at_shutdown.get_future();
    auto runtime = std::make_shared<Runtime>(RuntimeOptions{.io_threads = 2, .blocking_threads = 2, .on_handler_exception = {}});
    asio::make_service<ShutdownWitness>(runtime->io_context(), census);
    asio::thread_pool& pool = runtime->blocking_pool();
    const auto executor = runtime->executor();
    // The task lets go only once the post has returned here: Asio signals a waiting thread
    // after it has queued the task, and that signal must not reach a context already freed.
    std::promise<void> posted;
    auto after_post = posted.get_future().share();
    auto last_owner = [census, after_post, owner = std::move(runtime)]() mutable {
      after_post.wait();
      mark_this_thread(census);
      owner.reset();
    };
    if (on_pool) {
      asio::post(pool, std::move(last_owner));
    } else {
      asio::post(executor, std::move(last_owner));
    }
    posted.set_value();
    ASSERT_EQ(at_shutdown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(at_shutdown.get(), 0);
  }
}

TEST(OnBlockingPool, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 2, .on_handler_exception = {}});
  auto& pool = runtime.blocking_pool();
  const auto result = run_on(runtime, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const int value = co_await on_blocking_pool(pool, [&] {
      EXPECT_TRUE(pool.get_executor().running_in_this_thread());
      EXPECT_FALSE(runtime.executor().running_in_this_thread());
      return 41;
    });
    EXPECT_EQ(value, 41);
    // Move-only results and void jobs.
    auto owned = co_await on_blocking_pool(pool, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
    bool ran = false;
    co_await on_blocking_pool(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);
    co_return std::pair{runtime.executor().running_in_this_thread(), pool.get_executor().running_in_this_thread()};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
}

TEST(OnBlockingPool, OwnsTheJobExactlyOnce) {
  // A job that owns something must release it exactly once, and before the caller resumes.
  // (The jobs are named: g++ 12 destroys a capturing lambda temporary inside a co_await
  // expression twice, so callers must not write them inline either.)
  Runtime runtime;
  auto shared = std::make_shared<int>(3);
  const long uses_after = run_on(runtime, [&]() -> asio::awaitable<long> {
    auto doubled = [owned = shared] { return *owned * 2; };
    const int value = co_await on_blocking_pool(std::move(doubled));
    EXPECT_EQ(value, 6);
    auto check = [owned = shared] { EXPECT_EQ(*owned, 3); };
    co_await on_blocking_pool(std::move(check));
    co_return shared.use_count();
  }());
  EXPECT_EQ(uses_after, 1);
}

TEST(OnBlockingPool, KeepsTheRunTimeFreeWhileTheJobBlocks) {
  // One run-time thread: if the job ran there, the task that releases it could never run.
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1, .on_handler_exception = {}});
  std::promise<void> release;
  auto released = release.get_future();
  auto blocked = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<bool> {
        co_return co_await on_blocking_pool(
            [&] { return released.wait_for(std::chrono::seconds(60)) == std::future_status::ready; });
      },
      asio::use_future);
  asio::post(runtime.executor(), [&] { release.set_value(); });
  EXPECT_TRUE(blocked.get());
}

TEST(OnBlockingPool, RethrowsTheJobsExceptionAndNeedsARunTime) {
  Runtime runtime;
  auto failing = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        co_return co_await on_blocking_pool([]() -> int { throw std::runtime_error("disk gone"); });
      },
      asio::use_future);
  try {
    failing.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "disk gone");
  }

  // A coroutine on an io_context that no Runtime owns has no pool to find.
  asio::io_context bare;
  auto orphan = asio::co_spawn(
      bare, []() -> asio::awaitable<void> { co_await on_blocking_pool([] {}); }, asio::use_future);
  bare.run();
  EXPECT_THROW(orphan.get(), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, ServesWaitersInArrivalOrderAcrossThreads) {
  Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 1, .on_handler_exception = {}});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());

  constexpr int kWaiters = 16;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        runtime.executor(),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await yield_to_others();  // hold the lock across a suspension
          inside.fetch_sub(1);
        },
        asio::use_future));
    // Each waiter is parked before the next one asks, so the arrival order is known.
    wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
  }
  holder.reset();
  for (auto& task : done) task.get();

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyThreads) {
  Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 1, .on_handler_exception = {}});
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  constexpr int kTasks = 8, kRounds = 300;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        runtime.executor(),
        [&, t]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            // Half the tasks also try the lock without waiting, to mix both paths.
            std::optional<AsyncMutex::Guard> guard;
            if (t % 2 == 0) guard = mutex.try_lock();
            if (!guard) guard = co_await mutex.lock();
            const long before = counter;
            if (round % 3 == 0) co_await yield_to_others();
            counter = before + 1;
          }
        },
        asio::use_future));
  }
  for (auto& task : done) task.get();
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndNeverJumpsTheQueue) {
  asio::io_context io;  // one thread, driven by hand, so every step is visible
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::optional<AsyncMutex::Guard> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { second = co_await mutex.lock(); }, asio::detached);
  drain(io);
  EXPECT_EQ(mutex.waiting(), 1u);

  first.reset();
  // Ownership went straight to the waiter, before it even resumed.
  EXPECT_FALSE(mutex.try_lock().has_value());
  drain(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());

  second->unlock();
  EXPECT_FALSE(second->owns_lock());
  second.reset();  // releasing twice is harmless
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, GuardMovesCarryOwnership) {
  AsyncMutex mutex;
  auto taken = mutex.try_lock();
  ASSERT_TRUE(taken.has_value());
  AsyncMutex::Guard moved(std::move(*taken));
  taken.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(mutex.try_lock().has_value());
  AsyncMutex::Guard other;
  other = std::move(moved);
  EXPECT_FALSE(mutex.try_lock().has_value());
  other = AsyncMutex::Guard();  // assigning over a held guard releases it
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithOperationAborted) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();

  asio::cancellation_signal cancel_first;
  Outcome<AsyncMutex::Guard> first;
  asio::co_spawn(io, capture(mutex.lock(), first), asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  Outcome<AsyncMutex::Guard> second;
  asio::co_spawn(io, capture(mutex.lock(), second), asio::detached);
  drain(io);
  ASSERT_EQ(mutex.waiting(), 2u);

  cancel_first.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(first.error.has_value());
  EXPECT_EQ(*first.error, asio::error::operation_aborted);
  EXPECT_FALSE(first.value.has_value());
  EXPECT_EQ(mutex.waiting(), 1u);
  EXPECT_FALSE(second.value.has_value());

  // The next in line is served; a late cancellation of a served waiter changes nothing.
  holder.reset();
  drain(io);
  ASSERT_TRUE(second.value.has_value());
  cancel_first.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(second.value->owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, LosingARaceCancelsTheWaitAcrossThreads) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 1, .on_handler_exception = {}});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  // The race runs on a strand, as every `||` must: the mutex still resumes its waiter from
  // whichever run-time thread the strand is on at the time.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::duration::zero());
    auto result = co_await (mutex.lock() || now.async_wait(asio::use_awaitable));
    co_return result.index();
  };
  const std::size_t winner =
      asio::co_spawn(asio::make_strand(runtime.executor()), race(), asio::use_future).get();
  EXPECT_EQ(winner, 1u);  // the timer: the lock is held throughout
  EXPECT_EQ(mutex.waiting(), 0u);
  holder.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// ---------------------------------------------------------------------------------------------
// Watch

TEST(Watch, SetWakesEveryParkedReaderOnce) {
  asio::io_context io;
  Watch<std::string> watch("idle");
  EXPECT_EQ(watch.get(), (std::pair<std::uint64_t, std::string>{0, "idle"}));

  std::vector<Outcome<std::uint64_t>> readers(3);
  for (auto& reader : readers) asio::co_spawn(io, capture(watch.changed(0), reader), asio::detached);
  drain(io);
  EXPECT_EQ(watch.waiting(), 3u);
  for (const auto& reader : readers) EXPECT_FALSE(reader.value.has_value());

  watch.set("running");
  watch.set("done");  // the readers were already woken; two sets may read as one change
  drain(io);
  for (const auto& reader : readers) {
    ASSERT_TRUE(reader.value.has_value());
    EXPECT_EQ(*reader.value, 1u);
  }
  EXPECT_EQ(watch.get(), (std::pair<std::uint64_t, std::string>{2, "done"}));
  EXPECT_EQ(watch.waiting(), 0u);

  // A reader that is behind returns at once; one that is current waits for the next set.
  Outcome<std::uint64_t> behind, current;
  asio::co_spawn(io, capture(watch.changed(1), behind), asio::detached);
  asio::co_spawn(io, capture(watch.changed(2), current), asio::detached);
  drain(io);
  ASSERT_TRUE(behind.value.has_value());
  EXPECT_EQ(*behind.value, 2u);
  EXPECT_FALSE(current.value.has_value());
  watch.set("again");
  drain(io);
  ASSERT_TRUE(current.value.has_value());
  EXPECT_EQ(*current.value, 3u);
}

TEST(Watch, CancelledAndOrphanedReadersGetOperationAborted) {
  asio::io_context io;
  auto watch = std::make_unique<Watch<int>>(0);
  asio::cancellation_signal cancel;
  Outcome<std::uint64_t> cancelled, orphaned;
  asio::co_spawn(io, capture(watch->changed(0), cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, capture(watch->changed(0), orphaned), asio::detached);
  drain(io);
  ASSERT_EQ(watch->waiting(), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(*cancelled.error, asio::error::operation_aborted);
  EXPECT_EQ(watch->waiting(), 1u);

  watch.reset();
  drain(io);
  ASSERT_TRUE(orphaned.error.has_value());
  EXPECT_EQ(*orphaned.error, asio::error::operation_aborted);
}

TEST(Watch, ReadersAcrossThreadsNeverMissTheLastValue) {
  Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 1, .on_handler_exception = {}});
  Watch<int> watch(0);
  constexpr int kReaders = 8, kLast = 2000;
  std::vector<std::future<int>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<int> {
          auto [seen, value] = watch.get();
          int previous = value;
          while (value != kLast) {
            seen = co_await watch.changed(seen);
            std::tie(seen, value) = watch.get();
            if (value < previous) co_return -1;  // values only grow
            previous = value;
          }
          co_return value;
        },
        asio::use_future));
  }
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) watch.set(i);
  });
  writer.join();
  for (auto& reader : readers) EXPECT_EQ(reader.get(), kLast);
}

// ---------------------------------------------------------------------------------------------
// OneShot

TEST(OneShot, DeliversOnceWhetherTheReceiverWaitsFirstOrNot) {
  struct Case {
    const char* name;
    bool receive_first;
  };
  for (const Case c : {Case{"send, then receive", false}, Case{"receive parks, then send", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<std::unique_ptr<int>>();  // move-only values pass
    Outcome<std::optional<std::unique_ptr<int>>> first, second;
    if (c.receive_first) {
      asio::co_spawn(io, capture(receiver.receive(), first), asio::detached);
      drain(io);
      EXPECT_FALSE(first.value.has_value());
    }
    EXPECT_FALSE(sender.receiver_gone());
    EXPECT_TRUE(sender.send(std::make_unique<int>(5)));
    EXPECT_FALSE(sender.send(std::make_unique<int>(6)));  // once only
    if (!c.receive_first) asio::co_spawn(io, capture(receiver.receive(), first), asio::detached);
    drain(io);
    ASSERT_TRUE(first.value.has_value());
    ASSERT_TRUE(first.value->has_value());
    EXPECT_EQ(***first.value, 5);

    // The value has been taken: a second receive has nothing, even with the sender alive.
    asio::co_spawn(io, capture(receiver.receive(), second), asio::detached);
    drain(io);
    ASSERT_TRUE(second.value.has_value());
    EXPECT_FALSE(second.value->has_value());
  }
}

TEST(OneShot, DroppedSenderGivesNothing) {
  for (const bool receive_first : {false, true}) {
    SCOPED_TRACE(receive_first ? "receiver parked" : "receiver later");
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<int>();
    auto held = std::make_optional(std::move(sender));
    Outcome<std::optional<int>> outcome;
    if (receive_first) {
      asio::co_spawn(io, capture(receiver.receive(), outcome), asio::detached);
      drain(io);
      EXPECT_FALSE(outcome.value.has_value());
    }
    held.reset();
    if (!receive_first) asio::co_spawn(io, capture(receiver.receive(), outcome), asio::detached);
    drain(io);
    ASSERT_TRUE(outcome.value.has_value());
    EXPECT_FALSE(outcome.value->has_value());
  }
}

TEST(OneShot, SenderSeesADroppedReceiver) {
  auto [sender, receiver] = make_one_shot<int>();
  auto held = std::make_optional(std::move(receiver));
  EXPECT_FALSE(sender.receiver_gone());
  held.reset();
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send(1));
}

TEST(OneShot, MovedEndsKeepTheChannel) {
  asio::io_context io;
  auto [sender, receiver] = make_one_shot<int>();
  OneShotSender<int> moved_sender(std::move(sender));
  OneShotReceiver<int> moved_receiver(std::move(receiver));
  { auto discard = std::move(sender); }  // the moved-from sender closes nothing
  EXPECT_FALSE(moved_sender.receiver_gone());
  EXPECT_TRUE(moved_sender.send(9));
  EXPECT_EQ(moved_receiver.try_receive(), std::optional<std::optional<int>>(9));
  EXPECT_EQ(moved_receiver.try_receive(), std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(OneShot, CancelledReceiveGetsOperationAbortedAndCanWaitAgain) {
  asio::io_context io;
  auto [sender, receiver] = make_one_shot<int>();
  asio::cancellation_signal cancel;
  Outcome<std::optional<int>> cancelled, later;
  asio::co_spawn(io, capture(receiver.receive(), cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  drain(io);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);  // still open, nothing sent
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(*cancelled.error, asio::error::operation_aborted);

  asio::co_spawn(io, capture(receiver.receive(), later), asio::detached);
  drain(io);
  EXPECT_TRUE(sender.send(3));
  drain(io);
  ASSERT_TRUE(later.value.has_value());
  EXPECT_EQ(*later.value, 3);
}

TEST(OneShot, SendFromAnotherThreadReachesAWaitingReceiver) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 1, .on_handler_exception = {}});
  auto [sender, receiver] = make_one_shot<std::string>();
  auto received = asio::co_spawn(
      runtime.executor(), [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await receiver.receive(); },
      asio::use_future);
  std::thread other([&] { EXPECT_TRUE(sender.send("payload")); });
  other.join();
  EXPECT_EQ(received.get(), "payload");
}

}  // namespace
}  // namespace varn
