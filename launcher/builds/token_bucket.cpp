/*
 * Paces transfers by letting the token balance go below zero: `pay` debits the whole request under
 * the lock, then sleeps off the shortfall, and a caller arriving meanwhile gets a pause that also
 * covers the debt still open.
 */
#include "builds/token_bucket.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace varn {

TokenBucket::TokenBucket(std::uint64_t rate, Clock::time_point now)
    : rate_(rate), tokens_(static_cast<double>(rate)), last_refill_(now) {}

std::chrono::nanoseconds TokenBucket::debit(std::uint64_t bytes, Clock::time_point now) {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  const double rate = static_cast<double>(rate_);
  double elapsed = 0;
  // An earlier `now` leaves `last_refill_` alone; moving it back would credit the same time twice.
  if (now > last_refill_) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_);
    elapsed = static_cast<double>(span.count() / 1000000000) + static_cast<double>(span.count() % 1000000000) / 1e9;
    last_refill_ = now;
  }
  tokens_ = std::min(rate, tokens_ + elapsed * rate);
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // At rate 1000, 1500 bytes from a full bucket leave -500 tokens: 500 / 1000 * 1e9 ns, half a
  // second.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / rate * 1e9));
}

asio::awaitable<void> TokenBucket::pay(std::uint64_t bytes) {
  if (rate_ == 0) co_return;
  std::chrono::nanoseconds pause{0};
  {
    AsyncMutex::Guard guard = co_await lock_.lock();
    pause = debit(bytes, Clock::now());
  }
  if (pause.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace varn
