// Sends one datagram on a socket whose reads run on another strand. The send
// is a plain system call on the socket handle: it touches none of the state
// the asynchronous reads of the socket object keep, so it is safe beside
// them. Callers keep the socket open meanwhile (a shared lock against the
// close).
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <cstddef>

namespace vexa::platform {

using DatagramSocketHandle = asio::ip::udp::socket::native_handle_type;
using SocketAddress = asio::detail::socket_addr_type;  // struct sockaddr

// How long a send waits for room in a full send buffer before the datagram
// is given up (asio::error::timed_out). On loopback a peer that stops
// reading keeps the buffer full for as long as it likes; the wait runs on an
// io thread and must not hold it, nor the end of the relay, for longer.
inline constexpr std::chrono::milliseconds kFullSendBufferWait{1000};

// `to` null: the socket's connected peer. Never raises SIGPIPE.
error_code sendDatagram(DatagramSocketHandle socket, const void* data, std::size_t size,
                        const SocketAddress* to = nullptr, std::size_t toSize = 0);

// One attempt that never waits: asio::error::would_block when the send
// buffer is full (POSIX; on Windows, where asio leaves sockets blocking, a
// datagram send does not wait for the peer, so this is one plain send).
// `to` null: the socket's connected peer.
error_code trySendDatagram(DatagramSocketHandle socket, const void* data, std::size_t size,
                           const SocketAddress* to = nullptr, std::size_t toSize = 0);

}  // namespace vexa::platform
