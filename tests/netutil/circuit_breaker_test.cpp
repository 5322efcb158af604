#include "netutil/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace vexa::netutil {
namespace {

using namespace std::chrono_literals;

constexpr int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// A breaker on a clock the test moves by hand.
struct ManualClockBreaker : ::testing::Test {
  int64_t now = 1'700'000'000'000'000'000;  // some instant in 2023
  CircuitBreaker breaker{[this] { return now; }};

  void fail(int times) {
    for (int i = 0; i < times; ++i) breaker.recordProxyFailure();
  }
};

TEST_F(ManualClockBreaker, BlocksFromTheTenthFailureWithDoublingDelaysUpTo30s) {
  struct Step {
    int32_t failures;
    std::chrono::nanoseconds block;  // from the moment of that failure; 0: none
  };
  const Step steps[] = {{1, 0s},  {9, 0s},  {10, 2s},  {11, 4s},  {12, 8s},
                        {13, 16s}, {14, 30s}, {15, 30s}, {40, 30s}};
  int32_t recorded = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failures);
    now += ns(1s);
    fail(step.failures - recorded);
    recorded = step.failures;
    EXPECT_EQ(breaker.proxyFailures(), step.failures);
    if (step.block == 0s) {
      EXPECT_FALSE(breaker.isProxyBlocked());
      EXPECT_EQ(breaker.proxyBlockedUntil(), 0);
    } else {
      EXPECT_EQ(breaker.proxyBlockedUntil(), now + ns(step.block));
      EXPECT_TRUE(breaker.isProxyBlocked());
    }
  }
}

TEST_F(ManualClockBreaker, BlockEndsExactlyAtItsInstant) {
  fail(10);
  const int64_t until = now + ns(2s);
  ASSERT_EQ(breaker.proxyBlockedUntil(), until);
  now = until - 1;
  EXPECT_TRUE(breaker.isProxyBlocked());
  now = until;
  EXPECT_FALSE(breaker.isProxyBlocked());  // equal to now: not blocked
  now = until + ns(1h);
  EXPECT_FALSE(breaker.isProxyBlocked());
  // Expired: the next failure blocks again, with the next delay.
  breaker.recordProxyFailure();
  EXPECT_EQ(breaker.proxyBlockedUntil(), now + ns(4s));
}

TEST_F(ManualClockBreaker, NewFailureReplacesTheBlockInForce) {
  fail(13);
  const int64_t sixteenFromStart = now + ns(16s);
  ASSERT_EQ(breaker.proxyBlockedUntil(), sixteenFromStart);
  now += ns(5s);  // the block still runs
  breaker.recordProxyFailure();
  // Counted from this failure, not added to the 16 s block.
  EXPECT_EQ(breaker.proxyBlockedUntil(), now + ns(30s));
  EXPECT_NE(breaker.proxyBlockedUntil(), sixteenFromStart + ns(30s));
}

TEST_F(ManualClockBreaker, ResetClearsCountAndBlock) {
  fail(12);
  ASSERT_TRUE(breaker.isProxyBlocked());
  breaker.resetProxyFailures();
  EXPECT_EQ(breaker.proxyFailures(), 0);
  EXPECT_EQ(breaker.proxyBlockedUntil(), 0);
  EXPECT_FALSE(breaker.isProxyBlocked());
  fail(9);
  EXPECT_FALSE(breaker.isProxyBlocked());
  EXPECT_EQ(breaker.proxyFailures(), 9);
  breaker.recordProxyFailure();
  EXPECT_EQ(breaker.proxyBlockedUntil(), now + ns(2s));
}

TEST(CircuitBreaker, DelayTableAndOverflowSafety) {
  EXPECT_EQ(CircuitBreaker::blockDelay(0), 0s);
  EXPECT_EQ(CircuitBreaker::blockDelay(9), 0s);
  EXPECT_EQ(CircuitBreaker::blockDelay(10), 2s);
  EXPECT_EQ(CircuitBreaker::blockDelay(13), 16s);
  EXPECT_EQ(CircuitBreaker::blockDelay(14), 30s);
  EXPECT_EQ(CircuitBreaker::blockDelay(std::numeric_limits<int32_t>::max()), 30s);
}

TEST(CircuitBreaker, WallClockAndConcurrentFailures) {
  CircuitBreaker breaker;
  EXPECT_FALSE(breaker.isProxyBlocked());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&breaker] {
      for (int i = 0; i < 500; ++i) breaker.recordProxyFailure();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(breaker.proxyFailures(), 2000);
  // A 30 s block from a moment ago, on the wall clock.
  const int64_t now = CircuitBreaker::wallClockNanos();
  EXPECT_GT(breaker.proxyBlockedUntil(), now);
  EXPECT_LE(breaker.proxyBlockedUntil(), now + ns(30s));
  EXPECT_TRUE(breaker.isProxyBlocked());
  breaker.resetProxyFailures();
  EXPECT_FALSE(breaker.isProxyBlocked());
}

}  // namespace
}  // namespace vexa::netutil
