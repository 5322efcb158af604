// The testbed's proxy server, driven by a client of the test's own over plain
// TCP and over TLS: tunnels to an in-process target that carry every byte
// and every half-close, the requests it refuses, the misbehaviour switches,
// and the request log that client tests assert on.
#include "common/base64.hpp"
#include "support/held_port.hpp"
#include "testbed/echo_target.hpp"
#include "testbed/testbed.hpp"
#include "tunnel_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace vexa::testbed::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
const std::string kUserKey = TestbedData::defaults().server.userKey;

std::string sessionCookie(const std::string& userKey) {
  return encodeBase64(R"({"k":")" + userKey + R"("})");
}

// A CONNECT request as the client writes it.
std::string connectRequest(const std::string& target, const std::string& userKey = kUserKey) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: proxy.vexa.test\r\nCookie: __Secure-session=" +
         sessionCookie(userKey) + "\r\nUser-Agent: " + std::string(kBrowserUserAgent) + "\r\n\r\n";
}

enum class Transport { tcp, tls };

class ProxyFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write on a connection the proxy reset must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    auto started = Testbed::start(options());
    ASSERT_TRUE(started) << started.error().message();
    testbed_ = std::move(*started);
  }

  virtual TestbedOptions options() { return {}; }

  std::unique_ptr<EchoTarget> startTarget(EchoTarget::Options o = {}) {
    auto target = EchoTarget::start(o);
    EXPECT_TRUE(target) << target.error().message();
    return target ? std::move(*target) : nullptr;
  }

  // A connection to the proxy port, with the TLS handshake done on `tls`
  // (nullptr on failure, the reason added to the test's output).
  std::unique_ptr<TunnelClient> open(Transport transport) {
    auto client = TunnelClient::connect(testbed_->proxyPort());
    if (!client) {
      ADD_FAILURE() << "cannot connect to the proxy port";
      return nullptr;
    }
    if (transport == Transport::tls &&
        !client->startTls(testbed_->caPath().string(), "proxy.vexa.test")) {
      ADD_FAILURE() << "TLS handshake with the proxy failed: " << client->error();
      return nullptr;
    }
    return client;
  }

  // The proxy's entries of the request log.
  std::vector<LoggedRequest> proxyLog() const {
    std::vector<LoggedRequest> out;
    for (auto& r : testbed_->requests()) {
      if (r.service == "proxy") out.push_back(std::move(r));
    }
    return out;
  }

  std::unique_ptr<Testbed> testbed_;
};

class ProxyTunnel : public ProxyFixture, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ProxyTunnel, ::testing::Values(Transport::tcp, Transport::tls),
                         [](const auto& info) {
                           return info.param == Transport::tls ? "Tls" : "Tcp";
                         });

TEST_P(ProxyTunnel, EchoesEveryByteAndPassesTheClientsEndOn) {
  auto target = startTarget({EchoTarget::Mode::echo});
  ASSERT_TRUE(target);
  auto client = open(GetParam());
  ASSERT_TRUE(client);
  const std::string request = connectRequest("127.0.0.1:" + std::to_string(target->port()));
  ASSERT_TRUE(client->send(request));
  ASSERT_EQ(client->readExactly(kEstablished.size()), kEstablished);

  // Chunk by chunk, each one back before the next goes; the last one is
  // followed at once by the end of the client's output.
  constexpr size_t kChunk = 16 * 1024;
  const std::string payload = EchoTarget::pattern(40 * kChunk + 123);
  size_t at = 0;
  for (; payload.size() - at > kChunk; at += kChunk) {
    ASSERT_TRUE(client->send(std::string_view(payload).substr(at, kChunk)));
    ASSERT_EQ(client->readExactly(kChunk), payload.substr(at, kChunk)) << "at " << at;
  }
  ASSERT_TRUE(client->send(std::string_view(payload).substr(at)));
  client->closeWrite();
  EXPECT_EQ(client->readToEnd(), payload.substr(at));
  EXPECT_EQ(client->end(), TunnelClient::End::eof);

  ASSERT_TRUE(target->waitForFinished(1, 10s));
  const auto sessions = target->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].received == payload) << sessions[0].received.size() << " bytes";
  EXPECT_TRUE(sessions[0].sawEnd);
  EXPECT_FALSE(sessions[0].failed);

  const bool tls = GetParam() == Transport::tls;
  const auto log = proxyLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw, request);
  EXPECT_EQ(log[0].requestLine,
            "CONNECT 127.0.0.1:" + std::to_string(target->port()) + " HTTP/1.1");
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, "127.0.0.1:" + std::to_string(target->port()));
  EXPECT_EQ(log[0].host, "proxy.vexa.test");
  EXPECT_EQ(log[0].cookie, "__Secure-session=" + sessionCookie(kUserKey));
  EXPECT_EQ(log[0].userKey, kUserKey);
  EXPECT_EQ(log[0].userAgent, kBrowserUserAgent);
  EXPECT_EQ(log[0].transport, tls ? "tls" : "tcp");

  const ProxyCounters counted = testbed_->proxyCounters();
  EXPECT_EQ(counted.connections, 1u);
  EXPECT_EQ(counted.tlsConnections, tls ? 1u : 0u);
  EXPECT_EQ(counted.handshakes, tls ? 1u : 0u);
  EXPECT_EQ(counted.requests, 1u);
  EXPECT_EQ(counted.connectRequests, 1u);
  EXPECT_EQ(counted.tunnels, 1u);
  // The ClientHello of the handshake, whole: type 1 and a 24-bit length
  // that covers the rest.
  const auto hellos = testbed_->clientHellos();
  ASSERT_EQ(hellos.size(), tls ? 1u : 0u);
  if (tls) {
    EXPECT_EQ(client->peerCertificateSha256(), testbed_->proxyCertificateSha256());
    const auto& hello = hellos[0];
    ASSERT_GT(hello.size(), 4u);
    EXPECT_EQ(hello[0], 1);
    EXPECT_EQ(size_t{hello[1]} << 16 | size_t{hello[2]} << 8 | hello[3], hello.size() - 4);
  }
}

