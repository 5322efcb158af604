// The relay's wait for a worker slot against the end of the relay, on one
// io thread driven step by step, so that the hand-over of a slot and the
// cancellation land in a chosen order before the waiting task runs again;
// and the worker's ticket, which gives slot and count back on every way out.
#include "udprelay/worker_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace vexa::udprelay {
namespace {

struct Wait {
  asio::io_context io;
  TimedSemaphore semaphore{1};
  OneShotSignal cancelled;
  std::optional<bool> got;

  // Takes the one slot, then parks the relay's wait behind it.
  void park() {
    ASSERT_TRUE(semaphore.tryAcquire());
    asio::co_spawn(io, acquireWorkerSlot(semaphore, cancelled),
                   [this](std::exception_ptr e, bool g) {
                     ASSERT_FALSE(e);
                     got = g;
                   });
    io.poll();
    ASSERT_FALSE(got.has_value());
  }
};

TEST(WorkerSlot, SlotHandedOverAsTheRelayEndsIsGivenBack) {
  // Both wake-ups are queued before the waiting task runs again: the
  // cancellation can no longer take the waiter off the semaphore's list.
  for (const bool cancelFirst : {true, false}) {
    SCOPED_TRACE(cancelFirst ? "cancellation queued first" : "hand-over queued first");
    Wait w;
    w.park();
    if (cancelFirst) w.cancelled.close();
    w.semaphore.release();  // the worker ends: its slot goes to the waiter
    if (!cancelFirst) w.cancelled.close();
    w.io.run();
    ASSERT_TRUE(w.got.has_value());
    EXPECT_FALSE(*w.got);
    EXPECT_EQ(w.semaphore.available(), 1);
  }
}

TEST(WorkerSlot, WaitEndsWithASlotOrWithTheRelay) {
  {
    SCOPED_TRACE("a slot comes free");
    Wait w;
    w.park();
    w.semaphore.release();
    w.io.run();
    ASSERT_TRUE(w.got.has_value());
    EXPECT_TRUE(*w.got);
    EXPECT_EQ(w.semaphore.available(), 0);  // held by the caller now
  }
  {
    SCOPED_TRACE("the relay ends, no slot comes free");
    Wait w;
    w.park();
    w.cancelled.close();
    w.io.run();
    ASSERT_TRUE(w.got.has_value());
    EXPECT_FALSE(*w.got);
    EXPECT_EQ(w.semaphore.available(), 0);  // still the other holder's
    w.semaphore.release();
    EXPECT_EQ(w.semaphore.available(), 1);
  }
  {
    SCOPED_TRACE("ended before the wait: no slot taken although one is free");
    Wait w;
    w.cancelled.close();
    asio::co_spawn(w.io, acquireWorkerSlot(w.semaphore, w.cancelled),
                   [&](std::exception_ptr, bool g) { w.got = g; });
    w.io.run();
    EXPECT_EQ(w.got, std::optional<bool>(false));
    EXPECT_EQ(w.semaphore.available(), 1);
  }
}

awaitable<void> holdTicket(WorkerTicket ticket, bool fail) {
  (void)ticket;
  if (fail) throw std::runtime_error("worker fault");
  co_return;
}

TEST(WorkerSlot, TicketGivesSlotAndCountBackOnEveryWayOut) {
  // Ran to its end, ended by a fault, and destroyed without ever running.
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    TimedSemaphore semaphore(2);
    TaskCounter counter;
    ASSERT_TRUE(semaphore.tryAcquire());
    {
      asio::io_context io;
      WorkerTicket ticket(semaphore, counter);
      EXPECT_EQ(counter.count(), 1);
      asio::co_spawn(io, holdTicket(std::move(ticket), way == 1),
                     [](std::exception_ptr) {});
      EXPECT_EQ(counter.count(), 1);  // moved into the task, still held
      if (way != 2) io.run();
    }
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(semaphore.available(), 2);
  }
}

}  // namespace
}  // namespace vexa::udprelay
