// A TCP port of a loopback address that stays a test's own from the moment
// it is chosen to the moment it is used: a socket bound to an ephemeral
// port with SO_REUSEADDR, that never listens. While the object lives:
//  - nothing listens on the port unless the test starts a listener there:
//    a connection is refused (the system answers with a reset), every time;
//  - the system hands the port to nobody else (a bind of port 0 and an
//    outgoing connection pass over bound ports), and a bind without
//    SO_REUSEADDR fails;
//  - a listener that sets SO_REUSEADDR, as every listener of the client and
//    of the testbed does, binds and listens on it all the same, and gets
//    the connections.
// So a test hands port() to the component it starts, or uses it as a port
// where nobody listens, and keeps the object until the end of the test.
// (Linux's rules for SO_REUSEADDR; the tests run on Linux.)
#pragma once

#include "common/asio.hpp"

#include <cstdint>

namespace vexa::test {

class HeldPort {
 public:
  explicit HeldPort(const asio::ip::address& address = asio::ip::address_v4::loopback())
      : socket_(io_) {
    const asio::ip::tcp::endpoint at(address, 0);
    socket_.open(at.protocol());
    socket_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    socket_.bind(at);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  // An acceptor only for its bind: it never listens.
  asio::ip::tcp::acceptor socket_;
};

}  // namespace vexa::test
