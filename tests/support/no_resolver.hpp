// Routing for SOCKS5 servers in tests and benchmarks that never reach a
// target: every target goes direct, and no name resolves.
#pragma once

#include "netutil/circuit_breaker.hpp"
#include "netutil/https_client.hpp"
#include "socks5/socks5_server.hpp"

namespace vexa::test {

class NoResolver : public netutil::HttpsClient {
 public:
  awaitable<Result<netutil::HttpResponse>> send(netutil::HttpRequest) override {
    co_return Error("no resolver here");
  }
};

// Holds what the routing refers to; keep it alive as long as the server.
struct DirectOnlyRouting {
  NoResolver https;
  netutil::CircuitBreaker breaker;

  socks5::TcpRouting routing() {
    return {[](std::string_view) { return false; }, &breaker,
            netutil::DohResolver(https, "https://127.0.0.1:1")};
  }
};

}  // namespace vexa::test
