#include "common/one_shot_signal.hpp"

#include "io_threads.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits for `signal` holding `token`, so the test can tell when the
// coroutine frame is gone.
awaitable<void> waitHolding(OneShotSignal signal, std::shared_ptr<int> token) {
  (void)token;
  co_await signal.wait();
}

TEST(OneShotSignal, CloseWakesEveryParkedWaiter) {
  asio::io_context io;
  OneShotSignal signal;
  constexpr int kWaiters = 5;
  int parked = 0;
  int woken = 0;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      ++parked;
      auto [ec] = co_await signal.asyncWait(useTuple);
      EXPECT_FALSE(ec);
      ++woken;
    }, asio::detached);
  }
  ASSERT_TRUE(test::runUntil(io, [&] { return parked == kWaiters; }));
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(signal.isClosed());

  signal.close();
  EXPECT_TRUE(signal.isClosed());
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(woken, kWaiters);
}

TEST(OneShotSignal, CopiesShareOneSignal) {
  OneShotSignal original;
  const OneShotSignal copy = original;
  original.close();
  EXPECT_TRUE(copy.isClosed());
}

TEST(OneShotSignal, WaitAfterCloseReturnsAtOnceAndCloseTwiceIsHarmless) {
  asio::io_context io;
  OneShotSignal signal;
  signal.close();
  signal.close();
  EXPECT_TRUE(signal.isClosed());
  int completions = 0;
  test::runFor(io, [&]() -> awaitable<void> {
    auto [ec] = co_await signal.asyncWait(useTuple);
    EXPECT_FALSE(ec);
    ++completions;
    co_await signal.wait();
    ++completions;
  }());
  EXPECT_EQ(completions, 2);

  // A second close after waiters were woken wakes nobody twice.
  OneShotSignal other;
  int calls = 0;
  other.asyncWait(asio::bind_executor(io, [&](error_code ec) {
    EXPECT_FALSE(ec);
    ++calls;
  }));
  io.restart();
  io.poll();
  other.close();
  other.close();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(calls, 1);
}

TEST(OneShotSignal, WakesWaitersOnEveryThreadOfAPool) {
  asio::io_context io;
  OneShotSignal signal;
  constexpr int kWaiters = 16;
  std::atomic<int> parked{0};
  std::atomic<int> woken{0};
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(asio::make_strand(io), [&]() -> awaitable<void> {
      ++parked;
      auto [ec] = co_await signal.asyncWait(useTuple);
      EXPECT_FALSE(ec);
      ++woken;
    }, asio::detached);
  }
  // Every waiter parks before the pool starts.
  ASSERT_TRUE(test::runUntil(io, [&] { return parked.load() == kWaiters; }));
  ASSERT_EQ(woken.load(), 0);

  std::thread closer([&] { signal.close(); });
  EXPECT_TRUE(test::runUntilIdle(io, 2));
  closer.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(OneShotSignal, CloseRacingWithWaitsOnAPoolWakesEveryone) {
  // The close lands before, during or after the waiters park; each round
  // must end with every waiter woken and no wait left parked.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    OneShotSignal signal;
    std::atomic<int> woken{0};
    constexpr int kWaiters = 4;
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(asio::make_strand(io), [&]() -> awaitable<void> {
        co_await signal.wait();
        ++woken;
      }, asio::detached);
    }
    asio::post(asio::make_strand(io), [&] { signal.close(); });
    ASSERT_TRUE(test::runUntilIdle(io, 2));
    ASSERT_EQ(woken.load(), kWaiters);
  }
}

TEST(OneShotSignal, CancelledWaitCompletesOnceWithOperationAborted) {
  asio::io_context io;
  OneShotSignal signal;
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  signal.asyncWait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec) { results.push_back(ec); })));
  io.poll();
  EXPECT_TRUE(results.empty());

  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test::runUntilIdle(io));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);

  // The cancelled wait is gone: a later close does not call it again.
  signal.close();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(results.size(), 1u);
}

TEST(OneShotSignal, WaitRacedAgainstATimerIsCancelledCleanly) {
  asio::io_context io;
  OneShotSignal signal;
  auto token = std::make_shared<int>(0);
  test::runFor(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto winner = co_await (waitHolding(signal, token) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  }());
  // The losing wait left the list: nothing keeps the io context busy, and
  // its coroutine frame is destroyed.
  EXPECT_TRUE(test::runUntilIdle(io, 1, 5s));
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(signal.isClosed());

  // The other way round: the signal wins and the timer is cancelled.
  test::runFor(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    asio::post(co_await asio::this_coro::executor, [&] { signal.close(); });
    auto winner = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 0u);
  }());
  EXPECT_TRUE(test::runUntilIdle(io, 1, 5s));
}

TEST(OneShotSignal, WaitsRacedAgainstTimersOnAPool) {
  // Many strands race waits against short timers while the signal closes
  // part-way through; every race ends and no wait stays parked.
  asio::io_context io;
  OneShotSignal signal;
  constexpr int kTasks = 16;
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  std::atomic<int> closedWins{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(asio::make_strand(io), [&, t]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        if (t == 0 && r == kRounds / 2) signal.close();
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto winner = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 0) ++closedWins;
      }
      ++finished;
    }, asio::detached);
  }
  EXPECT_TRUE(test::runUntilIdle(io, 2));
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_GT(closedWins.load(), 0);
}

}  // namespace
}  // namespace vexa
