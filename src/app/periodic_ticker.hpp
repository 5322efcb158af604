// A periodic tick for the background tasks: the first tick one full period
// after the start, then every period; ticks that fell due while the task was
// busy are not made up.
#pragma once

#include "common/asio.hpp"
#include "common/one_shot_signal.hpp"

#include <chrono>

namespace vexa::app {

class PeriodicTicker {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTicker(asio::any_io_executor executor, Clock::duration period)
      : timer_(std::move(executor)), period_(period), next_(Clock::now() + period) {}

  // Waits for the next tick; false when `stop` was closed first.
  awaitable<bool> next(const OneShotSignal& stop) {
    using namespace asio::experimental::awaitable_operators;
    if (stop.isClosed()) co_return false;
    const auto now = Clock::now();
    while (next_ <= now) next_ += period_;  // missed ticks are dropped
    timer_.expires_at(next_);
    auto which = co_await (timer_.async_wait(useTuple) || stop.asyncWait(useTuple));
    next_ += period_;
    co_return which.index() == 0 && !stop.isClosed();
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vexa::app
