// The proxied tunnel inside the client's own TLS: the testbed's proxy server,
// which sniffs the TLS handshake on its one port (an ephemeral one, given to
// the client as its TLS port), the browser profile or the randomized one,
// then the CONNECT exchange and the relay inside it.
#include "testbed_tunnel_fixture.hpp"

#include "tls/hello/randomized_profile.hpp"

#include <array>
#include <thread>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

class TlsProxiedTunnel : public TestbedTunnel {
 protected:
  // The client with the proxy server at 127.0.0.1 (the certificate names
  // the address) inside TLS, with the browser profile or the randomized one.
  void startTlsClient(bool randomize, netutil::SeedSource seeds = {}) {
    reachProxyThroughTls(std::move(seeds));
    config_.Advanced.RandomizeTLS = randomize;
    startClient(true);
  }
};

TEST_F(TlsProxiedTunnel, CarriesEveryByteInsideTheClientsTls) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  startTlsClient(false);

  Client client(port_);
  client.send(socksConnect(target->port()));
  ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
  for (const std::size_t size : {1u, 16384u, 16385u, 100000u}) {
    SCOPED_TRACE(size);
    const std::string bytes = varied(size, static_cast<unsigned>(size));
    client.send(bytes);
    EXPECT_TRUE(client.read(size, 5s).bytes == bytes);
  }
  // A large upload and this side's end: the echo comes back whole, and the
  // end (close_notify, then the socket's end) reaches the target.
  const std::string large = varied(1 << 20, 5);
  std::thread writer([&] {
    client.send(large);
    client.shutdownSend();
  });
  const auto echoed = client.readToClose(20s);
  writer.join();
  EXPECT_TRUE(echoed.closed);
  EXPECT_TRUE(echoed.bytes == large);
  ASSERT_TRUE(target->waitForFinished(1, 5000ms));
  EXPECT_TRUE(target->sessions().at(0).sawEnd);
  EXPECT_TRUE(tunnelsBack());

  const auto requests = proxyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transport, "tls");
  EXPECT_EQ(testbed_->proxyCounters().handshakes, 1u);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
  EXPECT_EQ(breaker_.proxyFailures(), 0);
}

// The target ends its output; the proxy passes that end on inside its TLS
// with close_notify, without it (the TCP end alone, between two records),
// or in the middle of a record. The first two are the proxy's side ending:
// the client gets every byte and then the end, with no error line, and its
// own direction still carries bytes to the target. A record cut short is a
// fault: an error line, and the tunnel ends in both directions.
TEST_F(TlsProxiedTunnel, ProxyEndingItsSideWithOrWithoutCloseNotify) {
  const struct {
    const char* switches;
    bool halfClose;  // the client's direction stays open
  } cases[] = {
      {"tls-end=close-notify", true},
      {"tls-end=bare", true},
      {"tls-end=torn", false},
  };
  constexpr std::size_t kSourceBytes = 100'000;
  auto target = startTarget({testbed::EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  startTlsClient(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    misbehave(c.switches);
    const std::size_t sessionsBefore = target->sessions().size();
    log_.take();

    Client client(port_);
    client.send(socksConnect(target->port()));
    const auto received = client.readToClose(10s);
    const std::string want = kSelection + kSuccess + testbed::EchoTarget::pattern(kSourceBytes);
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(received.bytes == want) << received.bytes.size() << " of " << want.size();

    // After a cut the client's connection is gone: nothing to send into.
    if (c.halfClose) client.send("late");
    client.shutdownSend();
    ASSERT_TRUE(target->waitForFinished(sessionsBefore + 1, 5000ms));
    const auto session = target->sessions().back();
    EXPECT_TRUE(session.sawEnd);
    EXPECT_EQ(session.received, c.halfClose ? "late" : "");
    EXPECT_TRUE(tunnelsBack());
    const auto errors = errorLines();
    if (c.halfClose) {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    } else {
      EXPECT_EQ(errors,
                std::vector<std::string>{"[ERROR] Read from proxy error: unexpected end of stream"});
    }
  }
}

// The randomized ClientHello carries the tunnel too. The dials' seeds come
// from a fixed master, chosen so that the first dial's draw offers TLS 1.3
// and the second does not (and offers an ECDHE-ECDSA suite with AEAD, which
// the testbed's certificate and OpenSSL's defaults take): the same draws on
// every run, and both of the engine's handshakes carry a tunnel.
TEST_F(TlsProxiedTunnel, RandomizedProfileCarriesTheTunnel) {
  auto servableTls12 = [](const tls::ClientHelloProfile& p) {
    if (tls::offersTls13(p)) return false;
    for (const uint16_t suite : p.cipherSuites) {
      if (suite == 0xc02b || suite == 0xc02c || suite == 0xcca9) return true;
    }
    return false;
  };
  std::array<uint8_t, tls::RandomizedHello::kSeedSize> master{};
  for (;; ++master[0]) {
    tls::SeededRandom stream(master);
    std::array<uint8_t, tls::RandomizedHello::kSeedSize> first, second;
    stream.fill(first);
    stream.fill(second);
    if (tls::offersTls13(tls::RandomizedHello(first).profile()) &&
        servableTls12(tls::RandomizedHello(second).profile())) {
      break;
    }
  }
  auto target = startTarget();
  ASSERT_TRUE(target);
  startTlsClient(true, seedStream(master));
  for (int tunnel = 0; tunnel < 2; ++tunnel) {
    SCOPED_TRACE(tunnel == 0 ? "a draw with TLS 1.3" : "a draw without TLS 1.3");
    Client client(port_);
    client.send(socksConnect(target->port()));
    ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess)
        << ::testing::PrintToString(errorLines());
    const std::string bytes = varied(100000, 9 + static_cast<unsigned>(tunnel));
    client.send(bytes);
    EXPECT_TRUE(client.read(bytes.size(), 5s).bytes == bytes);
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose(5s).closed);
    ASSERT_TRUE(target->waitForFinished(static_cast<std::size_t>(tunnel) + 1, 5000ms));
    EXPECT_TRUE(tunnelsBack());
  }

  EXPECT_EQ(proxyRequests().size(), 2u);
  EXPECT_EQ(testbed_->proxyCounters().handshakes, 2u);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
  EXPECT_EQ(breaker_.proxyFailures(), 0);
}

}  // namespace
}  // namespace vexa::test
