#include "platform/datagram_send.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace vexa::platform {

error_code sendDatagram(DatagramSocketHandle fd, const void* data, std::size_t size,
                        const SocketAddress* to, std::size_t toSize) {
  for (;;) {
    const ssize_t n =
        to ? ::sendto(fd, data, size, MSG_NOSIGNAL, to, static_cast<socklen_t>(toSize))
           : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    return error_code(errno, boost::system::system_category());
  }
}

}  // namespace vexa::platform
