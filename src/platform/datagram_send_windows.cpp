#include "platform/datagram_send.hpp"

#include <winsock2.h>

#include <climits>
#include <optional>

namespace vexa::platform {

error_code sendDatagram(DatagramSocketHandle socket, const void* data, std::size_t size,
                        const SocketAddress* to, std::size_t toSize) {
  // A closed socket object's handle: what POSIX reports for it, as Asio does.
  if (socket == INVALID_SOCKET) return asio::error::bad_descriptor;
  // A datagram is far below INT_MAX bytes; a larger one fails as too long.
  if (size > INT_MAX) return asio::error::message_size;
  const auto* bytes = static_cast<const char*>(data);
  const int length = static_cast<int>(size);
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (;;) {
    const int n = to ? ::sendto(socket, bytes, length, 0, to, static_cast<int>(toSize))
                     : ::send(socket, bytes, length, 0);
    if (n != SOCKET_ERROR) return {};
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) {
      // Asio leaves its sockets in blocking mode on Windows, so this is
      // rare; wait until the send buffer has room.
      if (!giveUpAt) giveUpAt = std::chrono::steady_clock::now() + kFullSendBufferWait;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *giveUpAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) return asio::error::timed_out;
      WSAPOLLFD writable{};
      writable.fd = socket;
      writable.events = POLLWRNORM;
      WSAPoll(&writable, 1, static_cast<int>(left.count()));
      continue;
    }
    return error_code(err, boost::system::system_category());
  }
}

error_code trySendDatagram(DatagramSocketHandle socket, const void* data, std::size_t size,
                           const SocketAddress* to, std::size_t toSize) {
  if (socket == INVALID_SOCKET) return asio::error::bad_descriptor;
  if (size > INT_MAX) return asio::error::message_size;
  const auto* bytes = static_cast<const char*>(data);
  const int length = static_cast<int>(size);
  const int n = to ? ::sendto(socket, bytes, length, 0, to, static_cast<int>(toSize))
                   : ::send(socket, bytes, length, 0);
  if (n != SOCKET_ERROR) return {};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return error_code(err, boost::system::system_category());
}

}  // namespace vexa::platform
