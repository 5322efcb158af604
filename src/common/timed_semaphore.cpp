#include "common/timed_semaphore.hpp"

namespace vexa {

TimedSemaphore::TimedSemaphore(int64_t slots) : state_(std::make_shared<State>()) {
  state_->free = slots;
}

bool TimedSemaphore::takeFree(State& state) {
  if (state.free <= 0) return false;
  --state.free;
  return true;
}

bool TimedSemaphore::tryAcquire() {
  return state_->waiters->locked([&] { return takeFree(*state_); });
}

awaitable<bool> TimedSemaphore::acquire(std::chrono::steady_clock::duration limit) {
  if (tryAcquire()) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The acquire is bound to this coroutine's executor: a parallel group's
  // handler has none of its own, and the hand-over must run where the timer
  // and the group run (this task's strand), never on another thread.
  auto [order, acquireError, timerError] =
      co_await asio::experimental::make_parallel_group(
          asyncAcquire(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timerError;
  // Whichever finished first: success of the acquire means the slot is ours.
  co_return !acquireError;
}

void TimedSemaphore::release() {
  state_->waiters->wakeOne([&] { ++state_->free; });
}

int64_t TimedSemaphore::available() const {
  return state_->waiters->locked([&] { return state_->free; });
}

}  // namespace vexa
