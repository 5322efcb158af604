// The client's early bytes: what a client sent right behind its request,
// without waiting for the reply, and the negotiation read along with the
// request. They are the first bytes of the client's stream, so they go to
// the remote after the success reply and before the relay starts, which
// reads on from the client where the negotiation stopped.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "core/logger.hpp"
#include "netutil/network_errors.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::socks5 {

// Writes `early` to `remote` as the relay writes what it read from the
// client: under a write deadline of `idle` from now, a failure logged with
// `writeErrorText` (one "{}" for the error) unless it is a time-out or an
// ordinary end of the connection. True when the relay may start: nothing
// to write, or all of it written.
template <typename Remote>
awaitable<bool> writeEarlyBytes(Remote& remote, std::span<const uint8_t> early,
                                std::chrono::steady_clock::duration idle,
                                std::string_view writeErrorText, const Logger& logger) {
  if (early.empty()) co_return true;
  remote.setWriteDeadline(std::chrono::steady_clock::now() + idle);
  auto [ec, n] =
      co_await asio::async_write(remote, asio::buffer(early.data(), early.size()), useTuple);
  (void)n;
  if (!ec) co_return true;
  const bool timedOut = ec == asio::error::timed_out || ec == std::errc::timed_out;
  if (!timedOut && !netutil::isExpectedNetworkError(ec)) {
    logger.Error(fmt::runtime(writeErrorText), Error::fromCode(ec));
  }
  co_return false;
}

}  // namespace vexa::socks5
