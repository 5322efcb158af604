// The SOCKS5 reply record (RFC 1928 section 6) in the three forms the server
// sends: always 10 bytes, address type IPv4, written with one write whose
// result is not examined (a client that is gone gets nothing, silently).
#pragma once

#include "common/asio.hpp"

#include <array>
#include <cstdint>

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
