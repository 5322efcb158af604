// The proxied route against the testbed's proxy server: datagrams travel as
// WebSocket messages inside the client's own TLS (on a port other than 443),
// answers come back under the target's header; the opening handshake as the
// server saw it; keepalive pings and the server's pings; the server's close
// codes; refusals and stalls with their retries; one session per flow; idle
// cleanup; Stop during a dial.
#include "relay_fixture.hpp"

#include "testbed/testbed.hpp"
#include "tls/hello/randomized_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <span>

namespace vexa::udprelay {
namespace {

using namespace std::chrono_literals;
using test::ipv4Header;
using test::UdpEcho;
using test::UdpSocket;

class ProxiedRoute : public test::UdpRelayFixture {
 protected:
  void SetUp() override {
    UdpRelayFixture::SetUp();
    testbed::TestbedOptions options;
    options.onWebSocketEvent = [this](const std::string& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
    options.onRequest = [this](const testbed::LoggedRequest& r) {
      std::lock_guard lock(mutex_);
      if (r.service == "proxy") requests_.push_back(r);
    };
    auto started = testbed::Testbed::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    bed_ = std::move(*started);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, bed_->ca().certificate().cert.get());
    verifier_ = std::make_unique<tls::CertificateVerifier>(store);
    X509_STORE_free(store);
    proxyAll_ = true;
    config_.Advanced.RandomizeTLS = false;
    timeouts_.retryWaits = {10ms, 20ms};
  }
  void TearDown() override {
    UdpRelayFixture::TearDown();
    bed_.reset();
  }

  bool startProxied() {
    userKey_ = testbed::TestbedData::defaults().server.userKey;
    client_ = NewUDPWebSocketClient(config_, log_.logger(), "proxy.vexa.test", bed_->proxyPort(),
                                    userKey_, proxiedDeps());
    asio::co_spawn(asio::make_strand(io_), client_->StartUDPRelay(),
                   [this](std::exception_ptr, Result<void> r) {
                     relayEnded_.set_value(r.ok() ? std::string() : r.error().message());
                   });
    return test::eventually([this] { return client_->relayEndpoint().has_value(); });
  }
  UdpRelayDeps proxiedDeps() {
    auto d = deps();
    d.tls.verifier = verifier_.get();
    d.tls.certificatePin = "";
    d.tls.seedSource = seeds_;
    return d;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t eventCount(const std::string& e) {
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), e));
  }
  bool waitEvent(const std::string& e, std::size_t times = 1) {
    return test::eventually([&] { return eventCount(e) >= times; });
  }
  std::vector<testbed::LoggedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string sessionKey(uint16_t target, const UdpSocket& client) {
    return "127.0.0.1:" + std::to_string(target) + ":127.0.0.1:" + std::to_string(client.port());
  }

  std::unique_ptr<testbed::Testbed> bed_;
  std::unique_ptr<tls::CertificateVerifier> verifier_;
  netutil::SeedSource seeds_;
  std::string userKey_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<testbed::LoggedRequest> requests_;
};

TEST_F(ProxiedRoute, DatagramsOfEverySizeTravelAsMessagesAndComeBackUnderTheHeader) {
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  UdpSocket client;
  const auto header = ipv4Header(echo.port());
  for (const std::size_t size : {0, 1, 1200, 65'497}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13 + 1);
    client.sendTo(relayPort(), header + payload);
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer == header + payload);
  }
  EXPECT_EQ(eventCount("upgrade 127.0.0.1:" + std::to_string(echo.port())), 1u);
  EXPECT_EQ(client_->proxiedSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);

  // The opening handshake as the server saw it.
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.transport, "tls");
  EXPECT_EQ(r.requestLine, "GET /udp?target=127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1");
  EXPECT_EQ(r.host, "proxy.vexa.test:" + std::to_string(bed_->proxyPort()));
  EXPECT_EQ(r.userAgent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(r.cookie, "__Secure-session=" + sessionCookieValue(userKey_));
  EXPECT_EQ(r.userKey, userKey_);
  EXPECT_EQ(r.raw.find("Origin:"), std::string::npos) << r.raw;
  EXPECT_EQ(r.raw.find("Sec-WebSocket-Extensions"), std::string::npos) << r.raw;
  EXPECT_EQ(r.raw.find("Sec-WebSocket-Protocol"), std::string::npos) << r.raw;
  EXPECT_NE(r.raw.find("Sec-WebSocket-Version: 13"), std::string::npos) << r.raw;

  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_TRUE(log_.waitFor("[DEBUG] UDP proxy session closed: " + sessionKey(echo.port(), client)));
}

