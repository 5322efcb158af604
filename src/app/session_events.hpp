// What the driver waits for while a session serves: an error from the UDP
// relay task or an interrupt/terminate signal. Each has room for one; a
// second of the same kind is dropped. Fed from io threads, waited on by the
// driver's thread.
#pragma once

#include "common/error.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

namespace vexa::app {

class SessionEvents {
 public:
  struct Signal {
    int number;
  };
  using Event = std::variant<Error, Signal>;

  void putRelayError(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (relayError_) return;
      relayError_ = std::move(error);
    }
    ready_.notify_all();
  }

  void putSignal(int number) {
    {
      std::lock_guard lock(mutex_);
      if (signal_) return;
      signal_ = Signal{number};
    }
    ready_.notify_all();
  }

  // Blocks until a relay error or a signal is there and takes it; a relay
  // error is taken first when both are.
  Event wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return relayError_ || signal_; });
    if (relayError_) {
      Event e = std::move(*relayError_);
      relayError_.reset();
      return e;
    }
    Event e = *signal_;
    signal_.reset();
    return e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Error> relayError_;
  std::optional<Signal> signal_;
};

}  // namespace vexa::app
