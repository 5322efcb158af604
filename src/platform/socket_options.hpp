// Socket options whose names or meanings differ between the platforms.
#pragma once

#include "common/asio.hpp"

#include <chrono>

namespace vexa::platform {

// Keep-alive probes start after `idle` without traffic (keep-alive itself is
// switched on by the caller). POSIX: TCP_KEEPIDLE where the system has it
// (Linux), the system's default elsewhere. Windows: TCP_KEEPIDLE (Windows 10
// 1709 and later), else SIO_KEEPALIVE_VALS with the system's 1 s probe
// interval. A failure is ignored: the system's idle time stays.
void setKeepAliveIdle(asio::ip::tcp::socket& socket, std::chrono::seconds idle);

// Lets a listener bind its port again at once after a previous run, without
// letting another program bind the same port beside it. POSIX: SO_REUSEADDR.
// Windows: SO_EXCLUSIVEADDRUSE (there, SO_REUSEADDR would let another
// socket take over the port); a port in TIME_WAIT can be bound anyway.
void allowListenerAddressReuse(asio::ip::tcp::acceptor& listener, error_code& ec);

// An unconnected UDP socket keeps receiving after one of its datagrams met a
// closed port. POSIX: always so. Windows: turns off the reporting of the
// ICMP "port unreachable" as a connection reset on the next receive
// (SIO_UDP_CONNRESET), which would otherwise fail the socket's reads. A
// failure is ignored.
void keepReceivingAfterPortUnreachable(asio::ip::udp::socket& socket);

}  // namespace vexa::platform