TEST_F(ProxiedRoute, KeepalivePingsGoOutAndTheServersPingIsAnsweredWithItsPayload) {
  timeouts_.pingPeriod = 100ms;
  auto m = *testbed::parseProxyMisbehaviour("ws-ping=abc");
  bed_->setProxyMisbehaviour(m);
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  UdpSocket client;
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "hello");
  ASSERT_TRUE(client.receive().has_value());
  EXPECT_TRUE(waitEvent("pong abc"));
  // A silent session stays open and keeps pinging.
  EXPECT_TRUE(waitEvent("ping keepalive", 3));
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "again");
  ASSERT_TRUE(client.receive().has_value());
  EXPECT_EQ(eventCount("upgrade 127.0.0.1:" + std::to_string(echo.port())), 1u);
}

TEST_F(ProxiedRoute, ServersCloseIsAnsweredWithItsCodeAndEndsTheSession) {
  struct Case {
    uint16_t code;
    bool logged;
  };
  for (const Case c : {Case{1000, false}, Case{1001, false}, Case{1011, true}}) {
    SCOPED_TRACE(c.code);
    bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour(
        fmt::format("ws-close={},ws-drop,times=1", c.code)));
    if (!client_) {
      ASSERT_TRUE(startProxied());
    }
    UdpEcho echo;
    UdpSocket client;
    const auto key = sessionKey(echo.port(), client);
    client.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
    // The client answers the close with the same code.
    EXPECT_TRUE(waitEvent(fmt::format("close {}", c.code)));
    EXPECT_TRUE(log_.waitFor("[DEBUG] UDP proxy session closed: " + key));
    EXPECT_EQ(log_.count(fmt::format("[DEBUG] WebSocket read error: websocket: close {}", c.code)),
              c.logged ? 1u : 0u);
    // The next datagram of the flow opens a new session.
    client.sendTo(relayPort(), ipv4Header(echo.port()) + "y");
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ipv4Header(echo.port()) + "y");
    EXPECT_EQ(eventCount("upgrade 127.0.0.1:" + std::to_string(echo.port())), 2u);
  }
  stop();
  EXPECT_EQ(liveSessions(), 0);
}

TEST_F(ProxiedRoute, RefusedStalledOrWronglyAcceptedUpgradesFailAfterThreeAttempts) {
  // Long enough for a TLS handshake on a loaded machine: only the stalled
  // upgrade is to run into it.
  timeouts_.webSocketAttempt = 3s;
  ASSERT_TRUE(startProxied());
  struct Case {
    const char* switches;
    std::string lastError;  // a part of the third attempt's error
  };
  const std::vector<Case> cases{
      {"ws-refuse", "websocket: bad handshake"},
      {"ws-bad-accept", "websocket: bad handshake"},
      {"ws-silent", "websocket: opening handshake: i/o timeout"},
  };
  UdpSocket client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour(c.switches));
    const uint16_t target = 9;  // never reached
    const std::size_t from = log_.lines().size();
    auto linesOfThisCase = [&] {
      const auto& all = log_.lines();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    const std::string failed = "[DEBUG] Failed to send UDP packet: websocket dial failed after 3 attempts: ";
    client.sendTo(relayPort(), ipv4Header(target) + "x");
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto lines = linesOfThisCase();
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(failed); });
        },
        40s));
    const auto lines = linesOfThisCase();
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                  return l.starts_with(fmt::format("[DEBUG] WebSocket dial attempt {} failed: ", attempt)) &&
                         l.find(c.lastError) != std::string::npos;
                }),
                1);
    }
    // The worker's error wraps the third attempt's.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(failed + c.lastError);
    }));
    EXPECT_EQ(client_->proxiedSessionCount(), 0u);
    EXPECT_EQ(liveSessions(), 0);
    EXPECT_FALSE(client.receive(50ms).has_value());
  }
}

