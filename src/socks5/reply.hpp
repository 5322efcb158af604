// The SOCKS5 reply record (RFC 1928 section 6) in the three forms the server
// sends: always 10 bytes, address type IPv4. A failure reply is written with
// one write whose result is not examined (a client that is gone gets nothing,
// silently); a success reply must have gone out before a relay starts.
#pragma once

#include "common/asio.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vexa::socks5 {

using ReplyRecord = std::array<uint8_t, 10>;

// Succeeded, bound address 0.0.0.0 port 0: the relay is about to start.
inline constexpr ReplyRecord kSuccessReply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
// General SOCKS server failure, 0.0.0.0 port 0.
inline constexpr ReplyRecord kFailureReply{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};

// Succeeded, with the UDP relay socket's address and port.
inline ReplyRecord udpAssociateReply(const asio::ip::address_v4& relay, uint16_t port) {
  const auto a = relay.to_bytes();
  return {5, 0, 0, 1, a[0], a[1], a[2], a[3], static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port & 0xff)};
}

// Writes `reply` and ignores the outcome.
template <typename Stream>
awaitable<void> writeReply(Stream& stream, const ReplyRecord& reply) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), useTuple);
  (void)ec;
  (void)n;
}

}  // namespace vexa::socks5

namespace vexa::socks5 {

// Writes a success reply, and then `early` (bytes of the remote's stream that
// arrived before the relay), each under a fresh write limit of `limit`: the
// dial or the proxy exchange before it may have used up the negotiation's
// deadline, and the client that waited that long is still owed its reply.
// False when a write failed: then the relay must not start, or the client
// would take the remote's bytes for its reply.
template <typename Stream>
awaitable<bool> writeSuccessReply(Stream& stream, std::chrono::steady_clock::duration limit,
                                  std::string_view early = {}) {
  stream.setWriteDeadline(std::chrono::steady_clock::now() + limit);
  auto [replyError, n] = co_await asio::async_write(stream, asio::buffer(kSuccessReply), useTuple);
  (void)n;
  if (replyError) co_return false;
  if (early.empty()) co_return true;
  stream.setWriteDeadline(std::chrono::steady_clock::now() + limit);
  auto [earlyError, m] =
      co_await asio::async_write(stream, asio::buffer(early.data(), early.size()), useTuple);
  (void)m;
  co_return !earlyError;
}

}  // namespace vexa::socks5
