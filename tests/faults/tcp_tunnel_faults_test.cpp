// Faults of TCP tunnels, end to end through the client's SOCKS5 server and
// the in-process testbed: a proxied tunnel reset or stalled mid-stream in
// either direction, the proxy server going away and coming back on its port
// (with the circuit breaker closing and opening again), each with the proxy
// reached over plain TCP and inside the client's own TLS, and the resolver
// failing in the middle of a session. Each fault ends as the tunnel's rules
// say (the reply, the close, the log lines or their absence, the live-tunnel
// counter back), while healthy tunnels on both routes run beside it and must
// carry every byte.
#include "common/timed_semaphore.hpp"
#include "integration/testbed_tunnel_fixture.hpp"
#include "netutil/curl_https_client.hpp"
#include "socks_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace vexa::test {
namespace {

using testbed::EchoTarget;

// The greeting and a CONNECT to `name`:`port` (a domain-name request).
std::string socksConnectName(const std::string& name, uint16_t port) {
  std::string bytes = hex("05 01 00 | 05 01 00 03");
  bytes.push_back(static_cast<char>(name.size()));
  bytes += name;
  bytes.push_back(static_cast<char>(port >> 8));
  bytes.push_back(static_cast<char>(port & 0xff));
  return bytes;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

bool isPrefixOf(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

class TunnelFaults : public TestbedTunnel {
 protected:
  void SetUp() override {
    TestbedTunnel::SetUp();
    if (HasFatalFailure()) return;
    netutil::CurlHttpsClientOptions options;
    options.caFile = testbed_->caPath().string();
    https_ = std::make_unique<netutil::CurlHttpsClient>(options);
    proxiedEcho_ = startTarget();
    directEcho_ = startTarget();
    ASSERT_TRUE(proxiedEcho_ && directEcho_);
    proxiedTarget_ = fmt::format("127.0.0.1:{}", proxiedEcho_->port());
  }
  void TearDown() override {
    faultOver_ = true;
    healthy_.clear();
    // The SOCKS5 server's io threads stop before the resolver's client goes.
    TestbedTunnel::TearDown();
    https_.reset();
  }

  // Only the proxied echo target goes through the proxy; every other target,
  // names included (through the testbed's resolver), goes direct.
  void startFaultClient() {
    socks5::TcpRouting routing{[this](std::string_view target) { return target == proxiedTarget_; },
                               &faultBreaker_, netutil::DohResolver(*https_, testbed_->dohUrl())};
    applyProxyRoute(routing);
    start(std::make_shared<socks5::SOCKS5Server>(config_, log_.logger(), userKey_, "127.0.0.1",
                                                 testbed_->proxyPort(), slots_, routing,
                                                 timeouts_));
  }

  // True once every connection slot is free again (at most `bound`): no
  // connection of the test is left holding one.
  bool slotsBack(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return eventually([&] { return slots_.available() == kSlots; }, bound);
  }

  // Two healthy tunnels on each route, flowing until `faultOver_` is set.
  void startHealthyStreams() {
    faultOver_ = false;
    healthy_.clear();
    for (unsigned i = 0; i < 4; ++i) {
      const uint16_t target = i % 2 == 0 ? proxiedEcho_->port() : directEcho_->port();
      healthy_.push_back(std::make_unique<EchoStream>(port_, socksConnect(target),
                                                      kSelection + kSuccess, 10 + i, faultOver_));
    }
    for (auto& s : healthy_) ASSERT_TRUE(s->waitFlowing());
  }
  // Ends the healthy streams and checks that each carried every byte.
  void expectHealthyStreamsWhole() {
    faultOver_ = true;
    for (std::size_t i = 0; i < healthy_.size(); ++i) {
      SCOPED_TRACE(i % 2 == 0 ? "healthy proxied tunnel" : "healthy direct tunnel");
      EXPECT_EQ(healthy_[i]->outcome(), "");
      EXPECT_GT(healthy_[i]->sent(), EchoStream::kMinimum - 1);
    }
    healthy_.clear();
  }

  // The SOCKS5 server's connection slots; copies share their count.
  static constexpr int64_t kSlots = 64;
  TimedSemaphore slots_{kSlots};
  // The breaker's clock, moved by the test.
  std::atomic<int64_t> nowNs_{1'000'000'000};
  netutil::CircuitBreaker faultBreaker_{[this] { return nowNs_.load(); }};
  std::unique_ptr<netutil::CurlHttpsClient> https_;
  std::unique_ptr<EchoTarget> proxiedEcho_;
  std::unique_ptr<EchoTarget> directEcho_;
  std::string proxiedTarget_;
  std::atomic<bool> faultOver_{false};
  std::vector<std::unique_ptr<EchoStream>> healthy_;
};

// The faults of the proxy server, with the proxy reached over plain TCP and
// inside the client's own TLS (the testbed's one port takes both).
class ProxyFaults : public TunnelFaults, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TunnelFaults::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam()) reachProxyThroughTls();
  }
  // The proxy's connections came the way the case says.
  void TearDown() override {
    if (testbed_) {
      const auto counters = testbed_->proxyCounters();
      if (GetParam()) {
        EXPECT_GT(counters.handshakes, 0u);
      } else {
        EXPECT_EQ(counters.tlsConnections, 0u);
      }
    }
    TunnelFaults::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Routes, ProxyFaults, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "PlainTcp";
                         });

// A proxied tunnel is reset or stalled by the proxy server in the middle of
// its stream while two proxied and two direct tunnels carry data beside it.
// The hit tunnel ends: its client gets an unaltered prefix of its stream and
// then the end, without an error line (a reset is an ordinary end, a stall
// past the idle limit a silent time-out), and its target connection closes.
// The others lose no byte.
TEST_P(ProxyFaults, ResetOrStallMidStreamEndsOnlyTheHitTunnel) {
  const struct {
    const char* name;
    const char* switches;
    // A reset fires after this many bytes in its direction; a stall holds
    // the first bytes longer than the idle limit.
    std::size_t budget;
    bool towardTarget;
  } cases[] = {
      {"reset toward the client", "reset=50000,times=1", 50'000, false},
      {"reset toward the target", "reset-upstream=50000,times=1", 50'000, true},
      {"stall toward the client", "stall-down=4500,times=1", 0, false},
      {"stall toward the target", "stall-up=4500,times=1", 0, true},
  };
  // The stalls outlast it by far; the healthy tunnels never idle that long.
  config_.Advanced.IdleTimeout = 2;
  startFaultClient();
  std::size_t proxiedSessions = 0;
  std::size_t directSessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.take();
    misbehave(c.switches);

    // The hit tunnel opens first, so that its connection is the one the
    // switch applies to.
    SocksStream hit(port_);
    ASSERT_TRUE(hit.sendAll(socksConnect(proxiedEcho_->port())));
    ASSERT_EQ(hit.read(12, 5000ms).bytes, kSelection + kSuccess);
    const std::size_t hitSession = proxiedSessions;
    startHealthyStreams();
    proxiedSessions += 3;
    directSessions += 2;

    // The hit tunnel's client keeps sending, a chunk at a time, until its
    // connection is gone.
    const std::string stream = streamBytes(400'000, 3);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (sent < stream.size() && std::chrono::steady_clock::now() < end) {
        if (!hit.sendAll(std::string_view(stream).substr(sent, 2000))) return;
        sent += 2000;
        std::this_thread::sleep_for(c.budget > 0 ? 1ms : 20ms);
      }
    });
    const auto received = hit.readToClose(10'000ms);
    sender.join();
    EXPECT_TRUE(received.closed) << "the hit tunnel ends";
    EXPECT_TRUE(isPrefixOf(received.bytes, stream)) << received.bytes.size() << " bytes came back";
    if (c.budget > 0 && !c.towardTarget) {
      EXPECT_LE(received.bytes.size(), c.budget);
    }
    if (c.budget > 0) {
      EXPECT_LT(received.bytes.size(), stream.size()) << "the reset came before the end";
    }

    expectHealthyStreamsWhole();
    EXPECT_TRUE(tunnelsBack());
    EXPECT_TRUE(slotsBack());
    EXPECT_TRUE(proxiedEcho_->waitForFinished(proxiedSessions, 10'000ms));
    EXPECT_TRUE(directEcho_->waitForFinished(directSessions, 10'000ms));
    const auto sessions = proxiedEcho_->sessions();
    ASSERT_GT(sessions.size(), hitSession);
    // What reached the target is an unaltered prefix too, within the budget
    // of a reset toward it.
    EXPECT_TRUE(isPrefixOf(sessions[hitSession].received, stream));
    if (c.budget > 0 && c.towardTarget) {
      EXPECT_LE(sessions[hitSession].received.size(), c.budget);
    }
    const auto lines = log_.take();
    EXPECT_TRUE(withPrefix(lines, "[ERROR]").empty()) << ::testing::PrintToString(lines);
  }
}

// The proxy server goes away (its listener closed, its connections reset or
// closed) and comes back on the same port. Its live tunnels end at once;
// direct tunnels carry on and lose no byte. While it is away each proxied
// CONNECT fails after five dials with the failure reply and one breaker
// failure, and from the tenth failure on the breaker refuses new proxied
// connections without dialing. Once it is back and the block has passed, a
// proxied tunnel opens and carries bytes, and the breaker is cleared.
TEST_P(ProxyFaults, ProxyGoingAwayAndComingBack) {
  startFaultClient();
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "connections reset" : "connections closed");
    log_.take();
    faultBreaker_.resetProxyFailures();
    nowNs_ += 60'000'000'000;  // past any block of the case before

    // Two proxied tunnels that have carried bytes, and the healthy direct
    // ones (the healthy proxied ones are cut with the proxy below).
    std::vector<std::unique_ptr<SocksStream>> cut;
    for (int i = 0; i < 2; ++i) {
      auto s = std::make_unique<SocksStream>(port_);
      ASSERT_TRUE(s->sendAll(socksConnect(proxiedEcho_->port()) + "before"));
      ASSERT_EQ(s->read(18, 5000ms).bytes, kSelection + kSuccess + "before");
      cut.push_back(std::move(s));
    }
    faultOver_ = false;
    healthy_.clear();
    for (unsigned i = 0; i < 2; ++i) {
      healthy_.push_back(std::make_unique<EchoStream>(port_, socksConnect(directEcho_->port()),
                                                      kSelection + kSuccess, 20 + i, faultOver_));
      ASSERT_TRUE(healthy_.back()->waitFlowing());
    }

    testbed_->takeProxyDown(reset);
    for (auto& s : cut) {
      const auto rest = s->readToClose(5000ms);
      EXPECT_TRUE(rest.closed) << "a tunnel of the proxy that went away ends";
      EXPECT_EQ(rest.bytes, "");
    }

    // Away: the dials are refused.
    for (int i = 0; i < 9; ++i) faultBreaker_.recordProxyFailure();
    {
      SocksStream s(port_);
      ASSERT_TRUE(s.sendAll(socksConnect(proxiedEcho_->port())));
      const auto reply = s.readToClose(10'000ms);
      EXPECT_EQ(reply.bytes, kSelection + kFailure);
      EXPECT_TRUE(reply.closed);
    }
    auto lines = log_.take();
    const auto failed = withPrefix(lines, "[ERROR] Failed to connect to proxy after 5 attempts: ");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(failed[0].find("refused"), std::string::npos) << failed[0];
    EXPECT_EQ(withPrefix(lines, "[DEBUG] Connection attempt ").size(), 5u);
    EXPECT_EQ(faultBreaker_.proxyFailures(), 10);
    EXPECT_TRUE(faultBreaker_.isProxyBlocked());

    // Blocked: refused at once, without a dial, also once the proxy is back.
    ASSERT_TRUE(testbed_->bringProxyBack());
    const auto connectionsBefore = testbed_->proxyCounters().connections;
    {
      SocksStream s(port_);
      ASSERT_TRUE(s.sendAll(socksConnect(proxiedEcho_->port())));
      const auto reply = s.readToClose(5000ms);
      EXPECT_EQ(reply.bytes, kSelection + kFailure);
      EXPECT_TRUE(reply.closed);
    }
    lines = log_.take();
    EXPECT_EQ(withPrefix(lines, "[ERROR]"),
              std::vector<std::string>{
                  "[ERROR] Proxy is temporarily blocked (circuit breaker), rejecting connection"});
    EXPECT_TRUE(withPrefix(lines, "[DEBUG] Dialing proxy server").empty());
    EXPECT_EQ(testbed_->proxyCounters().connections, connectionsBefore);
    EXPECT_EQ(faultBreaker_.proxyFailures(), 10) << "a refusal by the breaker is not a failure";

    // The block has passed: the proxy on its old port serves again.
    nowNs_ += std::chrono::nanoseconds(netutil::CircuitBreaker::blockDelay(10)).count();
    EXPECT_FALSE(faultBreaker_.isProxyBlocked());
    {
      SocksStream s(port_);
      ASSERT_TRUE(s.sendAll(socksConnect(proxiedEcho_->port()) + "after"));
      EXPECT_EQ(s.read(17, 5000ms).bytes, kSelection + kSuccess + "after");
      s.shutdownSend();
      EXPECT_TRUE(s.readToClose(5000ms).closed);
    }
    EXPECT_EQ(faultBreaker_.proxyFailures(), 0);

    expectHealthyStreamsWhole();
    cut.clear();
    EXPECT_TRUE(tunnelsBack());
    EXPECT_TRUE(slotsBack());
    lines = log_.take();
    EXPECT_TRUE(withPrefix(lines, "[ERROR]").empty()) << ::testing::PrintToString(lines);
  }
}

// The proxy server goes away while it holds a CONNECT request unanswered:
// the client's read of the answer fails, its re-dial is refused, and the
// request ends as a failed re-dial says: one error line, one breaker
// failure, no reply (the SOCKS5 connection closes after the method
// selection). Once the proxy is back, tunnels open again.
TEST_P(ProxyFaults, ProxyGoingAwayDuringTheConnectExchange) {
  timeouts_.responseRead = std::chrono::seconds(5);
  startFaultClient();
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "connection reset" : "connection closed");
    log_.take();
    faultBreaker_.resetProxyFailures();
    misbehave("delay=5000,times=1");
    const auto before = testbed_->proxyCounters();

    SocksStream s(port_);
    ASSERT_TRUE(s.sendAll(socksConnect(proxiedEcho_->port())));
    ASSERT_TRUE(eventually([&] {
      return testbed_->proxyCounters().connectRequests > before.connectRequests;
    })) << "the proxy holds the request";
    testbed_->takeProxyDown(reset);
    const auto reply = s.readToClose(10'000ms);
    EXPECT_EQ(reply.bytes, kSelection) << "no reply after a failed CONNECT exchange";
    EXPECT_TRUE(reply.closed);

    const auto lines = log_.take();
    EXPECT_EQ(withPrefix(lines, "[DEBUG] Read error (attempt 1): ").size(), 1u)
        << ::testing::PrintToString(lines);
    const auto errors = withPrefix(lines, "[ERROR]");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(errors[0].starts_with("[ERROR] Failed to reconnect to proxy: ")) << errors[0];
    EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
    EXPECT_EQ(faultBreaker_.proxyFailures(), 1);
    EXPECT_TRUE(tunnelsBack());
    EXPECT_TRUE(slotsBack());

    ASSERT_TRUE(testbed_->bringProxyBack());
    SocksStream again(port_);
    ASSERT_TRUE(again.sendAll(socksConnect(proxiedEcho_->port()) + "back"));
    EXPECT_EQ(again.read(16, 5000ms).bytes, kSelection + kSuccess + "back");
    EXPECT_EQ(faultBreaker_.proxyFailures(), 0);
  }
}

// The resolver starts failing while a direct tunnel to a name is open: the
// open tunnel goes on and loses no byte, each new direct CONNECT to a name
// fails with its error line and the failure reply, and once the resolver
// answers again names connect again.
TEST_F(TunnelFaults, ResolverFailingMidSessionFailsOnlyNewLookups) {
  const struct {
    const char* name;
    std::function<void(testbed::Testbed&)> fail;
  } cases[] = {
      {"server failure", [](testbed::Testbed& t) { t.setDohMode(testbed::DohMode::serverFailure); }},
      {"an HTML page", [](testbed::Testbed& t) { t.setDohMode(testbed::DohMode::html); }},
      {"status 503",
       [](testbed::Testbed& t) { t.setOverride("/dns-query", *testbed::parseOverride("status=503,body=text")); }},
  };
  startFaultClient();
  const std::string name = "direct.vexa.test";
  const std::string target = fmt::format("{}:{}", name, directEcho_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed_->setDohMode(testbed::DohMode::normal);
    testbed_->clearOverrides();
    log_.take();
    faultOver_ = false;
    healthy_.clear();
    healthy_.push_back(std::make_unique<EchoStream>(port_, socksConnectName(name, directEcho_->port()),
                                                    kSelection + kSuccess, 40, faultOver_));
    ASSERT_TRUE(healthy_.back()->waitFlowing());

    c.fail(*testbed_);
    {
      SocksStream s(port_);
      ASSERT_TRUE(s.sendAll(socksConnectName(name, directEcho_->port())));
      const auto reply = s.readToClose(10'000ms);
      EXPECT_EQ(reply.bytes, kSelection + kFailure);
      EXPECT_TRUE(reply.closed);
    }
    auto lines = log_.take();
    const auto errors = withPrefix(lines, "[ERROR]");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(errors[0].starts_with(fmt::format("[ERROR] Failed to connect directly to {}: ", target)))
        << errors[0];

    testbed_->setDohMode(testbed::DohMode::normal);
    testbed_->clearOverrides();
    {
      SocksStream s(port_);
      ASSERT_TRUE(s.sendAll(socksConnectName(name, directEcho_->port()) + "again"));
      EXPECT_EQ(s.read(17, 10'000ms).bytes, kSelection + kSuccess + "again");
      s.shutdownSend();
      EXPECT_TRUE(s.readToClose(5000ms).closed);
    }
    expectHealthyStreamsWhole();
    EXPECT_TRUE(tunnelsBack());
    EXPECT_TRUE(slotsBack());
    lines = log_.take();
    EXPECT_TRUE(withPrefix(lines, "[ERROR]").empty()) << ::testing::PrintToString(lines);
  }
}

// The resolver stalls (its answer's body trickles one byte every ten
// seconds) while a direct tunnel to a name is open: a new direct CONNECT to
// a name fails once the lookup's own time limit (5 s, fixed) has passed,
// with its error line and the failure reply; the open tunnel loses no byte.
TEST_F(TunnelFaults, StalledResolverFailsTheNewLookupAtItsTimeLimit) {
  // The client connection's deadline must outlast the lookup's limit for
  // the failure reply to go out.
  timeouts_.negotiation = std::chrono::seconds(15);
  startFaultClient();
  const std::string name = "direct.vexa.test";
  faultOver_ = false;
  healthy_.push_back(std::make_unique<EchoStream>(port_, socksConnectName(name, directEcho_->port()),
                                                  kSelection + kSuccess, 50, faultOver_));
  ASSERT_TRUE(healthy_.back()->waitFlowing());
  log_.take();

  testbed_->setOverride("/dns-query", *testbed::parseOverride("drip=10000"));
  {
    SocksStream s(port_);
    ASSERT_TRUE(s.sendAll(socksConnectName(name, directEcho_->port())));
    const auto reply = s.readToClose(20'000ms);
    EXPECT_EQ(reply.bytes, kSelection + kFailure);
    EXPECT_TRUE(reply.closed);
  }
  const auto lines = log_.take();
  const auto errors = withPrefix(lines, "[ERROR]");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(errors[0].starts_with(
      fmt::format("[ERROR] Failed to connect directly to {}:{}: ", name, directEcho_->port())))
      << errors[0];
  EXPECT_NE(errors[0].find("imeout"), std::string::npos) << errors[0];
  testbed_->clearOverrides();
  expectHealthyStreamsWhole();
  EXPECT_TRUE(tunnelsBack());
  EXPECT_TRUE(slotsBack());
}

}  // namespace
}  // namespace vexa::test
