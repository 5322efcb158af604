#include "common/task_counter.hpp"

#include "common/one_shot_signal.hpp"
#include "io_threads.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

namespace vexa {
namespace {

TEST(TaskCounter, WaitIsImmediateAtZero) {
  asio::io_context io;
  TaskCounter counter;
  bool done = false;
  test::runFor(io, [&]() -> awaitable<void> {
    auto [ec] = co_await counter.asyncWait(useTuple);
    EXPECT_FALSE(ec);
    done = true;
  }());
  EXPECT_TRUE(done);
}

TEST(TaskCounter, WaitCompletesOnlyWhenTheCountIsBackAtZero) {
  asio::io_context io;
  TaskCounter counter;
  counter.add();
  counter.add();
  std::vector<int64_t> countWhenWoken;
  for (int i = 0; i < 2; ++i) {
    counter.asyncWait(asio::bind_executor(io, [&](error_code ec) {
      EXPECT_FALSE(ec);
      countWhenWoken.push_back(counter.count());
    }));
  }
  io.poll();
  EXPECT_TRUE(countWhenWoken.empty());

  counter.done();
  io.poll();
  EXPECT_TRUE(countWhenWoken.empty()) << "woken with one task still counted";
  EXPECT_EQ(counter.count(), 1);

  counter.done();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(countWhenWoken, (std::vector<int64_t>{0, 0}));

  // The counter can be used again after reaching zero.
  counter.add();
  bool again = false;
  counter.asyncWait(asio::bind_executor(io, [&](error_code ec) {
    EXPECT_FALSE(ec);
    again = true;
  }));
  io.restart();
  io.poll();
  EXPECT_FALSE(again);
  counter.done();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_TRUE(again);
}

TEST(TaskCounter, GuardHoldsOneCountForItsLifetime) {
  TaskCounter counter;
  {
    TaskCounter::Guard outer(counter);
    EXPECT_EQ(counter.count(), 1);
    {
      TaskCounter::Guard inner(counter);
      EXPECT_EQ(counter.count(), 2);
    }
    EXPECT_EQ(counter.count(), 1);
  }
  EXPECT_EQ(counter.count(), 0);
}

TEST(TaskCounter, WaitsForTasksHoldingGuardsOnAPool) {
  asio::io_context io;
  TaskCounter counter;
  OneShotSignal release;
  constexpr int kTasks = 8;
  std::atomic<int> ended{0};
  std::optional<int> endedWhenWoken;
  for (int i = 0; i < kTasks; ++i) {
    // The guard is taken before the task starts, as a spawner does.
    asio::co_spawn(asio::make_strand(io),
                   [&, guard = std::make_shared<TaskCounter::Guard>(counter)]() mutable
                   -> awaitable<void> {
                     co_await release.wait();
                     ++ended;
                     guard.reset();
                   }, asio::detached);
  }
  EXPECT_EQ(counter.count(), kTasks);
  asio::co_spawn(asio::make_strand(io), [&]() -> awaitable<void> {
    auto [ec] = co_await counter.asyncWait(useTuple);
    EXPECT_FALSE(ec);
    endedWhenWoken = ended.load();
  }, asio::detached);
  asio::post(asio::make_strand(io), [&] { release.close(); });
  EXPECT_TRUE(test::runUntilIdle(io, 2));
  EXPECT_EQ(endedWhenWoken, kTasks);
  EXPECT_EQ(counter.count(), 0);
}

TEST(TaskCounter, CancelledWaitCompletesWithOperationAborted) {
  asio::io_context io;
  TaskCounter counter;
  counter.add();
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  counter.asyncWait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec) { results.push_back(ec); })));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test::runUntilIdle(io));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);
  counter.done();
  EXPECT_TRUE(test::runUntilIdle(io));
  EXPECT_EQ(results.size(), 1u);
}

}  // namespace
}  // namespace vexa
