#include "common/timed_semaphore.hpp"

#include "io_threads.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimedSemaphore, TryAcquireTakesOnlyFreeSlots) {
  TimedSemaphore semaphore(2);
  EXPECT_EQ(semaphore.available(), 2);
  EXPECT_TRUE(semaphore.tryAcquire());
  EXPECT_TRUE(semaphore.tryAcquire());
  EXPECT_FALSE(semaphore.tryAcquire());
  EXPECT_EQ(semaphore.available(), 0);
  semaphore.release();
  EXPECT_EQ(semaphore.available(), 1);
  const TimedSemaphore copy = semaphore;
  EXPECT_EQ(copy.available(), 1);
}

TEST(TimedSemaphore, AcquireWithinTheLimit) {
  asio::io_context io;
  TimedSemaphore semaphore(2);
  test::runFor(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await semaphore.acquire(50ms));
    EXPECT_TRUE(co_await semaphore.acquire(50ms));
  }());
  EXPECT_EQ(semaphore.available(), 0);
  // The timers of those acquires do not linger.
  EXPECT_TRUE(test::runUntilIdle(io, 1, 5s));
}

TEST(TimedSemaphore, AcquireGivesUpAfterTheLimitWithoutTakingASlot) {
  asio::io_context io;
  TimedSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.tryAcquire());
  for (const auto limit : {Clock::duration(50ms), Clock::duration(0ms)}) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + "ms");
    test::runFor(io, [&]() -> awaitable<void> {
      const auto start = Clock::now();
      EXPECT_FALSE(co_await semaphore.acquire(limit));
      EXPECT_GE(Clock::now() - start, limit) << "gave up before the limit";
    }());
    EXPECT_TRUE(test::runUntilIdle(io, 1, 5s)) << "the timed-out wait stayed parked";
    EXPECT_EQ(semaphore.available(), 0);
  }
  // A release after the time-out keeps the slot free, not owed to the
  // waiter that gave up.
  semaphore.release();
  EXPECT_EQ(semaphore.available(), 1);
}

TEST(TimedSemaphore, ReleaseHandsTheSlotToTheOldestWaiter) {
  asio::io_context io;
  TimedSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.tryAcquire());
  std::vector<std::string> order;
  int waiting = 0;
  for (const char* name : {"first", "second", "third"}) {
    asio::co_spawn(io, [&, name]() -> awaitable<void> {
      ++waiting;
      const bool acquired = co_await semaphore.acquire(10s);
      EXPECT_TRUE(acquired);
      order.emplace_back(name);
    }, asio::detached);
  }
  // All three wait, in spawn order.
  ASSERT_TRUE(test::runUntil(io, [&] { return waiting == 3; }));
  ASSERT_TRUE(order.empty());

  semaphore.release();
  ASSERT_TRUE(test::runUntil(io, [&] { return !order.empty(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  // Handed over directly: a free-slot grab cannot jump the queue.
  EXPECT_EQ(semaphore.available(), 0);
  EXPECT_FALSE(semaphore.tryAcquire());

  semaphore.release();
  ASSERT_TRUE(test::runUntil(io, [&] { return order.size() == 2; }));
  semaphore.release();
  EXPECT_TRUE(test::runUntilIdle(io, 1, 5s));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(semaphore.available(), 0);
  semaphore.release();
  EXPECT_EQ(semaphore.available(), 1);
}

TEST(TimedSemaphore, CancelledAcquireTakesNoSlot) {
  asio::io_context io;
  TimedSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.tryAcquire());
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  semaphore.asyncAcquire(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec) { results.push_back(ec); })));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test::runUntilIdle(io));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);

  semaphore.release();
  EXPECT_EQ(semaphore.available(), 1);
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(results.size(), 1u);
}

TEST(TimedSemaphore, NoSlotLostOrDuplicatedUnderContention) {
  // Tasks on their own strands of a two-thread pool take and give back
  // slots with limits short enough that many acquires time out, often at the
  // very moment a slot is handed over.
  asio::io_context io;
  constexpr int64_t kSlots = 3;
  constexpr int kTasks = 12;
  constexpr int kRounds = 150;
  TimedSemaphore semaphore(kSlots);
  std::atomic<int64_t> inUse{0};
  std::atomic<int64_t> mostInUse{0};
  std::atomic<int> acquired{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(asio::make_strand(io), [&, t]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        const auto limit = std::chrono::microseconds(50 + 100 * ((t + r) % 5));
        if (!co_await semaphore.acquire(limit)) {
          ++timedOut;
          continue;
        }
        ++acquired;
        const int64_t now = ++inUse;
        int64_t seen = mostInUse.load();
        while (now > seen && !mostInUse.compare_exchange_weak(seen, now)) {
        }
        // Hold the slot across a suspension so others queue up behind it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --inUse;
        semaphore.release();
      }
      ++finished;
    }, asio::detached);
  }
  ASSERT_TRUE(test::runUntilIdle(io, 2));
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(acquired.load() + timedOut.load(), kTasks * kRounds);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_LE(mostInUse.load(), kSlots);
  EXPECT_EQ(semaphore.available(), kSlots);
}

}  // namespace
}  // namespace vexa
