// Counting semaphore whose acquire gives up after a time limit. Slots are
// handed to waiters in arrival order. Copies share one semaphore.
#pragma once

#include "common/asio.hpp"
#include "common/waiter_list.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace vexa {

class TimedSemaphore {
 public:
  explicit TimedSemaphore(int64_t slots);

  // Takes a slot if one is free now.
  bool tryAcquire();

  // Waits up to `limit` for a slot; true when one was taken. A slot handed
  // over at the very moment the limit passes is kept, never lost.
  awaitable<bool> acquire(std::chrono::steady_clock::duration limit);

  // Gives a slot back, to the oldest waiter if there is one.
  void release();

  int64_t available() const;

  // Completes with success once a slot was taken for the caller, or with
  // operation_aborted when the wait was cancelled (no slot taken then).
  template <typename Token>
  auto asyncAcquire(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          state->waiters->park(std::move(handler), [&] { return takeFree(*state); });
        },
        token);
  }

 private:
  struct State {
    int64_t free;  // under the waiter list's lock
    std::shared_ptr<detail::WaiterList> waiters = std::make_shared<detail::WaiterList>();
  };
  static bool takeFree(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace vexa
