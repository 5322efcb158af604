// Task counter: counts running tasks and lets another task wait until the
// count is back at zero. Copies share one counter.
#pragma once

#include "common/asio.hpp"
#include "common/waiter_list.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace vexa {

class TaskCounter {
 public:
  TaskCounter() : state_(std::make_shared<State>()) {}

  void add() {
    state_->waiters->locked([&] { ++state_->count; });
  }

  // Marks one task as ended; the last one wakes every waiter.
  void done() {
    const bool zero = state_->waiters->locked([&] { return --state_->count == 0; });
    if (zero) state_->waiters->wakeAll();
  }

  int64_t count() const {
    return state_->waiters->locked([&] { return state_->count; });
  }

  // Completes once the count is zero (at once if it is zero now).
  template <typename Token>
  auto asyncWait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          state->waiters->park(std::move(handler), [&] { return state->count == 0; });
        },
        token);
  }

  // Holds one count for its lifetime (defined below: it keeps a counter).
  class Guard;

 private:
  struct State {
    int64_t count = 0;  // under the waiter list's lock
    std::shared_ptr<detail::WaiterList> waiters = std::make_shared<detail::WaiterList>();
  };
  std::shared_ptr<State> state_;
};

class TaskCounter::Guard {
 public:
  explicit Guard(TaskCounter counter) : counter_(std::move(counter)) { counter_.add(); }
  ~Guard() { counter_.done(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TaskCounter counter_;
};

}  // namespace vexa
