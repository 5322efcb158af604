#include "platform/datagram_batch.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace vexa::platform {

namespace {

constexpr std::size_t kMaxBatch = 64;

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

error_code receiveDatagrams(DatagramSocketHandle fd, std::span<DatagramSlot> slots,
                            std::size_t& received) {
  received = 0;
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> headers{};
  std::array<iovec, kMaxBatch> pieces{};
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    auto& h = headers[i].msg_hdr;
    h.msg_name = slots[i].address.data();
    h.msg_namelen = static_cast<socklen_t>(slots[i].address.capacity());
    h.msg_iov = &pieces[i];
    h.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return lastError();
  }
  for (int i = 0; i < n; ++i) {
    slots[i].size = std::min<std::size_t>(headers[i].msg_len, slots[i].buffer.size());
    slots[i].address.resize(headers[i].msg_hdr.msg_namelen);
  }
  received = static_cast<std::size_t>(n);
  return {};
}

error_code sendDatagrams(DatagramSocketHandle fd, std::span<const DatagramSlot> slots,
                         bool connected, std::size_t& sent) {
  sent = 0;
  while (sent < slots.size()) {
    const std::size_t count = std::min(slots.size() - sent, kMaxBatch);
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> pieces{};
    for (std::size_t i = 0; i < count; ++i) {
      const auto& slot = slots[sent + i];
      pieces[i] = {slot.buffer.data(), slot.size};
      auto& h = headers[i].msg_hdr;
      if (!connected) {
        h.msg_name = const_cast<sockaddr*>(slot.address.data());
        h.msg_namelen = static_cast<socklen_t>(slot.address.size());
      }
      h.msg_iov = &pieces[i];
      h.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
    // A full send buffer: the next datagram alone, with sendDatagram's wait.
    const auto& slot = slots[sent];
    if (auto ec = sendDatagram(fd, slot.buffer.data(), slot.size,
                               connected ? nullptr : slot.address.data(),
                               connected ? 0 : slot.address.size())) {
      return ec;
    }
    ++sent;
  }
  return {};
}

}  // namespace vexa::platform
