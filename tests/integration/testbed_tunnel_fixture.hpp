// The client's SOCKS5 server and the testbed in one process, on loopback:
// every CONNECT the server routes through the proxy goes to the testbed's
// proxy server on its one port (127.0.0.1, no lookup), over plain TCP or,
// once a test asks for it, inside the client's own TLS; every other one
// straight to its target. Targets are the testbed's echo peers and web
// service. The server's waits are shortened so that retries and time-outs
// take milliseconds.
#pragma once

#include "common/traffic_counters.hpp"
#include "socks5/listener_fixture.hpp"
#include "testbed/echo_target.hpp"
#include "testbed/testbed.hpp"
#include "tls/crypto/random_source.hpp"
#include "tls/pki/certificate_verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa::test {

// The greeting (no authentication) and a CONNECT to 127.0.0.1:port.
inline std::string socksConnect(uint16_t port) {
  std::string bytes = hex("05 01 00 | 05 01 00 01 7f 00 00 01");
  bytes.push_back(static_cast<char>(port >> 8));
  bytes.push_back(static_cast<char>(port & 0xff));
  return bytes;
}

inline const std::string kSelection = hex("05 00");
inline const std::string kSuccess = hex("05 00 00 01 00 00 00 00 00 00");
inline const std::string kFailure = hex("05 01 00 01 00 00 00 00 00 00");

// Checks `done` every few milliseconds until it holds or `bound` passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `size` bytes that differ from their neighbours and from any shifted copy
// of themselves within a buffer's length.
inline std::string varied(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(i * 7 + i / 251 + seed * 13);
  }
  return out;
}

// Seeds for randomized TLS dials from one deterministic stream keyed by
// `master`: the k-th dial to ask gets the k-th 32 bytes, so every run of a
// test makes the same draws. Safe for dials of several threads.
inline netutil::SeedSource seedStream(std::span<const uint8_t, tls::SeededRandom::kSeedSize> master) {
  struct Stream {
    explicit Stream(std::span<const uint8_t, tls::SeededRandom::kSeedSize> m) : random(m) {}
    std::mutex mutex;
    tls::SeededRandom random;
  };
  auto stream = std::make_shared<Stream>(master);
  return [stream](std::span<uint8_t, tls::SeededRandom::kSeedSize> seed) {
    const std::lock_guard lock(stream->mutex);
    stream->random.fill(seed);
  };
}

class TestbedTunnel : public Socks5Listener {
 protected:
  void SetUp() override { startTestbed({}); }

  // Starts the testbed and sets the client's short time constants.
  void startTestbed(const testbed::TestbedOptions& options) {
    auto started = testbed::Testbed::start(options);
    ASSERT_TRUE(started) << started.error().message();
    testbed_ = std::move(*started);
    config_.Advanced.ConnectTimeout = 2;
    // Longer than the bound of tunnelsBack(): a relay that ended within
    // that bound ended by the events of its connections, not by idling.
    config_.Advanced.IdleTimeout = 8;
    timeouts_.negotiation = std::chrono::seconds(3);
    timeouts_.retryWait = std::chrono::milliseconds(10);
    timeouts_.connectPhase = std::chrono::seconds(5);
    timeouts_.responseRead = std::chrono::milliseconds(300);
    tunnelsBefore_ = activeTCPTunnels.load();
  }

  // Starts the SOCKS5 server: every target through the testbed's proxy
  // (`proxied`), or every target direct. Timeouts and Config are read now.
  void startClient(bool proxied) { startClientFor(proxied, "127.0.0.1", testbed_->proxyPort()); }

  // The same for a proxy server named `domain` on `port`.
  void startClientFor(bool proxied, const std::string& domain, uint16_t port) {
    socks5::TcpRouting routing = directOnly_.routing();
    routing.shouldProxy = [proxied](std::string_view) { return proxied; };
    routing.breaker = &breaker_;
    applyProxyRoute(routing);
    start(std::make_shared<socks5::SOCKS5Server>(config_, log_.logger(), userKey_, domain, port,
                                                 std::nullopt, routing, timeouts_));
  }

  // From now on the client reaches the testbed's proxy inside its own TLS:
  // the proxy's port is a TLS port of the routing, the chain is verified
  // against the testbed's CA (the certificate names 127.0.0.1) and pinned
  // to the proxy's certificate. `seeds` draws the randomized hellos' seeds
  // (empty: the system's random source). Before the client starts.
  void reachProxyThroughTls(netutil::SeedSource seeds = {}) {
    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(X509_STORE_add_cert(store, testbed_->ca().certificate().cert.get()), 1);
    testbedCa_.emplace(store);
    X509_STORE_free(store);
    tlsPorts_ = {testbed_->proxyPort()};
    tls_.verifier = &*testbedCa_;
    tls_.certificatePin = testbed_->proxyCertificateSha256();
    tls_.seedSource = std::move(seeds);
  }

  // Gives `routing` the way to the proxy that the test chose: plain TCP
  // unless reachProxyThroughTls was called.
  void applyProxyRoute(socks5::TcpRouting& routing) const {
    routing.tlsPorts = tlsPorts_;
    routing.tls = tls_;
  }

  std::unique_ptr<testbed::EchoTarget> startTarget(testbed::EchoTarget::Options options = {}) {
    auto target = testbed::EchoTarget::start(options);
    EXPECT_TRUE(target) << target.error().message();
    return target ? std::move(*target) : nullptr;
  }

  // Sets the proxy's misbehaviour from its command-line form.
  void misbehave(std::string_view switches) {
    auto m = testbed::parseProxyMisbehaviour(switches);
    ASSERT_TRUE(m) << m.error().message();
    testbed_->setProxyMisbehaviour(*m);
  }

  // True once every relay the test started has ended (at most `bound`).
  bool tunnelsBack(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return eventually([&] { return activeTCPTunnels.load() == tunnelsBefore_; }, bound);
  }

  std::vector<std::string> linesStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> errorLines() { return linesStartingWith("[ERROR]"); }

  // The CONNECT requests the testbed's proxy read in full, in order.
  std::vector<testbed::LoggedRequest> proxyRequests() {
    std::vector<testbed::LoggedRequest> out;
    for (auto& r : testbed_->requests()) {
      if (r.service == "proxy") out.push_back(std::move(r));
    }
    return out;
  }

  std::string proxyAddress() const { return fmt::format("127.0.0.1:{}", testbed_->proxyPort()); }

  // The user key of the session: the testbed's server for "auto".
  class Key : public socks5::UdpRelayClientView {
   public:
    std::string userKey() const override {
      return testbed::TestbedData::defaults().server.userKey;
    }
  };

  std::unique_ptr<testbed::Testbed> testbed_;
  std::optional<tls::CertificateVerifier> testbedCa_;
  std::vector<int64_t> tlsPorts_;
  netutil::TlsDialSettings tls_;
  std::shared_ptr<Key> userKey_ = std::make_shared<Key>();
  netutil::CircuitBreaker breaker_;
  socks5::Socks5Timeouts timeouts_;
  int64_t tunnelsBefore_ = 0;
};

}  // namespace vexa::test
