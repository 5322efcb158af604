// Accepting connections through a passing shortage. A listener whose accept
// fails because the process or the system ran out of descriptors, buffers or
// memory, or because a client gave up before its connection was taken, is
// still a good listener: the shortage passes when connections end. The
// accept loops of the SOCKS5 server and of the control endpoint therefore
// wait and accept again instead of ending, logging each burst of such
// failures once; every other failure (the listener closed among them) still
// ends them.
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <tuple>

namespace vexa::netutil {

// EMFILE, ENFILE, ENOBUFS, ENOMEM and ECONNABORTED (and what Windows reports
// for the same conditions).
bool isPassingAcceptError(error_code ec);

// The waits after failed accepts, and which failures to report. The first
// wait is kFirstWait, each next one twice the one before, at most
// kLongestWait; a successful accept starts the waits afresh. A burst is a
// run of failures less than kBurstGap apart, connections accepted in
// between or not (while descriptors come free one by one, each accept is
// followed by a failure again): only its first failure is reported.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{5};
  static constexpr std::chrono::milliseconds kLongestWait{1000};
  static constexpr std::chrono::milliseconds kBurstGap{2 * kLongestWait};

  struct Step {
    std::chrono::milliseconds wait;  // before the next attempt
    bool startsBurst;                // the failure to report
  };

  // After a failed accept at `now`.
  Step failed(Clock::time_point now = Clock::now());
  // After a successful accept.
  void succeeded() { next_ = kFirstWait; }

 private:
  std::chrono::milliseconds next_ = kFirstWait;
  std::optional<Clock::time_point> lastFailure_;
};

// Accepts the next connection on `listener` (an asio::ip::tcp::acceptor,
// or a stand-in with its async_accept), its socket on `socketExecutor`. A
// passing failure is waited out (as `backoff` says) and the accept tried
// again; `reportBurst` is called with the failure that starts a burst.
// Completes with the accepted socket, or with the first failure that does
// not pass. The listener may be closed meanwhile, from the executor the
// caller runs on: the wait under way ends as planned, and the next accept
// fails for good.
template <typename Acceptor>
awaitable<std::tuple<error_code, asio::ip::tcp::socket>> acceptPastShortages(
    Acceptor& listener, asio::any_io_executor socketExecutor, AcceptBackoff& backoff,
    std::function<void(error_code)> reportBurst) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(socketExecutor, useTuple);
    if (!ec) {
      backoff.succeeded();
      co_return std::tuple{ec, asio::ip::tcp::socket(std::move(socket))};
    }
    if (!isPassingAcceptError(ec)) {
      co_return std::tuple{ec, asio::ip::tcp::socket(std::move(socket))};
    }
    const auto step = backoff.failed();
    if (step.startsBurst && reportBurst) reportBurst(ec);
    asio::steady_timer pause(co_await asio::this_coro::executor, step.wait);
    co_await pause.async_wait(useTuple);
  }
}

}  // namespace vexa::netutil
