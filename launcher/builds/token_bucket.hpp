#pragma once
// The rate limit shared by every download of one build installation. A full second's worth of
// bytes may pass at once; after that each downloader pays its own debt by pausing, outside the
// lock, so that all downloads together stay near the rate.

#include <chrono>
#include <cstdint>

#include "base/async.hpp"

namespace varn {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` in bytes per second; 0 turns the limit off. The bucket starts full.
  explicit TokenBucket(std::uint64_t rate, Clock::time_point now = Clock::now());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  std::uint64_t rate() const noexcept { return rate_; }

  // Refills for the time since the last call, takes `bytes`, and returns how long the caller
  // must pause (zero while the bucket is not in debt). The caller holds the lock, or is the only
  // user (tests).
  std::chrono::nanoseconds debit(std::uint64_t bytes, Clock::time_point now);

  // The lock for a few arithmetic steps, then the pause without it. Nothing when the rate is 0.
  asio::awaitable<void> pay(std::uint64_t bytes);

  double tokens_for_test() const noexcept { return tokens_; }

 private:
  const std::uint64_t rate_;
  AsyncMutex lock_;
  double tokens_;
  Clock::time_point last_refill_;
};

}  // namespace varn
