#pragma once
// The async run time and the waiting primitives Asio 1.81 lacks: a FIFO async mutex, a
// version-counting watch and a one-shot channel.
//
// Every primitive keeps its state behind a std::mutex and may be used from any number of
// io_context threads at once. A waiter is never resumed inline: its completion is posted to
// its own executor after the lock is released. Waiting honours Asio's per-operation
// cancellation (terminal, partial and total alike): a cancelled waiter leaves its queue and
// its co_await throws boost::system::system_error with asio::error::operation_aborted.
//
// g++ 12 note: inside a coroutine, a lambda or aggregate temporary that owns something (a
// by-value capture or member with a destructor) written inside a co_await expression is
// destroyed twice; a captured shared_ptr is released one time too many. Name such a value
// first and hand it over with std::move, as every initiation below does; callers do the same:
//   auto job = [file = std::move(file)] { ... };  co_await on_blocking_pool(std::move(job));
// Lambdas that capture only references, and ordinary class temporaries, are not affected.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace varn {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Run time

struct RuntimeOptions {
  std::size_t io_threads = 0;        // 0: max(2, hardware threads / 2)
  std::size_t blocking_threads = 0;  // 0: max(2, hardware threads)
  // Called on the run-time thread when a handler lets an exception escape; the thread then goes
  // on running. Without it the exception is dropped.
  std::function<void(std::exception_ptr)> on_handler_exception;
};

// One io_context run by a few threads, and a thread pool for blocking work. The destructor
// stops both and joins every thread; whatever was still queued is destroyed, not run. Objects
// whose waiters run on this run time (mutexes, watches, channels) must be gone before it.
//
// Its owner destroys it from a thread of its own. Should the last owner let go on one of the
// run time's threads (a task holding the last reference), that thread cannot join itself and
// is still inside the io_context: the destructor then stops everything and leaves the joining
// and the freeing to a thread of its own, which lets the context go only after every run-time
// and pool thread has ended.
class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() noexcept { return core_->context.get_executor(); }
  asio::io_context& io_context() noexcept { return core_->context; }
  asio::thread_pool& blocking_pool() noexcept { return core_->pool; }
  std::size_t io_thread_count() const noexcept { return core_->threads.size(); }

  // Idempotent; safe from any thread, also from one of the run time's own.
  void stop() noexcept;

 private:
  struct Core {
    explicit Core(RuntimeOptions given);
    void run_thread() noexcept;
    // Whether the calling thread is one of the io_context's or the pool's.
    bool on_own_thread() noexcept;
    void join() noexcept;

    RuntimeOptions options;
    asio::io_context context;  // declared before the pool: pool work holds work on the context
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
    asio::thread_pool pool;
    std::vector<std::thread> threads;
  };

  std::unique_ptr<Core> core_;
};

// ---------------------------------------------------------------------------------------------
// Blocking work

namespace detail {

// Runs the job on the pool and posts its result (or exception) to the waiter's executor. The
// job is destroyed on the pool thread before the waiter resumes.
template <class F>
struct BlockingInitiation {
  asio::thread_pool* pool;
  F job;

  template <class Handler>
  void operator()(Handler handler) {
    auto work = asio::make_work_guard(handler);
    asio::post(*pool, [job = std::optional<F>(std::move(job)), handler = std::move(handler),
                       work = std::move(work)]() mutable {
      using R = std::invoke_result_t<F&>;
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          (*job)();
        } catch (...) {
          failure = std::current_exception();
        }
        job.reset();
        asio::post(work.get_executor(), [handler = std::move(handler), failure]() mutable {
          std::move(handler)(failure);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace((*job)());
        } catch (...) {
          failure = std::current_exception();
        }
        job.reset();
        asio::post(work.get_executor(),
                   [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                     std::move(handler)(failure, std::move(result));
                   });
      }
      work.reset();
    });
  }
};

// The blocking pool of the Runtime whose io_context runs this executor; throws
// std::logic_error when the executor does not belong to a Runtime.
asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor);

}  // namespace detail

// Runs f on the pool and resumes the caller on its own executor with f's result; an exception
// from f is rethrown at the co_await. f may return void.
template <class F>
auto on_blocking_pool(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value: a reference would point into the pool's job");
  detail::BlockingInitiation<F> initiation{&pool, std::move(f)};
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            std::move(initiation), asio::use_awaitable);
    co_return std::move(*result);
  }
}

// The same, on the blocking pool of the Runtime the calling coroutine runs on.
template <class F>
auto on_blocking_pool(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::thread_pool& pool = detail::blocking_pool_of(executor);
  co_return co_await on_blocking_pool(pool, std::move(f));
}

// ---------------------------------------------------------------------------------------------
// Waiting machinery shared by the primitives

