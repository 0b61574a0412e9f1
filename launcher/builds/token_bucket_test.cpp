#include "builds/token_bucket.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace varn {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, FullSecondPassesThenDebtIsPaid) {
  const auto start = TokenBucket::Clock::time_point{} + 1000s;
  TokenBucket bucket(1048576, start);
  // A full bucket lets one second's worth through without a pause.
  EXPECT_EQ(bucket.debit(1048576, start), 0ns);
  // The next 64 KiB at once owes 62.5 ms.
  EXPECT_EQ(bucket.debit(65536, start), 62500000ns);
  // Half a second later the debt is gone and half a second of credit remains.
  EXPECT_EQ(bucket.debit(0, start + 562500us), 0ns);
  EXPECT_NEAR(bucket.tokens_for_test(), 524288.0, 1.0);
}

TEST(TokenBucket, CapacityIsOneSecond) {
  const auto start = TokenBucket::Clock::time_point{} + 5s;
  TokenBucket bucket(262144, start);
  // A long idle spell must not bank more than one second.
  EXPECT_EQ(bucket.debit(262144, start + 60s), 0ns);
  EXPECT_EQ(bucket.debit(262144, start + 60s), 1s);
}

TEST(TokenBucket, ClockThatDoesNotAdvanceAddsNothing) {
  const auto start = TokenBucket::Clock::time_point{} + 5s;
  TokenBucket bucket(1000, start + 1s);
  EXPECT_EQ(bucket.debit(1500, start), 500ms);  // an earlier reading counts as no time at all
  EXPECT_NEAR(bucket.tokens_for_test(), -500.0, 1e-9);
}

TEST(TokenBucket, ZeroRateNeverPauses) {
  TokenBucket bucket(0);
  EXPECT_EQ(bucket.debit(1ull << 40, TokenBucket::Clock::now()), 0ns);
}

}  // namespace
}  // namespace varn
