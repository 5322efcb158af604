// Sends one datagram on a socket whose reads run on another strand. The send
// is a plain system call on the socket handle: it touches none of the state
// the asynchronous reads of the socket object keep, so it is safe beside
// them. Callers keep the socket open meanwhile (a shared lock against the
// close). A full send buffer is waited out; there is no time limit.
#pragma once

#include "common/asio.hpp"

#include <cstddef>

namespace vexa::platform {

using DatagramSocketHandle = asio::ip::udp::socket::native_handle_type;
using SocketAddress = asio::detail::socket_addr_type;  // struct sockaddr

// `to` null: the socket's connected peer. Never raises SIGPIPE.
error_code sendDatagram(DatagramSocketHandle socket, const void* data, std::size_t size,
                        const SocketAddress* to = nullptr, std::size_t toSize = 0);

}  // namespace vexa::platform