TEST_P(ProxyTunnel, PassesTheTargetsEndOnWhileTheClientGoesOnSending) {
  constexpr size_t kSourceBytes = 1 << 20;
  auto target = startTarget({EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  auto client = open(GetParam());
  ASSERT_TRUE(client);
  // Bytes right behind the request, in the same write, reach the target
  // first once the tunnel is open.
  ASSERT_TRUE(
      client->send(connectRequest("localhost:" + std::to_string(target->port())) + "early "));
  ASSERT_EQ(client->readExactly(kEstablished.size()), kEstablished);
  const std::string fromTarget = client->readToEnd();
  EXPECT_EQ(client->end(), TunnelClient::End::eof);
  EXPECT_TRUE(fromTarget == EchoTarget::pattern(kSourceBytes)) << fromTarget.size() << " bytes";

  ASSERT_TRUE(client->send("and late"));
  client->closeWrite();
  ASSERT_TRUE(target->waitForFinished(1, 10s));
  EXPECT_EQ(target->sessions()[0].received, "early and late");
  EXPECT_TRUE(target->sessions()[0].sawEnd);
}

TEST_P(ProxyTunnel, CarriesALargeUploadToItsEnd) {
  auto target = startTarget({EchoTarget::Mode::sink});
  ASSERT_TRUE(target);
  auto client = open(GetParam());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(connectRequest("127.0.0.1:" + std::to_string(target->port()))));
  ASSERT_EQ(client->readExactly(kEstablished.size()), kEstablished);
  const std::string upload = EchoTarget::pattern(3 << 20);
  ASSERT_TRUE(client->send(upload));
  client->closeWrite();
  // The sink closes once it has read everything; that end comes back.
  EXPECT_EQ(client->readToEnd(), "");
  EXPECT_EQ(client->end(), TunnelClient::End::eof);
  ASSERT_TRUE(target->waitForFinished(1, 10s));
  EXPECT_TRUE(target->sessions()[0].received == upload)
      << target->sessions()[0].received.size() << " bytes";
}

class ProxyRefusals : public ProxyFixture {
 protected:
  TestbedOptions options() override {
    TestbedOptions o;
    o.data.dns["outside.vexa.test"] = {"192.0.2.10"};
    return o;
  }
};

// The load benchmark measures the client's TLS relay with AES-128-GCM: with
// the switch, the server's order picks it whatever the client's order is,
// and serves a hello without it as before; without the switch, the client's
// order holds.
TEST(ProxyCipherOrder, PrefersAes128GcmOnlyWhenAsked) {
  const TlsOffer tls12{TLS1_2_VERSION,
                                  "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
                                  "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256",
                                  ""};
  const TlsOffer tls13{0, "", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"};
  const TlsOffer withoutGcm{TLS1_2_VERSION,
                            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", ""};
  struct Case {
    bool prefers;
    TlsOffer offer;
    std::vector<std::string> expected;  // either, as the certificate's key allows
  };
  const Case cases[] = {
      {true, tls12, {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
      {true, tls13, {"TLS_AES_128_GCM_SHA256"}},
      {false, tls12, {"ECDHE-RSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA"}},
      {false, tls13, {"TLS_CHACHA20_POLY1305_SHA256"}},
      // The preference only orders: a hello without the suite is served.
      {true, withoutGcm, {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prefers " << c.prefers << ", " << c.offer.ciphers
                                      << c.offer.ciphersuites);
    TestbedOptions options;
    options.proxyPrefersAes128Gcm = c.prefers;
    auto testbed = Testbed::start(options);
    ASSERT_TRUE(testbed) << testbed.error().message();
    auto client = TunnelClient::connect((*testbed)->proxyPort());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->startTls((*testbed)->caPath().string(), "proxy.vexa.test", c.offer))
        << client->error();
    EXPECT_THAT(c.expected, ::testing::Contains(client->cipher()));
  }
}

TEST_F(ProxyRefusals, AnswerWithAStatusAndOpenNoTunnel) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  const std::string port = std::to_string(target->port());
  const vexa::test::HeldPort nobodyListens;
  const uint16_t closedPort = nobodyListens.port();
  struct Case {
    const char* name;
    std::string request;
    std::string_view statusLine;
    bool logged = true;
  };
  const Case cases[] = {
      {"unknown user key", connectRequest("127.0.0.1:" + port, "someone-else"),
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"no cookie", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: proxy.vexa.test\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"cookie not base64",
       "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nCookie: __Secure-session=%%%\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"key in another cookie",
       "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nCookie: session=" + sessionCookie(kUserKey) +
           "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"address outside loopback", connectRequest("192.0.2.10:" + port), "HTTP/1.1 403 Forbidden"},
      {"name outside loopback", connectRequest("outside.vexa.test:" + port),
       "HTTP/1.1 403 Forbidden"},
      {"unknown name", connectRequest("nowhere.vexa.test:" + port), "HTTP/1.1 502 Bad Gateway"},
      {"nobody listening", connectRequest("127.0.0.1:" + std::to_string(closedPort)),
       "HTTP/1.1 502 Bad Gateway"},
      {"no port", connectRequest("127.0.0.1"), "HTTP/1.1 400 Bad Request"},
      {"malformed request line", "CONNECT  127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not CONNECT", "GET / HTTP/1.1\r\nHost: proxy.vexa.test\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"head without an end",
       "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nX-Filler: " + std::string(9000, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open(Transport::tcp);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.request));
    const std::string answer = client->readToEnd();
    EXPECT_TRUE(answer.starts_with(std::string(c.statusLine) + "\r\n")) << answer;
    EXPECT_EQ(client->end(), TunnelClient::End::eof);
    logged += c.logged ? 1 : 0;
    EXPECT_EQ(proxyLog().size(), logged);
  }
  EXPECT_TRUE(target->sessions().empty()) << "a refused request reached its target";
  EXPECT_EQ(testbed_->proxyCounters().tunnels, 0u);
  EXPECT_EQ(proxyLog()[0].userKey, "someone-else");
}

// Each switch on its own, set at run time, then one round trip through the
// tunnel where the answer opens one.
TEST_F(ProxyFixture, MisbehaviourSwitchesDoWhatTheySay) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  const std::string request = connectRequest("127.0.0.1:" + std::to_string(target->port()));
  enum class After { relays, ends, resets };
  struct Case {
    const char* name;
    const char* switches;
    Transport transport;
    std::string answer;  // the bytes before the tunnel (all of them when it ends)
    After after;
    size_t firstRead = 0;  // when set: what the first read must bring
    std::chrono::milliseconds atLeast{0};
  };
  const std::string established(kEstablished);
  const Case cases[] = {
      {"refuse", "refuse", Transport::tcp, "", After::ends},
      {"refuse over TLS", "refuse", Transport::tls, "", After::ends},
      {"200 OK", "status=HTTP/1.1 200 OK", Transport::tcp, "HTTP/1.1 200 OK\r\n\r\n", After::relays},
      {"lower-case e", "status=HTTP/1.1 200 Connection established", Transport::tcp,
       "HTTP/1.1 200 Connection established\r\n\r\n", After::relays},
      {"403", "status=403", Transport::tcp, "HTTP/1.1 403 Forbidden\r\n\r\n", After::ends},
      {"slow answer", "delay=300", Transport::tcp, established, After::relays, 0, 300ms},
      {"split answer", "split=17,split-delay=500", Transport::tcp, established, After::relays, 17},
      {"split answer over TLS", "split=17,split-delay=500", Transport::tls, established,
       After::relays, 17},
      {"bytes behind the answer", R"(extra=junk\r\n)", Transport::tcp, established + "junk\r\n",
       After::relays, established.size() + 6},
      {"bytes behind the answer over TLS", "extra=junk", Transport::tls, established + "junk",
       After::relays, established.size() + 4},
      {"LF-only line ends", R"(head-end=\n\n)", Transport::tcp,
       "HTTP/1.1 200 Connection Established\n\n", After::relays},
      {"bare status text", "status=200 Connection Established,head-end=", Transport::tcp,
       "200 Connection Established", After::relays},
      {"bare refusal text", "status=403 Forbidden,head-end=", Transport::tcp, "403 Forbidden",
       After::ends},
      {"reset mid-stream", "reset=5", Transport::tcp, established, After::resets},
      {"reset mid-stream over TLS", "reset=5", Transport::tls, established, After::resets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parseProxyMisbehaviour(c.switches);
    ASSERT_TRUE(m) << m.error().message();
    testbed_->setProxyMisbehaviour(*m);
    auto client = open(c.transport);
    ASSERT_TRUE(client);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send(request));
    if (c.firstRead > 0) {
      EXPECT_EQ(client->readSome(), c.answer.substr(0, c.firstRead));
      EXPECT_EQ(client->readExactly(c.answer.size() - c.firstRead), c.answer.substr(c.firstRead));
    } else if (c.after == After::ends) {
      EXPECT_EQ(client->readToEnd(), c.answer);
      EXPECT_EQ(client->end(), TunnelClient::End::eof);
    } else {
      EXPECT_EQ(client->readExactly(c.answer.size()), c.answer);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, c.atLeast);
    if (c.after == After::relays) {
      ASSERT_TRUE(client->send("ping"));
      EXPECT_EQ(client->readExactly(4), "ping");
    } else if (c.after == After::resets) {
      // The echo sends all eleven bytes back; five of them come through.
      ASSERT_TRUE(client->send("hello world"));
      EXPECT_EQ(client->readToEnd(), "hello");
      EXPECT_EQ(client->end(), TunnelClient::End::reset);
    }
  }
  EXPECT_EQ(proxyLog().size(), std::size(cases)) << "every request is logged, refused or not";
}

TEST_F(ProxyFixture, DroppedConnectionsSeeNothingAndLogNothing) {
  testbed_->setProxyMisbehaviour(*parseProxyMisbehaviour("drop"));
  auto plain = TunnelClient::connect(testbed_->proxyPort());
  ASSERT_TRUE(plain);
  plain->send(connectRequest("127.0.0.1:1"));  // may already fail: the proxy closed
  EXPECT_EQ(plain->readToEnd(), "");
  EXPECT_NE(plain->end(), TunnelClient::End::timeout);

  auto tls = TunnelClient::connect(testbed_->proxyPort());
  ASSERT_TRUE(tls);
  EXPECT_FALSE(tls->startTls(testbed_->caPath().string(), "proxy.vexa.test"));

  EXPECT_TRUE(proxyLog().empty());
  EXPECT_EQ(testbed_->proxyCounters().connections, 2u);
  EXPECT_EQ(testbed_->proxyCounters().requests, 0u);
}

class ProxyRetries : public ProxyFixture {
 protected:
  TestbedOptions options() override {
    TestbedOptions o;
    o.proxyMisbehaviour = *parseProxyMisbehaviour("refuse,times=2");
    return o;
  }
};

TEST_F(ProxyRetries, ASwitchWithACountWearsOff) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  const std::string request = connectRequest("127.0.0.1:" + std::to_string(target->port()));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto client = open(Transport::tcp);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(request));
    if (attempt <= 2) {
      EXPECT_EQ(client->readToEnd(), "");
      EXPECT_EQ(client->end(), TunnelClient::End::eof);
      EXPECT_EQ(testbed_->proxyMisbehaviour().times, 2u - attempt);
    } else {
      EXPECT_EQ(client->readExactly(kEstablished.size()), kEstablished);
    }
  }
  const ProxyCounters counted = testbed_->proxyCounters();
  EXPECT_EQ(counted.connections, 3u);
  EXPECT_EQ(counted.connectRequests, 3u);
  EXPECT_EQ(counted.tunnels, 1u);

  // A new switch counts afresh.
  testbed_->setProxyMisbehaviour(*parseProxyMisbehaviour("status=403,times=1"));
  auto client = open(Transport::tcp);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request));
  EXPECT_EQ(client->readToEnd(), "HTTP/1.1 403 Forbidden\r\n\r\n");
}

}  // namespace
}  // namespace vexa::testbed::test
