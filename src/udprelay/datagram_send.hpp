// Sends one datagram on a socket whose reads run on another strand. The send
// is a plain system call on the descriptor: it touches none of the state the
// asynchronous reads of the socket object keep, so it is safe beside them.
// Callers keep the descriptor open meanwhile (a shared lock against the
// close). A full send buffer is waited out; there is no time limit.
#pragma once

#include "common/asio.hpp"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>

namespace vexa::udprelay {

// `to` null: the socket's connected peer.
inline error_code sendDatagram(int fd, const void* data, std::size_t size,
                               const sockaddr* to = nullptr, socklen_t toSize = 0) {
  for (;;) {
    const ssize_t n = to ? ::sendto(fd, data, size, MSG_NOSIGNAL, to, toSize)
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

}  // namespace vexa::udprelay
