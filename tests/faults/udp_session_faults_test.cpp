// Faults of UDP sessions, end to end through the client's UDP relay and the
// in-process testbed (its proxy server for the WebSocket sessions, its
// resolver for every name): the proxy server going away under live
// WebSocket sessions and coming back, its TLS handshake stalled past the
// attempt limit, and the resolver failing in the middle of a session. Each
// fault ends as the sessions' rules say (sessions closed and uncounted, the
// worker's error line, nothing sent back), while a direct flow beside it
// gets every datagram answered, byte for byte. Also one session's
// connection reset mid-stream while other proxied flows run, and one
// datagram of nested headers that name the relay itself.
#include "netutil/curl_https_client.hpp"
#include "testbed/testbed.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "udprelay/relay_fixture.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>

namespace vexa::udprelay {
namespace {

using namespace std::chrono_literals;
using test::ipv4Header;
using test::nameHeader;
using test::UdpEcho;
using test::UdpSocket;

// A flow that sends numbered datagrams one at a time, each waiting for its
// echo, on a thread of its own until told to stop; it counts the datagrams
// that did not come back whole.
class LockstepFlow {
 public:
  LockstepFlow(uint16_t relayPort, std::string header) : header_(std::move(header)) {
    thread_ = std::thread([this, relayPort] { run(relayPort); });
  }
  ~LockstepFlow() { finish(); }
  LockstepFlow(const LockstepFlow&) = delete;
  LockstepFlow& operator=(const LockstepFlow&) = delete;

  // Stops after the datagram in flight; the counts are final then.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  int lost() const { return lost_.load(); }
  // What the first lost datagram got instead of its echo.
  std::string firstLoss() const {
    std::lock_guard lock(mutex_);
    return firstLoss_;
  }
  bool waitSent(int count, std::chrono::milliseconds bound = 10s) const {
    return test::eventually([&] { return sent_ >= count; }, bound);
  }

