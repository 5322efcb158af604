// One-shot signal: a broadcast given once, by closing it. Any number of tasks
// can wait for it or test it without waiting; closing wakes them all, and a
// wait that starts after the close returns at once. Copies share one signal.
#pragma once

#include "common/asio.hpp"
#include "common/waiter_list.hpp"

#include <atomic>
#include <memory>

namespace vexa {

class OneShotSignal {
 public:
  OneShotSignal() : state_(std::make_shared<State>()) {}

  // Closes the signal; closing it again does nothing.
  void close() {
    state_->waiters->locked([&] { state_->closed.store(true); });
    state_->waiters->wakeAll();
  }

  bool isClosed() const { return state_->closed.load(); }

  // Completes with success once the signal is closed, or with
  // operation_aborted when the wait is cancelled.
  template <typename Token>
  auto asyncWait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          state->waiters->park(std::move(handler), [&] { return state->closed.load(); });
        },
        token);
  }

  // Returns once the signal is closed (or the wait was cancelled).
  awaitable<void> wait() const {
    auto [ec] = co_await asyncWait(useTuple);
    (void)ec;
  }

 private:
  struct State {
    std::atomic<bool> closed{false};
    std::shared_ptr<detail::WaiterList> waiters = std::make_shared<detail::WaiterList>();
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexa
