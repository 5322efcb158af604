#include "platform/datagram_batch.hpp"

#include <winsock2.h>

#include <algorithm>
#include <climits>

namespace vexa::platform {

namespace {

// Whether a datagram waits on `socket`: an empty one too (the queue's byte
// count, which FIONREAD gives, is 0 for it, so it cannot tell), or an error
// that the next receive reports.
bool datagramQueued(SOCKET socket) {
  WSAPOLLFD readable{};
  readable.fd = socket;
  readable.events = POLLRDNORM;
  return WSAPoll(&readable, 1, 0) > 0 && readable.revents != 0;
}

}  // namespace

// Winsock has no batch calls: one datagram per call. Asio leaves its sockets
// in blocking mode here, so the queue is asked first; a receive then returns
// at once.
error_code receiveDatagrams(DatagramSocketHandle socket, std::span<DatagramSlot> slots,
                            std::size_t& received) {
  received = 0;
  if (socket == INVALID_SOCKET) return asio::error::bad_descriptor;
  for (auto& slot : slots) {
    if (!datagramQueued(socket)) break;
    int addressSize = static_cast<int>(slot.address.capacity());
    const int length = static_cast<int>(std::min<std::size_t>(slot.buffer.size(), INT_MAX));
    const int n = ::recvfrom(socket, reinterpret_cast<char*>(slot.buffer.data()), length, 0,
                             slot.address.data(), &addressSize);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err == WSAEMSGSIZE) {
        // Cut to the buffer, as on POSIX.
        slot.size = slot.buffer.size();
      } else {
        if (received > 0) return {};
        if (err == WSAEWOULDBLOCK) return asio::error::would_block;
        return error_code(err, boost::system::system_category());
      }
    } else {
      slot.size = static_cast<std::size_t>(n);
    }
    slot.address.resize(static_cast<std::size_t>(addressSize));
    ++received;
  }
  return received > 0 ? error_code() : error_code(asio::error::would_block);
}

error_code sendDatagrams(DatagramSocketHandle socket, std::span<const DatagramSlot> slots,
                         bool connected, std::size_t& sent) {
  sent = 0;
  if (socket == INVALID_SOCKET) return asio::error::bad_descriptor;
  for (const auto& slot : slots) {
    if (auto ec = sendDatagram(socket, slot.buffer.data(), slot.size,
                               connected ? nullptr : slot.address.data(),
                               connected ? 0 : slot.address.size())) {
      return ec;
    }
    ++sent;
  }
  return {};
}

}  // namespace vexa::platform
