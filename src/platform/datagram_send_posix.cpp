/*
 * Sends one datagram by a system call on the raw handle, as a bounded wait or a single non-waiting
 * try. Both repeat a call cut short by EINTR and hand other errors back as system codes.
 */
#include "platform/datagram_send.hpp"

#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace vexa::platform {

error_code sendDatagram(DatagramSocketHandle fd, const void* data, std::size_t size,
                        const SocketAddress* to, std::size_t toSize) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> giveUpAt;
  for (;;) {
    const ssize_t n =
        to ? ::sendto(fd, data, size, MSG_NOSIGNAL, to, static_cast<socklen_t>(toSize))
           : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto now = Clock::now();
      // Set only at the first full buffer, so later rounds share one deadline: if poll wakes after
      // 300 ms and the buffer is full again, 700 ms remain.
      if (!giveUpAt) giveUpAt = now + kFullSendBufferWait;
      if (now >= *giveUpAt) return asio::error::timed_out;
      // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - now);
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(left.count()));
      continue;
    }
    return error_code(errno, boost::system::system_category());
  }
}

error_code trySendDatagram(DatagramSocketHandle fd, const void* data, std::size_t size,
                           const SocketAddress* to, std::size_t toSize) {
  // MSG_DONTWAIT makes this one call non-blocking, whatever mode the socket is in.
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  for (;;) {
    const ssize_t n = to ? ::sendto(fd, data, size, kFlags, to, static_cast<socklen_t>(toSize))
                         : ::send(fd, data, size, kFlags);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return error_code(errno, boost::system::system_category());
  }
}

}  // namespace vexa::platform
