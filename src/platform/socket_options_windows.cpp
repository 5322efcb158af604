#include "platform/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>

// The Windows SDK declares it in mstcpip.h, mingw-w64 in mswsock.h.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace vexa::platform {
namespace {

// WSAIoctl with an input value and no output; true on success.
template <typename Value>
bool socketControl(SOCKET socket, DWORD code, Value value) {
  DWORD returned = 0;
  return WSAIoctl(socket, code, &value, sizeof value, nullptr, 0, &returned, nullptr, nullptr) ==
         0;
}

}  // namespace

void setKeepAliveIdle(asio::ip::tcp::socket& socket, std::chrono::seconds idle) {
  error_code ec;
#if defined(TCP_KEEPIDLE)
  using KeepAliveIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  socket.set_option(KeepAliveIdle(static_cast<int>(idle.count())), ec);
  if (!ec) return;
#endif
  // Systems before Windows 10 1709 take the idle time only together with
  // the probe interval, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  values.keepaliveinterval = 1000;
  socketControl(socket.native_handle(), SIO_KEEPALIVE_VALS, values);
}

void allowListenerAddressReuse(asio::ip::tcp::acceptor& listener, error_code& ec) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  listener.set_option(ExclusiveAddressUse(true), ec);
}

void keepReceivingAfterPortUnreachable(asio::ip::udp::socket& socket) {
  socketControl(socket.native_handle(), SIO_UDP_CONNRESET, BOOL{FALSE});
}

}  // namespace vexa::platform
