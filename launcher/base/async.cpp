#include "base/async.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace varn {

// ---------------------------------------------------------------------------------------------
// Run time

namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t io_threads_for(const RuntimeOptions& options) {
  return options.io_threads != 0 ? options.io_threads : std::max<std::size_t>(2, hardware_threads() / 2);
}

std::size_t blocking_threads_for(const RuntimeOptions& options) {
  return options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(2, hardware_threads());
}

}  // namespace

namespace detail {

// Lets a coroutine on a Runtime find that runtime's blocking pool from its own executor.
class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void attach(asio::thread_pool& pool) noexcept { pool_ = &pool; }
  asio::thread_pool* pool() const noexcept { return pool_; }

 private:
  void shutdown() override {}
  asio::thread_pool* pool_ = nullptr;
};

asio::execution_context::id BlockingPoolService::id;

asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  asio::thread_pool* pool =
      asio::has_service<BlockingPoolService>(context) ? asio::use_service<BlockingPoolService>(context).pool() : nullptr;
  if (pool == nullptr) throw std::logic_error("on_blocking_pool without a pool: the coroutine does not run on a Runtime");
  return *pool;
}

}  // namespace detail

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : core_(std::make_unique<Core>(std::move(options))) {
  Core* core = core_.get();
  const std::size_t count = io_threads_for(core->options);
  core->threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) core->threads.emplace_back([core] { core->run_thread(); });
}

Runtime::Core::Core(RuntimeOptions given)
    : options(std::move(given)), keep_running(asio::make_work_guard(context)), pool(blocking_threads_for(options)) {
  asio::use_service<detail::BlockingPoolService>(context).attach(pool);
}

Runtime::~Runtime() {
  stop();
  if (!core_->on_own_thread()) {
    core_->join();
    return;
  }
  // This thread returns into the context once the handler that ended the run time is done, so
  // the context must outlive it: another thread joins them all, this one included, and frees.
  Core* core = core_.release();
  try {
    std::thread([core] {
      core->join();
      delete core;
    }).detach();
  } catch (const std::system_error&) {
    // No thread to hand it to: the core is kept for good, a leak rather than a freed context
    // under a running thread.
  }
}

void Runtime::stop() noexcept {
  core_->keep_running.reset();
  core_->context.stop();
  core_->pool.stop();
}

bool Runtime::Core::on_own_thread() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  return pool.get_executor().running_in_this_thread() ||
         std::any_of(threads.begin(), threads.end(), [self](const std::thread& thread) { return thread.get_id() == self; });
}

void Runtime::Core::join() noexcept {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  pool.join();
}

void Runtime::Core::run_thread() noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // One faulty handler must not take the whole run time down with it.
      if (options.on_handler_exception) {
        try {
          options.on_handler_exception(std::current_exception());
        } catch (...) {
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

namespace detail {

class MutexState : public std::enable_shared_from_this<MutexState> {
 public:
  using Op = ParkedOp<AsyncMutexGuard>;

  std::optional<AsyncMutexGuard> try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return AsyncMutexGuard(shared_from_this());
  }

  template <class Handler>
  void acquire(Handler handler) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      complete_later<AsyncMutexGuard>(std::move(handler), {}, AsyncMutexGuard(shared_from_this()));
      return;
    }
    park(shared_from_this(), waiters_, std::move(handler));
  }

  // Ownership passes straight to the first waiter, so nobody can slip in between.
  void release() {
    std::unique_ptr<Op> next;
    {
      std::lock_guard lock(mutex_);
      next = waiters_.pop_front();
      if (!next) locked_ = false;
    }
    if (next) next->complete({}, AsyncMutexGuard(shared_from_this()));
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<Op> op;
    {
      std::lock_guard lock(mutex_);
      op = waiters_.take(id);
    }
    if (op) op->complete(aborted(), AsyncMutexGuard());
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  WaitQueue<AsyncMutexGuard> waiters_;
};

}  // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

// Waiters can only be parked while a guard exists, and a guard keeps the state alive.
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  std::optional<Guard> free_now = state->try_acquire();
  if (free_now) co_return std::move(*free_now);
  // Named, not a temporary: see the note on g++ 12 in async.hpp.
  auto initiation = [state](auto handler) { state->acquire(std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, AsyncMutexGuard)>(std::move(initiation),
                                                                                            asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return state_->try_acquire(); }

std::size_t AsyncMutex::waiting() const { return state_->waiting(); }

}  // namespace varn