 private:
  void run(uint16_t relayPort) {
    for (int i = 0; !stop_ || i < 20; ++i) {
      const std::string datagram = header_ + fmt::format("datagram {} ", i) + std::string(700, static_cast<char>('a' + i % 26));
      socket_.sendTo(relayPort, datagram);
      ++sent_;
      const auto answer = socket_.receive(5s);
      if (answer != datagram) {
        if (lost_++ == 0) {
          std::lock_guard lock(mutex_);
          firstLoss_ = fmt::format("datagram {}: {}", i,
                                   answer ? fmt::format("{} bytes came back instead of {}: {}",
                                                        answer->size(), datagram.size(),
                                                        answer->substr(0, 40))
                                          : std::string("no answer"));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string header_;
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> lost_{0};
  mutable std::mutex mutex_;
  std::string firstLoss_;
  std::thread thread_;
};

class UdpSessionFaults : public test::UdpRelayFixture {
 protected:
  void SetUp() override {
    UdpRelayFixture::SetUp();
    auto started = testbed::Testbed::start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    bed_ = std::move(*started);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, bed_->ca().certificate().cert.get());
    verifier_ = std::make_unique<tls::CertificateVerifier>(store);
    X509_STORE_free(store);
    netutil::CurlHttpsClientOptions options;
    options.caFile = bed_->caPath().string();
    https_ = std::make_unique<netutil::CurlHttpsClient>(options);
    config_.Advanced.RandomizeTLS = false;
    timeouts_.retryWaits = {10ms, 20ms};
    timeouts_.webSocketAttempt = 3s;
  }
  void TearDown() override {
    UdpRelayFixture::TearDown();
    https_.reset();
    bed_.reset();
  }

  // The relay with the proxy server of the testbed, both reached by name
  // through the testbed's resolver; only `proxiedTarget_` goes through the
  // proxy.
  bool startRelayWithTestbed() {
    auto d = deps();
    d.shouldProxy = [this](std::string_view target) {
      return proxyEverything_ || target == proxiedTarget_;
    };
    d.resolver = netutil::DohResolver(*https_, bed_->dohUrl());
    d.tls.verifier = verifier_.get();
    d.tls.certificatePin = "";
    client_ = NewUDPWebSocketClient(config_, log_.logger(), "proxy.vexa.test", bed_->proxyPort(),
                                    testbed::TestbedData::defaults().server.userKey, d);
    asio::co_spawn(asio::make_strand(io_), client_->StartUDPRelay(),
                   [this](std::exception_ptr, Result<void> r) {
                     relayEnded_.set_value(r.ok() ? std::string() : r.error().message());
                   });
    return test::eventually([this] { return client_->relayEndpoint().has_value(); });
  }

  std::vector<std::string> logLines() { return log_.lines(); }
  std::size_t countStarting(std::size_t from, std::string_view prefix) {
    const auto all = logLines();
    return static_cast<std::size_t>(std::count_if(
        all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
        [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool waitLine(std::size_t from, std::string_view prefix, std::chrono::milliseconds bound = 20s) {
    return test::eventually([&] { return countStarting(from, prefix) > 0; }, bound);
  }
  // True once every worker slot is free again: no worker is left behind
  // by a failed dial or a cut session.
  bool workersBack() {
    return test::eventually([&] {
      return client_->freeWorkerSlots() == std::optional<int64_t>(config_.Advanced.MaxUDPWorkers);
    });
  }
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    for (const auto& l : logLines()) {
      if (l.starts_with("[ERROR]")) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<testbed::Testbed> bed_;
  std::unique_ptr<tls::CertificateVerifier> verifier_;
  std::unique_ptr<netutil::CurlHttpsClient> https_;
  std::string proxiedTarget_;
  bool proxyEverything_ = false;  // set before the relay starts
};

// The proxy server goes away under two live WebSocket sessions (their
// connections reset, or closed) and comes back on its port. The sessions
// end, each with its closing line, and leave the counter; a datagram for
// such a flow while the proxy is away fails after three dial attempts with
// the worker's line and stores no session; once the proxy is back the next
// datagram opens a new session and is answered. A direct flow running
// throughout gets every datagram back.
TEST_F(UdpSessionFaults, ProxyGoingAwayEndsItsSessionsAndTheFlowsDialAgainOnceItIsBack) {
  UdpEcho proxiedEcho;
  UdpEcho directEcho;
  proxiedTarget_ = fmt::format("127.0.0.1:{}", proxiedEcho.port());
  ASSERT_TRUE(startRelayWithTestbed());
  const std::string proxiedHeader = ipv4Header(proxiedEcho.port());

  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "connections reset" : "connections closed");
    const std::size_t from = logLines().size();
    LockstepFlow direct(relayPort(), ipv4Header(directEcho.port()));
    ASSERT_TRUE(direct.waitSent(3));

    UdpSocket a, b;
    for (UdpSocket* s : {&a, &b}) {
      s->sendTo(relayPort(), proxiedHeader + "before");
      ASSERT_EQ(s->receive(), std::optional<std::string>(proxiedHeader + "before"));
    }
    EXPECT_EQ(client_->proxiedSessionCount(), 2u);
    // The direct flows of this case and the one before (not idle long enough
    // to be cleaned).
    const auto directSessions = static_cast<int64_t>(client_->directSessionCount());
    EXPECT_EQ(liveSessions(), directSessions + 2);

    bed_->takeProxyDown(reset);
    ASSERT_TRUE(test::eventually([&] { return client_->proxiedSessionCount() == 0; }));
    EXPECT_TRUE(test::eventually([&] { return liveSessions() == directSessions; }))
        << "the direct ones stay";
    EXPECT_EQ(countStarting(from, "[DEBUG] UDP proxy session closed: "), 2u);

    // Away: three refused dials, and the datagram is lost.
    a.sendTo(relayPort(), proxiedHeader + "while away");
    ASSERT_TRUE(waitLine(from, "[DEBUG] Failed to send UDP packet: websocket dial failed after 3 attempts: "));
    EXPECT_EQ(countStarting(from, "[DEBUG] WebSocket dial attempt "), 3u);
    EXPECT_FALSE(a.receive(50ms).has_value());
    EXPECT_EQ(client_->proxiedSessionCount(), 0u);
    EXPECT_EQ(liveSessions(), directSessions);

    // Back on its port.
    ASSERT_TRUE(bed_->bringProxyBack());
    for (UdpSocket* s : {&a, &b}) {
      s->sendTo(relayPort(), proxiedHeader + "after");
      EXPECT_EQ(s->receive(), std::optional<std::string>(proxiedHeader + "after"));
    }
    EXPECT_EQ(client_->proxiedSessionCount(), 2u);

    direct.finish();
    EXPECT_GT(direct.sent(), 3);
    EXPECT_EQ(direct.lost(), 0) << "of " << direct.sent() << "; " << direct.firstLoss();
    EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());

    // Leaves no session behind for the next case.
    bed_->takeProxyDown(false);
    ASSERT_TRUE(test::eventually([&] { return client_->proxiedSessionCount() == 0; }));
    ASSERT_TRUE(bed_->bringProxyBack());
  }
  EXPECT_TRUE(workersBack());
  stop();
  EXPECT_EQ(liveSessions(), 0);
}

// The proxy server accepts new connections but stalls before the TLS
// handshake: each attempt of a new flow fails at the attempt's limit, the
// worker reports the dial failure, and no session is stored; the session
// opened before the stall and a direct flow carry on.
TEST_F(UdpSessionFaults, StalledHandshakeFailsTheNewFlowOnlyAfterThreeAttempts) {
  timeouts_.webSocketAttempt = 1s;
  UdpEcho proxiedEcho;
  UdpEcho directEcho;
  proxiedTarget_ = fmt::format("127.0.0.1:{}", proxiedEcho.port());
  ASSERT_TRUE(startRelayWithTestbed());
  const std::string proxiedHeader = ipv4Header(proxiedEcho.port());
  UdpSocket live, fresh;
  // A handshake on a loaded machine may take longer than the short attempt
  // limit: the opening datagram is sent again until a session answers.
  bool opened = false;
  for (int i = 0; i < 5 && !opened; ++i) {
    live.sendTo(relayPort(), proxiedHeader + "opened");
    opened = live.receive(4s) == proxiedHeader + "opened";
  }
  ASSERT_TRUE(opened);
  LockstepFlow direct(relayPort(), ipv4Header(directEcho.port()));
  ASSERT_TRUE(direct.waitSent(3));

  bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour("stall-accept=5000"));
  const std::size_t from = logLines().size();
  fresh.sendTo(relayPort(), proxiedHeader + "stalled");
  ASSERT_TRUE(waitLine(from, "[DEBUG] Failed to send UDP packet: websocket dial failed after 3 attempts: "));
  EXPECT_EQ(countStarting(from, "[DEBUG] WebSocket dial attempt "), 3u);
  EXPECT_FALSE(fresh.receive(50ms).has_value());

  // The session opened before goes on, over its connection.
  live.sendTo(relayPort(), proxiedHeader + "still here");
  EXPECT_EQ(live.receive(), std::optional<std::string>(proxiedHeader + "still here"));
  EXPECT_EQ(client_->proxiedSessionCount(), 1u);
  direct.finish();
  EXPECT_EQ(direct.lost(), 0) << "of " << direct.sent() << "; " << direct.firstLoss();
  EXPECT_TRUE(workersBack());
  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// The proxy server resets one WebSocket session's connection when its first
// message comes: that session ends alone, silently (a reset is an ordinary
// end), and its datagram is lost; the flow's next datagram opens a new
// session. Two proxied flows and a direct one run throughout and get every
// datagram back.
TEST_F(UdpSessionFaults, OneSessionResetMidStreamEndsAloneWhileTheOtherFlowsLoseNothing) {
  UdpEcho proxiedEcho;
  UdpEcho directEcho;
  proxiedTarget_ = fmt::format("127.0.0.1:{}", proxiedEcho.port());
  ASSERT_TRUE(startRelayWithTestbed());
  const std::string header = ipv4Header(proxiedEcho.port());
  LockstepFlow proxiedA(relayPort(), header);
  LockstepFlow proxiedB(relayPort(), header);
  LockstepFlow direct(relayPort(), ipv4Header(directEcho.port()));
  for (const LockstepFlow* f : {&proxiedA, &proxiedB, &direct}) ASSERT_TRUE(f->waitSent(3));

  bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour("ws-reset,times=1"));
  const std::size_t from = logLines().size();
  UdpSocket hit;
  const std::string key =
      fmt::format("127.0.0.1:{}:127.0.0.1:{}", proxiedEcho.port(), hit.port());
  hit.sendTo(relayPort(), header + "first");
  ASSERT_TRUE(waitLine(from, "[DEBUG] UDP proxy session closed: " + key));
  EXPECT_FALSE(hit.receive(50ms).has_value()) << "the datagram went nowhere";
  EXPECT_EQ(countStarting(from, "[DEBUG] WebSocket read error"), 0u);
  hit.sendTo(relayPort(), header + "second");
  EXPECT_EQ(hit.receive(), std::optional<std::string>(header + "second"));

  for (LockstepFlow* f : {&proxiedA, &proxiedB, &direct}) {
    f->finish();
    EXPECT_EQ(f->lost(), 0) << "of " << f->sent() << "; " << f->firstLoss();
  }
  EXPECT_EQ(client_->proxiedSessionCount(), 3u);
  EXPECT_EQ(liveSessions(), 4);
  EXPECT_TRUE(workersBack());
  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// One datagram of level after level of headers, each naming the relay
// itself, on the proxied route: the proxy server would send each level's
// payload back to the relay from a socket of its own, one more WebSocket
// session and UDP socket per level. It is dropped at the first level,
// before any route is chosen: no dial, no session, nothing reaches the
// innermost target.
TEST_F(UdpSessionFaults, NestedDatagramNamingTheRelayOpensNothing) {
  proxyEverything_ = true;
  ASSERT_TRUE(startRelayWithTestbed());
  UdpEcho echo;
  UdpSocket client;
  const std::string self = fmt::format("127.0.0.1:{}", relayPort());
  std::string datagram;
  for (int level = 0; level < 50; ++level) datagram += ipv4Header(relayPort());
  datagram += ipv4Header(echo.port()) + "innermost";
  const std::size_t from = logLines().size();
  client.sendTo(relayPort(), datagram);
  ASSERT_TRUE(waitLine(from, "[DEBUG] UDP target " + self +
                                 " is one of this proxy's own endpoints, dropping"));
  // A flow of the same client to the echo, through the proxy server, is
  // served; the nested datagram, read before it, is long dealt with.
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "probe");
  EXPECT_EQ(client.receive(), std::optional<std::string>(ipv4Header(echo.port()) + "probe"));
  EXPECT_EQ(countStarting(from, "[DEBUG] UDP target "), 1u);
  EXPECT_EQ(countStarting(from, "[DEBUG] Dialing WebSocket: "), 1u) << "the probe's only";
  EXPECT_EQ(echo.received(), 1);
  EXPECT_EQ(client_->proxiedSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);
  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// The resolver starts failing while sessions are open: a direct session to
// a name and a proxied session (whose proxy server was found by name) go
// on, resolved when they were made; a new direct flow to the name fails
// with the direct branch's line and the worker's, a new proxied flow after
// three dial attempts, and neither stores a session; once the resolver
// answers again both new flows work.
TEST_F(UdpSessionFaults, ResolverFailingMidSessionFailsOnlyNewFlows) {
  UdpEcho directEcho;
  UdpEcho proxiedEcho;
  proxiedTarget_ = fmt::format("127.0.0.1:{}", proxiedEcho.port());
  ASSERT_TRUE(startRelayWithTestbed());
  const std::string nameHeaderText = nameHeader("direct.vexa.test", directEcho.port());
  const std::string proxiedHeader = ipv4Header(proxiedEcho.port());
  LockstepFlow openDirect(relayPort(), nameHeaderText);
  LockstepFlow openProxied(relayPort(), proxiedHeader);
  ASSERT_TRUE(openDirect.waitSent(3));
  ASSERT_TRUE(openProxied.waitSent(3));

  bed_->setDohMode(testbed::DohMode::serverFailure);
  std::size_t from = logLines().size();
  UdpSocket freshDirect, freshProxied;
  freshDirect.sendTo(relayPort(), nameHeaderText + "new flow");
  ASSERT_TRUE(waitLine(from, "[DEBUG] Failed to create direct session: "));
  freshProxied.sendTo(relayPort(), proxiedHeader + "new flow");
  ASSERT_TRUE(waitLine(from, "[DEBUG] Failed to send UDP packet: websocket dial failed after 3 attempts: "));
  EXPECT_EQ(countStarting(from, "[DEBUG] Failed to send UDP packet: "), 2u);
  EXPECT_FALSE(freshDirect.receive(50ms).has_value());
  EXPECT_FALSE(freshProxied.receive(50ms).has_value());
  EXPECT_EQ(client_->directSessionCount(), 1u);
  EXPECT_EQ(client_->proxiedSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 2);

  bed_->setDohMode(testbed::DohMode::normal);
  freshDirect.sendTo(relayPort(), nameHeaderText + "new flow");
  EXPECT_EQ(freshDirect.receive(), std::optional<std::string>(nameHeaderText + "new flow"));
  freshProxied.sendTo(relayPort(), proxiedHeader + "new flow");
  EXPECT_EQ(freshProxied.receive(), std::optional<std::string>(proxiedHeader + "new flow"));
  EXPECT_EQ(liveSessions(), 4);

  for (LockstepFlow* f : {&openDirect, &openProxied}) {
    f->finish();
    EXPECT_EQ(f->lost(), 0) << "of " << f->sent() << "; " << f->firstLoss();
  }
  EXPECT_TRUE(workersBack());
  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

}  // namespace
}  // namespace vexa::udprelay