TEST_F(ProxiedRoute, WriteErrorClosesTheSessionAndReconnectsOnceForTheSameDatagram) {
  // The write of a datagram fails on a session that the worker has already
  // taken from the map: the session's strand is held while its connection
  // is closed beneath it and the worker finds it, so neither its read task
  // nor anything else can take it out of the map first.
  struct Case {
    const char* reconnect;  // the proxy's switches for the new connection
    bool answered;
  };
  timeouts_.webSocketAttempt = 3s;
  ASSERT_TRUE(startProxied());
  for (const Case c : {Case{"", true}, Case{"ws-refuse", false}}) {
    SCOPED_TRACE(c.reconnect);
    bed_->setProxyMisbehaviour(testbed::ProxyMisbehaviour{});
    UdpEcho echo;
    UdpSocket client;
    const auto header = ipv4Header(echo.port());
    const auto upgrade = "upgrade 127.0.0.1:" + std::to_string(echo.port());
    client.sendTo(relayPort(), header + "first");
    ASSERT_EQ(client.receive(), std::optional<std::string>(header + "first"));
    const auto key = sessionKey(echo.port(), client);
    const auto old = client_->findSession(key);
    ASSERT_TRUE(old);
    const std::size_t from = log_.lines().size();

    std::promise<void> held, release;
    asio::post(old->strand, [&] {
      error_code ignored;
      old->WSConn->next_layer().close(ignored);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    const auto seen = old->lastSeen();
    client.sendTo(relayPort(), header + "second");
    // The worker found the session (and touched it): its write comes next.
    ASSERT_TRUE(test::eventually([&] { return old->lastSeen() != seen; }));
    if (*c.reconnect) bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour(c.reconnect));
    release.set_value();

    auto linesOfThisCase = [&] {
      const auto& all = log_.lines();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    auto countStarting = [&](const std::string& prefix) {
      const auto lines = linesOfThisCase();
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    if (c.answered) {
      // The same datagram went out once more, on a new connection.
      ASSERT_EQ(client.receive(), std::optional<std::string>(header + "second"));
      EXPECT_EQ(eventCount(upgrade), 2u);
      const auto fresh = client_->findSession(key);
      ASSERT_TRUE(fresh);
      EXPECT_NE(fresh, old);
      EXPECT_EQ(liveSessions(), 1);
      EXPECT_EQ(countStarting("[DEBUG] Failed to send UDP packet: "), 0);
    } else {
      // The reconnect's error is the worker's; the datagram is lost.
      ASSERT_TRUE(test::eventually([&] {
        return countStarting(
                   "[DEBUG] Failed to send UDP packet: websocket dial failed after 3 attempts: ") == 1;
      }, 30s));
      EXPECT_FALSE(client.receive(50ms).has_value());
      EXPECT_EQ(eventCount(upgrade), 1u);
      EXPECT_EQ(client_->findSession(key), nullptr);
      EXPECT_EQ(liveSessions(), 0);
    }
    EXPECT_EQ(countStarting("[DEBUG] Write error, reconnecting: "), 1);
    // One new session was made for the flow, however its dial went.
    EXPECT_EQ(countStarting("[DEBUG] Dialing WebSocket: "), 1);
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(echo.received(), c.answered ? 2 : 1);
    if (c.answered) {
      // Leaves no session behind for the next case.
      client_->findSession(key)->Close();
      ASSERT_TRUE(test::eventually([&] { return liveSessions() == 0; }));
    }
  }
}

TEST_F(ProxiedRoute, TextAnswersReachTheClientLikeBinaryOnes) {
  bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour("ws-text"));
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  UdpSocket client;
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "text please");
  const auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, ipv4Header(echo.port()) + "text please");
}

