// What the shipped program's environment hands the SOCKS5 server: the
// services' routing policy and breaker, the proxy server's tunnel inside the
// browser-like TLS on port 443 alone, and the build's TLS dial settings.
#include "app/program_environment.hpp"

#include "support/no_resolver.hpp"

#include <gtest/gtest.h>

namespace vexa::app {
namespace {

class NoCentral : public central::CentralApi {
 public:
  awaitable<Result<central::TextList>> fetchCities() override { co_return Error("unused"); }
  awaitable<Result<central::ProxyServerInfo>> fetchServerInfo(std::string) override {
    co_return Error("unused");
  }
  awaitable<Result<void>> sendHeartbeat(std::string, const Logger&) override {
    co_return Error("unused");
  }
  awaitable<Result<bool>> verifyCode(std::string) override { co_return Error("unused"); }
  awaitable<Result<central::TextList>> fetchAllowedSites() override { co_return Error("unused"); }
};

TEST(ProgramEnvironment, TunnelsRunInsideTlsOnPort443Only) {
  Config config;
  Logger logger(false, -1);
  ConsoleInput console(-1);
  asio::io_context io;
  NoCentral central;
  // An empty list: every target goes through the proxy.
  central::RoutingPolicy policy([]() -> Result<central::TextList> { return central::TextList{}; });
  netutil::CircuitBreaker breaker;
  test::NoResolver https;
  ProgramEnvironment environment(
      config, logger, console, io,
      {central, policy, breaker, netutil::DohResolver(https, "https://doh.test"), "", ""});

  const socks5::TcpRouting routing = environment.tcpRouting();
  EXPECT_EQ(routing.tlsPorts, std::vector<int64_t>{443});
  EXPECT_EQ(routing.breaker, &breaker);
  EXPECT_TRUE(routing.shouldProxy("any.test:80"));
  // The dials' settings are the build's: its pin, the system trust store,
  // fresh system randomness for every randomized hello.
  EXPECT_EQ(routing.tls.certificatePin, build::kCertPin);
  EXPECT_EQ(routing.tls.verifier, nullptr);
  EXPECT_FALSE(routing.tls.seedSource);
}

}  // namespace
}  // namespace vexa::app
