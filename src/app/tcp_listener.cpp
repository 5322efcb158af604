/*
 * Turns a configured address and port into a listening socket, stopping at the first step that
 * fails and naming that step in the error.
 */
#include "app/tcp_listener.hpp"

#include "platform/socket_options.hpp"

namespace vexa::app {
namespace {

using asio::ip::tcp;

Error listenError(const std::string& address, std::string_view step, error_code ec) {
  return Error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()), ec);
}

}  // namespace

Result<std::shared_ptr<tcp::acceptor>> openListener(asio::io_context& io,
                                                    const std::string& bindAddr, int64_t port) {
  const std::string address = fmt::format("{}:{}", bindAddr, port);
  error_code ec;
  // Accepts only a literal IP address; a host name such as "localhost" fails here because nothing
  // is resolved.
  const auto ip = asio::ip::make_address(bindAddr, ec);
  if (ec) return listenError(address, "parse address", ec);
  // Checked before the cast to 16 bits, which would turn 65536 into 0, and binding port 0 lets the
  // system pick a port.
  if (port < 0 || port > 65535) {
    return listenError(address, "parse port", asio::error::invalid_argument);
  }
  const tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  auto listener = std::make_shared<tcp::acceptor>(io);
  if (listener->open(endpoint.protocol(), ec); ec) return listenError(address, "socket", ec);
  // Has to come before bind, which is when the option takes effect.
  if (platform::allowListenerAddressReuse(*listener, ec); ec) {
    return listenError(address, "setsockopt", ec);
  }
  if (listener->bind(endpoint, ec); ec) return listenError(address, "bind", ec);
  if (listener->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return listenError(address, "listen", ec);
  }
  return listener;
}

}  // namespace vexa::app
