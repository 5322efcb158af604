#include "platform/datagram_batch.hpp"

#include <winsock2.h>

#include <algorithm>
#include <climits>

namespace vexa::platform {

// Winsock has no batch calls: one datagram per call. Asio leaves its sockets
// in blocking mode here, so the queue is asked first; a receive then returns
// at once.
error_code receiveDatagrams(DatagramSocketHandle socket, std::span<DatagramSlot> slots,
                            std::size_t& received) {
  received = 0;
  for (auto& slot : slots) {
    u_long queued = 0;
    if (::ioctlsocket(socket, FIONREAD, &queued) == SOCKET_ERROR) {
      if (received > 0) return {};
      return error_code(WSAGetLastError(), boost::system::system_category());
    }
    if (queued == 0) break;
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