// With the randomized hello, each WebSocket dial takes its seed from the
// relay's dependencies: one seed per dial (two flows, two dials), and the
// draw it keys carries the datagrams.
TEST_F(ProxiedRoute, RandomizedDialsTakeTheirSeedsFromTheDependencies) {
  std::array<uint8_t, tls::RandomizedHello::kSeedSize> seed{};
  while (!tls::offersTls13(tls::RandomizedHello(seed).profile())) ++seed[0];
  auto asked = std::make_shared<std::atomic<int>>(0);
  seeds_ = [seed, asked](std::span<uint8_t, tls::RandomizedHello::kSeedSize> out) {
    std::copy(seed.begin(), seed.end(), out.begin());
    ++*asked;
  };
  config_.Advanced.RandomizeTLS = true;
  ASSERT_TRUE(startProxied());
  UdpEcho first;
  UdpEcho second;
  UdpSocket client;
  for (const UdpEcho* echo : {&first, &second}) {
    client.sendTo(relayPort(), ipv4Header(echo->port()) + "seeded");
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ipv4Header(echo->port()) + "seeded");
  }
  EXPECT_EQ(asked->load(), 2);
  EXPECT_EQ(client_->proxiedSessionCount(), 2u);
}

TEST_F(ProxiedRoute, DatagramsOfANewFlowArrivingAtOnceOpenOneWebSocket) {
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  UdpSocket client;
  constexpr int kDatagrams = 10;
  for (int i = 0; i < kDatagrams; ++i) client.sendTo(relayPort(), ipv4Header(echo.port()) + "d");
  int answers = 0;
  while (answers < kDatagrams && client.receive(5s)) ++answers;
  EXPECT_EQ(answers, kDatagrams);
  EXPECT_EQ(eventCount("upgrade 127.0.0.1:" + std::to_string(echo.port())), 1u);
  EXPECT_EQ(client_->proxiedSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);
}

TEST_F(ProxiedRoute, SessionClosedTheMomentItIsStoredIsCountedOutAgain) {
  // As for direct sessions: a Close from another task the moment the map
  // holds a new session lowers the count that its creation raised.
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  std::vector<std::unique_ptr<UdpSocket>> clients;  // a flow of its own each
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto& client = *clients.emplace_back(std::make_unique<UdpSocket>());
    const auto key = sessionKey(echo.port(), client);
    test::CloseOnSight closer([&] { return client_->findSession(key); });
    client.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
    ASSERT_TRUE(closer.join());
    ASSERT_TRUE(log_.waitFor("[DEBUG] UDP proxy session closed: " + key));
    // A worker whose write met the closed session opens one new session for
    // the flow, which is counted and stays: the count matches the map.
    ASSERT_TRUE(test::eventually(
        [&] { return liveSessions() == static_cast<int64_t>(client_->proxiedSessionCount()); },
        5s))
        << "counted: " << liveSessions() << ", in the map: " << client_->proxiedSessionCount();
  }
}

TEST_F(ProxiedRoute, IdleProxiedSessionIsCleanedOnce) {
  config_.Advanced.Timeout = 1;
  timeouts_.cleanupPeriod = 250ms;
  ASSERT_TRUE(startProxied());
  UdpEcho echo;
  UdpSocket client;
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
  ASSERT_TRUE(client.receive().has_value());
  const auto key = sessionKey(echo.port(), client);
  EXPECT_TRUE(log_.waitFor("[DEBUG] Cleaning inactive proxy session: " + key));
  EXPECT_TRUE(log_.waitFor("[DEBUG] UDP proxy session closed: " + key));
  EXPECT_TRUE(test::eventually([&] { return liveSessions() == 0; }));
  EXPECT_TRUE(waitEvent("end"));
}

TEST_F(ProxiedRoute, StopDuringAWebSocketDialReturnsAfterTheWorkerReturned) {
  timeouts_.webSocketAttempt = 300ms;
  bed_->setProxyMisbehaviour(*testbed::parseProxyMisbehaviour("ws-silent"));
  ASSERT_TRUE(startProxied());
  UdpSocket client;
  client.sendTo(relayPort(), ipv4Header(9) + "x");
  ASSERT_TRUE(log_.waitFor("[DEBUG] Dialing WebSocket: ws://proxy.vexa.test:" +
                           std::to_string(bed_->proxyPort()) + "/udp?target=127.0.0.1:9"));
  stop();
  // The worker's last line was written before Stop returned.
  bool reported = false;
  for (const auto& line : log_.lines()) {
    reported = reported || line.starts_with("[DEBUG] Failed to send UDP packet: ");
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_EQ(relayEndedFuture_.get(), "");
}

}  // namespace
}  // namespace vexa::udprelay
