/*
 * Sets the socket options through Asio; where POSIX needs no action, the functions do nothing.
 */
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace vexa::platform {

void setKeepAliveIdle(asio::ip::tcp::socket& socket, std::chrono::seconds idle) {
#if defined(TCP_KEEPIDLE)
  using KeepAliveIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  // Passing an error_code keeps set_option from throwing, so a refused idle time does not fail the
  // connection.
  error_code ignored;
  socket.set_option(KeepAliveIdle(static_cast<int>(idle.count())), ignored);
#else
  (void)socket;
  (void)idle;
#endif
}

void allowListenerAddressReuse(asio::ip::tcp::acceptor& listener, error_code& ec) {
  listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void keepReceivingAfterPortUnreachable(asio::ip::udp::socket&) {}

}  // namespace vexa::platform