namespace detail {

using boost::system::error_code;

template <class... Args>
class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Posts the completion to the waiter's executor; consumes the operation.
  virtual void complete(error_code error, Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedOpFor final : public ParkedOp<Args...> {
 public:
  explicit ParkedOpFor(Handler handler) : work_(asio::make_work_guard(handler)), handler_(std::move(handler)) {}

  void complete(error_code error, Args... args) override {
    // A tuple rather than a pack init-capture: g++ 12 mis-moves captured packs.
    asio::post(work_.get_executor(),
               [handler = std::move(handler_), values = std::tuple<error_code, Args...>(error, std::move(args)...)]() mutable {
                 std::apply(std::move(handler), std::move(values));
               });
    work_.reset();
  }

 private:
  // Keeps the waiter's io_context from running out of work while it waits here.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Completes a handler without parking it, still through its executor.
template <class... Args, class Handler>
void complete_later(Handler handler, error_code error, Args... args) {
  ParkedOpFor<Handler, Args...>(std::move(handler)).complete(error, std::move(args)...);
}

// FIFO of parked operations; every member is called with the owner's std::mutex held.
template <class... Args>
class WaitQueue {
 public:
  using Op = ParkedOp<Args...>;

  std::uint64_t push(std::unique_ptr<Op> op) {
    const std::uint64_t id = ++last_id_;
    ops_.emplace_back(id, std::move(op));
    return id;
  }
  std::unique_ptr<Op> pop_front() {
    if (ops_.empty()) return nullptr;
    auto op = std::move(ops_.front().second);
    ops_.pop_front();
    return op;
  }
  std::unique_ptr<Op> take(std::uint64_t id) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->first == id) {
        auto op = std::move(it->second);
        ops_.erase(it);
        return op;
      }
    }
    return nullptr;
  }
  std::vector<std::unique_ptr<Op>> take_all() {
    std::vector<std::unique_ptr<Op>> all;
    all.reserve(ops_.size());
    for (auto& entry : ops_) all.push_back(std::move(entry.second));
    ops_.clear();
    return all;
  }
  bool empty() const noexcept { return ops_.empty(); }
  std::size_t size() const noexcept { return ops_.size(); }

 private:
  std::uint64_t last_id_ = 0;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<Op>>> ops_;
};

// Installed in a waiter's cancellation slot. It names the waiter by id and reaches the state
// through a weak pointer, so a signal that comes after the waiter was served does nothing.
template <class State>
struct CancelWaiter {
  CancelWaiter(std::weak_ptr<State> state_in, std::uint64_t id_in) : state(std::move(state_in)), id(id_in) {}
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto owner = state.lock()) owner->cancel_waiter(id);
  }
  std::weak_ptr<State> state;
  std::uint64_t id;
};

// Parks the handler (owner's mutex held) and hooks up its cancellation slot.
template <class State, class Handler, class... Args>
void park(const std::shared_ptr<State>& state, WaitQueue<Args...>& queue, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = queue.push(std::make_unique<ParkedOpFor<Handler, Args...>>(std::move(handler)));
  if (slot.is_connected()) slot.template emplace<CancelWaiter<State>>(state, id);
}

inline error_code aborted() { return asio::error::operation_aborted; }

class MutexState;

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// AsyncMutex

// Ownership of an AsyncMutex; releasing it hands the mutex to the longest waiter.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() noexcept = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class detail::MutexState;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

// Fair: lockers are served strictly in the order they asked, and try_lock never jumps the queue.
class AsyncMutex {
 public:
  using Guard = AsyncMutexGuard;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // Lockers parked behind the holder, for status lines and tests.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// ---------------------------------------------------------------------------------------------
// Watch

namespace detail {

template <class T>
class WatchState : public std::enable_shared_from_this<WatchState<T>> {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void set(T value) {
    std::vector<std::unique_ptr<ParkedOp<std::uint64_t>>> woken;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);  // the old value is destroyed after the lock is released
      version = ++version_;
      woken = waiters_.take_all();
    }
    for (auto& op : woken) op->complete({}, version);
  }

  std::pair<std::uint64_t, T> get() const {
    std::lock_guard lock(mutex_);
    return {version_, value_};
  }

  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  template <class Handler>
  void wait_for_change(Handler handler, std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    if (version_ != seen) {
      const std::uint64_t now = version_;
      lock.unlock();
      complete_later<std::uint64_t>(std::move(handler), {}, now);
      return;
    }
    park(this->shared_from_this(), waiters_, std::move(handler));
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<ParkedOp<std::uint64_t>> op;
    {
      std::lock_guard lock(mutex_);
      op = waiters_.take(id);
    }
    if (op) op->complete(aborted(), 0);
  }

