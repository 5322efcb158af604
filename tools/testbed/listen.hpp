// Opens, binds and starts a listener for the testbed's servers.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

namespace vexa::testbed {

// On failure: "listen on <address>:<port>: <reason>".
inline Result<void> bindAndListen(asio::ip::tcp::acceptor& acceptor,
                                  const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error(fmt::format("listen on {}:{}: {}", endpoint.address().to_string(),
                             endpoint.port(), ec.message()),
                 ec);
  }
  return {};
}

}  // namespace vexa::testbed
