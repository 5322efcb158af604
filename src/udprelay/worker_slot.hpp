// The relay's hold on one worker: a slot of the worker bound and one count
// of the task counter that Stop waits on, taken together before the worker
// is started and given back together when the worker's frame goes, on every
// way out (a fault, or a frame destroyed before it ever ran, included).
#pragma once

#include "common/asio.hpp"
#include "common/one_shot_signal.hpp"
#include "common/task_counter.hpp"
#include "common/timed_semaphore.hpp"

#include <optional>
#include <utility>

namespace vexa::udprelay {

// Waits until `semaphore` hands the caller a slot or `cancelled` is closed.
// True only when the caller now holds a slot and `cancelled` is still open.
// A slot handed over at the very moment of the cancellation (the wake-up of
// the semaphore already on its way when the wait is cancelled) is given
// back, never kept by nobody.
inline awaitable<bool> acquireWorkerSlot(TimedSemaphore& semaphore, const OneShotSignal& cancelled) {
  if (cancelled.isClosed()) co_return false;
  if (!semaphore.tryAcquire()) {
    // Both waits complete on this task's executor; the group waits for both,
    // so the semaphore's outcome is always known here.
    const auto executor = co_await asio::this_coro::executor;
    auto [order, acquireError, cancelError] =
        co_await asio::experimental::make_parallel_group(
            semaphore.asyncAcquire(asio::bind_executor(executor, asio::deferred)),
            cancelled.asyncWait(asio::bind_executor(executor, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)cancelError;
    if (acquireError) co_return false;  // cancelled before any slot was ours
  }
  if (cancelled.isClosed()) {
    semaphore.release();
    co_return false;
  }
  co_return true;
}

class WorkerTicket {
 public:
  // Takes over a slot the caller already holds (none without a bound) and
  // adds one to `counter`. Both are shared handles: the ticket may outlive
  // the relay that issued it.
  WorkerTicket(std::optional<TimedSemaphore> semaphore, TaskCounter counter)
      : semaphore_(std::move(semaphore)), counter_(std::move(counter)) {
    counter_->add();
  }
  WorkerTicket(WorkerTicket&& other) noexcept
      : semaphore_(std::exchange(other.semaphore_, std::nullopt)),
        counter_(std::exchange(other.counter_, std::nullopt)) {}
  WorkerTicket& operator=(WorkerTicket&&) = delete;
  WorkerTicket(const WorkerTicket&) = delete;
  WorkerTicket& operator=(const WorkerTicket&) = delete;

  // The slot first, so that the relay can read on before Stop sees the
  // count at zero.
  ~WorkerTicket() {
    if (semaphore_) semaphore_->release();
    if (counter_) counter_->done();
  }

 private:
  std::optional<TimedSemaphore> semaphore_;
  std::optional<TaskCounter> counter_;
};

}  // namespace vexa::udprelay
