// A time limit for an operation that must not be cancelled itself: Beast
// ends a WebSocket for good when one of its operations is cancelled, so a
// late handshake or ping is ended by closing the connection beneath it
// instead, which fails the pending operation.
//
//   {
//     Watchdog watchdog(strand, deadline, [&ws] { closeConnection(ws); });
//     auto [ec] = co_await ws.async_ping(...);
//     if (watchdog.fired()) ...   // the limit ended it
//   }                             // disarmed: it never fires after this
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace vexa::udprelay {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `expire` at `at`, on `strand`, unless the watchdog is destroyed
  // first. `strand` must be the strand on which the watchdog is made and
  // destroyed (the watched operation's own), so that the timer's handler
  // never runs beside the destructor. `expire` may refer to objects that
  // outlive the watchdog but not the handler: it is never called once the
  // watchdog is gone.
  Watchdog(asio::any_io_executor strand, Clock::time_point at, std::function<void()> expire)
      : state_(std::make_shared<State>()), timer_(std::move(strand)) {
    timer_.expires_at(at);
    // The handler holds the state, not the watchdog: a timer that ran out
    // just before the destructor cancelled it has its handler queued
    // already, and that handler then runs after the watchdog, its
    // connection and perhaps the whole session are gone. It finds the
    // watchdog disarmed and does nothing: it neither touches what `expire`
    // refers to nor closes a connection whose operation ended in time.
    timer_.async_wait([state = state_, expire = std::move(expire)](error_code ec) {
      if (ec || !state->armed) return;
      state->armed = false;
      state->fired = true;
      expire();
    });
  }
  ~Watchdog() {
    state_->armed = false;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True once `expire` ran.
  bool fired() const { return state_->fired; }

 private:
  // Touched only on the strand.
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace vexa::udprelay