  void close() {
    std::vector<std::unique_ptr<ParkedOp<std::uint64_t>>> left;
    {
      std::lock_guard lock(mutex_);
      left = waiters_.take_all();
    }
    for (auto& op : left) op->complete(aborted(), 0);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  WaitQueue<std::uint64_t> waiters_;
};

}  // namespace detail

// A value with a version that every set() bumps (starting from 0). Readers remember the version
// they saw and wait for a newer one; several sets in a row may be seen as one change.
template <class T>
class Watch {
 public:
  Watch() : Watch(T{}) {}
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Waiters still parked get operation_aborted.
  ~Watch() { state_->close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void set(T value) { state_->set(std::move(value)); }
  std::pair<std::uint64_t, T> get() const { return state_->get(); }
  std::uint64_t version() const { return state_->version(); }
  // Readers parked in changed(), for status lines and tests.
  std::size_t waiting() const { return state_->waiting(); }

  // Returns at once when the version already differs from `seen`; otherwise waits for the next
  // set(). Yields the version that ended the wait; a later set() may already have followed, so
  // read the value with get().
  asio::awaitable<std::uint64_t> changed(std::uint64_t seen) {
    auto state = state_;
    const std::uint64_t now = state->version();
    if (now != seen) co_return now;
    auto initiation = [state, seen](auto handler) { state->wait_for_change(std::move(handler), seen); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, std::uint64_t)>(std::move(initiation),
                                                                                           asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// OneShot

namespace detail {

template <class T>
class OneShotState : public std::enable_shared_from_this<OneShotState<T>> {
 public:
  using Op = ParkedOp<std::optional<T>>;

  bool send(T value) {
    std::unique_ptr<Op> receiver;
    {
      std::lock_guard lock(mutex_);
      if (sent_ || !receiver_open_) return false;  // the value is destroyed by the caller's frame
      sent_ = true;
      receiver = waiters_.pop_front();
      if (!receiver) {
        value_.emplace(std::move(value));
        return true;
      }
    }
    receiver->complete({}, std::optional<T>(std::move(value)));
    return true;
  }

  // The sender is gone: whoever still waits will get nothing.
  void close_sender() {
    std::vector<std::unique_ptr<Op>> left;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      left = waiters_.take_all();
    }
    for (auto& op : left) op->complete({}, std::nullopt);
  }

  void close_receiver() {
    std::vector<std::unique_ptr<Op>> left;
    std::optional<T> unread;
    {
      std::lock_guard lock(mutex_);
      receiver_open_ = false;
      std::swap(unread, value_);
      left = waiters_.take_all();
    }
    for (auto& op : left) op->complete(aborted(), std::nullopt);
  }

  bool receiver_open() const {
    std::lock_guard lock(mutex_);
    return receiver_open_;
  }

  // Some(value) or "nothing will come" when settled; empty outer optional when still open.
  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(mutex_);
    if (value_) {
      std::optional<T> out;
      std::swap(out, value_);
      return out;
    }
    if (sent_ || !sender_open_) return std::optional<T>();
    return std::nullopt;
  }

  template <class Handler>
  void wait_for_value(Handler handler) {
    std::unique_lock lock(mutex_);
    if (value_ || sent_ || !sender_open_) {
      std::optional<T> out;
      std::swap(out, value_);
      lock.unlock();
      complete_later<std::optional<T>>(std::move(handler), {}, std::move(out));
      return;
    }
    park(this->shared_from_this(), waiters_, std::move(handler));
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<Op> op;
    {
      std::lock_guard lock(mutex_);
      op = waiters_.take(id);
    }
    if (op) op->complete(aborted(), std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool sent_ = false;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  WaitQueue<std::optional<T>> waiters_;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  // Dropping the sender without a send tells the receiver that nothing will come.
  ~OneShotSender() { close(); }

  // Delivers the value. False (and the value dropped) when the receiver is gone or a value was
  // already sent.
  bool send(T value) { return state_ && state_->send(std::move(value)); }
  bool receiver_gone() const { return !state_ || !state_->receiver_open(); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (state_) state_->close_sender();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // The value once it is sent; nullopt when the sender was dropped without sending, or when the
  // value has already been taken.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    std::optional<std::optional<T>> settled = state->try_take();
    if (settled) co_return std::move(*settled);
    auto initiation = [state](auto handler) { state->wait_for_value(std::move(handler)); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, std::optional<T>)>(std::move(initiation),
                                                                                              asio::use_awaitable);
  }

  // The same without waiting: the outer optional is empty while the sender may still send.
  std::optional<std::optional<T>> try_receive() {
    if (!state_) return std::optional<T>();
    return state_->try_take();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (state_) state_->close_receiver();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace varn
