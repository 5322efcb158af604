// A connected pair of loopback TCP sockets, where a test would take a local
// socket pair (socketpair(2)), which Windows does not have for streams. Both
// ends block; either may go to a thread of its own (an OpenSSL server takes
// its end's system handle with SSL_set_fd).
#pragma once

#include "common/asio.hpp"

namespace vexa::test {

class LoopbackPair {
 public:
  LoopbackPair() {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    first_.connect(acceptor.local_endpoint());
    acceptor.accept(second_);
    // Small records go out at once, as on a local socket pair.
    first_.set_option(asio::ip::tcp::no_delay(true));
    second_.set_option(asio::ip::tcp::no_delay(true));
  }

  asio::ip::tcp::socket& first() { return first_; }
  asio::ip::tcp::socket& second() { return second_; }

  // The handle of an end as OpenSSL's socket BIO takes it.
  static int handleOf(asio::ip::tcp::socket& end) { return static_cast<int>(end.native_handle()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket first_{io_};
  asio::ip::tcp::socket second_{io_};
};

}  // namespace vexa::test
