// Dialers that resolve host names through the DNS-over-HTTPS resolver, never
// through the system, and the tuning of TCP sockets for long bulk relays.
//
// An address is "host:port" (an IPv6 host in brackets). An IP literal is
// dialed as given; any other name, "localhost" included, is looked up at the
// resolver and its addresses are tried in answer order, each with the whole
// time limit, until one connects.
//
// Errors: a malformed address gives the splitter's error and a failed
// lookup the lookup's error, both unchanged; a failed attempt reads
// "dial tcp 127.0.0.1:1: connect: Connection refused" (the code of the
// failure kept), a time-out "dial tcp <address>: i/o timeout" with
// asio::error::timed_out; when every address of a lookup failed, "all IPs
// failed: <error of the last attempt>".
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "netutil/doh.hpp"

#include <chrono>
#include <string>

namespace vexa::netutil {

// Opens a TCP connection to `address` on the calling coroutine's executor.
// A zero time limit means none. Cancelling the awaiting coroutine cancels
// the attempt under way.
awaitable<Result<asio::ip::tcp::socket>> dialWithDoH(DohResolver resolver, std::string address,
                                                     std::chrono::milliseconds timeLimit);

// Opens a UDP socket connected to `address`: datagrams go to and come from
// that one remote address. An IP-literal host is rewritten to its canonical
// text before it is dialed. Connecting a UDP socket sends nothing and does
// not wait: an attempt fails only for local reasons (no route, no local
// address of the family), and `timeLimit` has nothing to bound (the lookup
// keeps its own limit); it is taken for symmetry with dialWithDoH.
awaitable<Result<asio::ip::udp::socket>> dialUDPWithDoH(DohResolver resolver, std::string address,
                                                        std::chrono::milliseconds timeLimit);

// Receive and send buffers of 256 KiB, keep-alive on with an idle period of
// 30 s. Failures are ignored: the socket is used as it is.
inline constexpr int kSocketBufferBytes = 262'144;
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
void setSocketBufferOptions(asio::ip::tcp::socket& socket);

// A layered stream (a TLS stream, a deadline stream) is tuned at the TCP
// socket beneath it; any other kind of connection (a UDP socket) is left as
// it is.
template <typename Stream>
void setSocketBufferOptions(Stream& stream) {
  if constexpr (requires { stream.next_layer(); }) setSocketBufferOptions(stream.next_layer());
}

}  // namespace vexa::netutil
