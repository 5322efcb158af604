/*
 * Keeps accepting through errors that may pass by themselves: each such failure is followed by a
 * pause and another try, so the caller receives only a socket or an error outside that set. The
 * backoff belongs to the caller, which lets its state carry over from one call to the next.
 */
#include "app/accept_retry.hpp"

#include <algorithm>

namespace vexa::app {

bool isPassingAcceptError(error_code ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted;
}

AcceptBackoff::Step AcceptBackoff::failed(Clock::time_point now) {
  const bool starts = !lastFailure_ || now - *lastFailure_ >= kBurstGap;
  lastFailure_ = now;
  const auto wait = next_;
  // The step keeps the wait from before the doubling: with next_ at 10 ms this failure waits 10
  // and the following one 20, capped at kLongestWait.
  next_ = std::min(wait * 2, kLongestWait);
  return {wait, starts};
}

awaitable<std::tuple<error_code, asio::ip::tcp::socket>> acceptPastShortages(
    asio::ip::tcp::acceptor& listener, asio::any_io_executor socketExecutor,
    AcceptBackoff& backoff, std::function<void(error_code)> reportBurst) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(socketExecutor, useTuple);
    if (!ec) {
      backoff.succeeded();
      co_return std::tuple{ec, std::move(socket)};
    }
    if (!isPassingAcceptError(ec)) co_return std::tuple{ec, std::move(socket)};
    const auto step = backoff.failed();
    if (step.startsBurst && reportBurst) reportBurst(ec);
    asio::steady_timer pause(co_await asio::this_coro::executor, step.wait);
    co_await pause.async_wait(useTuple);
  }
}

}  // namespace vexa::app
