// The TLS dialer against real servers: `openssl s_server` with good and bad
// certificates, silent and missing servers, and the testbed's proxy server
// carrying an HTTP CONNECT tunnel.
#include "netutil/dial_tls.hpp"

#include "common/base64.hpp"
#include "fake_https_client.hpp"
#include "netutil/dial.hpp"
#include "run_result.hpp"
#include "support/held_port.hpp"
#include "testbed/echo_target.hpp"
#include "testbed/testbed.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/s_server_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::netutil {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using test::answerBody;
using test::FakeHttpsClient;
using test::runResult;
using tls::test::SServer;
using tls::test::testPki;

constexpr auto kBound = 8s;
constexpr std::string_view kVerifyPrefix = "tls: failed to verify certificate: x509: ";

class DialTlsTest : public ::testing::Test {
 protected:
  // The process-wide verifier reads the trust store once: with
  // SSL_CERT_FILE naming the test CA while the first verifier is built,
  // every dial of this process trusts that CA (and the variable goes back
  // to what it was, for the other tests of the process).
  static void SetUpTestSuite() {
    const char* before = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("SSL_CERT_FILE", testPki().caFile.c_str(), 1);
    { const tls::CertificateVerifier buildsTheStore; }
    if (saved) {
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  Result<tls::TlsStream> dial(std::string address, TlsDialSettings settings = {},
                              std::chrono::milliseconds timeout = 5s, bool randomize = false,
                              std::string network = "tcp") {
    return runResult(io_, dialTLSWithFingerprint(DohResolver(resolver_, "https://doh.test"),
                                                 std::move(network), std::move(address), timeout,
                                                 "proxy.test", randomize, std::move(settings)),
                     kBound);
  }

  static TlsDialSettings pinned(std::string pin) {
    TlsDialSettings settings;
    settings.certificatePin = std::move(pin);
    return settings;
  }

  asio::io_context io_;
  // Every name resolves to 127.0.0.1.
  FakeHttpsClient resolver_ = FakeHttpsClient::withBody(answerBody({{1, "127.0.0.1"}}));
};

// What the server's certificate and the pin make of a dial. A failed dial
// closes its connection, which ends the one-connection server.
TEST_F(DialTlsTest, VerifiesTheChainAndTheNameAndChecksThePin) {
  const auto& pki = testPki();
  std::string capitals = pki.ecdsa.sha256;
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    const tls::test::ServedIdentity* identity;
    std::string pin;
    std::string error;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {"trusted, no pin", &pki.ecdsa, "", ""},
      {"trusted RSA, pin of its leaf", &pki.rsa, pki.rsa.sha256, ""},
      {"self-signed", &pki.selfSigned, "",
       std::string(kVerifyPrefix) + "certificate signed by unknown authority"},
      {"issued for another name", &pki.wrongName, "",
       std::string(kVerifyPrefix) + "certificate is valid for other.test, not proxy.test"},
      {"expired", &pki.expired, "",
       std::string(kVerifyPrefix) + "certificate has expired or is not yet valid"},
      {"issued by an untrusted CA", &pki.untrusted, "",
       std::string(kVerifyPrefix) + "certificate signed by unknown authority"},
      {"pin of another certificate", &pki.ecdsa, zeros,
       "certificate fingerprint mismatch: expected " + zeros + ", got " + pki.ecdsa.sha256},
      {"pin in capitals", &pki.ecdsa, capitals,
       "certificate fingerprint mismatch: expected " + capitals + ", got " + pki.ecdsa.sha256},
      {"untrusted and pinned to it", &pki.selfSigned, pki.selfSigned.sha256,
       std::string(kVerifyPrefix) + "certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server({c.identity, "", "", {}});
    ASSERT_NE(server.port(), 0);
    auto dialed = dial(fmt::format("127.0.0.1:{}", server.port()), pinned(c.pin));
    if (c.error.empty()) {
      ASSERT_TRUE(dialed.ok()) << dialed.error().message();
      EXPECT_TRUE(dialed->handshakeComplete());
      auto [ec, n] = vexa::test::runFor(
          io_, asio::async_write(*dialed, asio::buffer(std::string_view("ping\n")), useTuple),
          kBound);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(server.received("ping\n"));
    } else {
      ASSERT_FALSE(dialed.ok());
      EXPECT_EQ(dialed.error().message(), c.error);
      EXPECT_EQ(dialed.error().code().category(), tls::tlsCategory());
      EXPECT_NE(server.process().wait(5s), -1) << "the server's connection stayed open";
    }
  }
}

// A name goes through the DNS-over-HTTPS lookup; the connection comes back
// tuned and ready.
TEST_F(DialTlsTest, ResolvesTheNameThroughTheResolverAndTunesTheSocket) {
  SServer server({});
  auto dialed = dial(fmt::format("proxy.test:{}", server.port()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  ASSERT_EQ(resolver_.requests.size(), 1u);
  EXPECT_NE(resolver_.requests[0].url.find("name=proxy.test"), std::string::npos);
  asio::socket_base::keep_alive keepAlive;
  dialed->next_layer().get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
  EXPECT_EQ(dialed->negotiated().alpn, "");
}

// Failures before any handshake: another network, and the TCP dial's own
// errors, which come back unchanged, with either profile.
TEST_F(DialTlsTest, FailsBeforeTheHandshakeWithTheDialersOwnErrors) {
  auto udp = dial("127.0.0.1:443", {}, 5s, false, "udp");
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().message(), "dial udp 127.0.0.1:443: unknown network udp");

  const vexa::test::HeldPort nobodyListens;
  const std::string address = fmt::format("127.0.0.1:{}", nobodyListens.port());
  auto plain = runResult(io_, dialWithDoH(DohResolver(resolver_, "https://doh.test"), address, 5s));
  ASSERT_FALSE(plain.ok());
  for (const bool randomize : {false, true}) {
    SCOPED_TRACE(randomize);
    auto refused = dial(address, {}, 5s, randomize);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), plain.error().message());
    EXPECT_EQ(refused.error().code(), plain.error().code());
  }
}

// ------------------------------------------------------ randomized hellos

using Seed = std::array<uint8_t, tls::RandomizedHello::kSeedSize>;

Seed seedOf(uint32_t n) {
  Seed s{};
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  s[31] = 0x3C;
  return s;
}

bool lists(const tls::ClientHelloProfile& p, tls::ExtensionKind kind) {
  return std::find(p.extensions.begin(), p.extensions.end(), kind) != p.extensions.end();
}

bool sharesGroup(const tls::ClientHelloProfile& p, uint16_t group) {
  return std::find(p.keyShareGroups.begin(), p.keyShareGroups.end(), group) !=
         p.keyShareGroups.end();
}

// The first seed whose drawn profile satisfies `wanted`.
template <typename Wanted>
Seed firstSeedWhere(Wanted wanted) {
  for (uint32_t n = 0;; ++n) {
    const tls::RandomizedHello hello(seedOf(n));
    if (wanted(hello.profile())) return seedOf(n);
  }
}

// Settings whose seed source hands out `seed` to every dial, and counts the
// dials that asked in `asked` (when given).
TlsDialSettings seeded(const Seed& seed, std::shared_ptr<int> asked = nullptr) {
  TlsDialSettings settings;
  settings.seedSource = [seed, asked](std::span<uint8_t, tls::RandomizedHello::kSeedSize> out) {
    std::copy(seed.begin(), seed.end(), out.begin());
    if (asked) ++*asked;
  };
  return settings;
}

// Accepts one connection, keeps the first TLS record it receives (the
// ClientHello) and closes the connection.
class HelloCatcher {
 public:
  explicit HelloCatcher(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, catchOne(), asio::detached);
  }
  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  const std::vector<uint8_t>& record() const { return record_; }

 private:
  awaitable<void> catchOne() {
    auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
    if (ec) co_return;
    std::vector<uint8_t> record(5);
    auto [headerEc, n] = co_await asio::async_read(socket, asio::buffer(record), useTuple);
    if (headerEc) co_return;
    record.resize(5 + (std::size_t{record[3]} << 8 | record[4]));
    auto [bodyEc, m] =
        co_await asio::async_read(socket, asio::buffer(record.data() + 5, record.size() - 5), useTuple);
    if (!bodyEc) record_ = std::move(record);
    socket.close();
  }

  tcp::acceptor acceptor_;
  std::vector<uint8_t> record_;
};

// Each randomized dial draws a hello of its own; the settings' seed source
// gives each randomized dial its seed (once per dial; a browser-profile
// dial asks for none), and a seed reproduces the hello byte for byte.
TEST_F(DialTlsTest, RandomizedDialsDrawAnewAndTheSeedSourceKeysThem) {
  auto helloOf = [&](TlsDialSettings settings, bool randomize = true) {
    HelloCatcher catcher(io_);
    auto dialed = dial(catcher.address(), std::move(settings), 5s, randomize);
    EXPECT_FALSE(dialed.ok());  // the catcher ends the connection
    EXPECT_FALSE(catcher.record().empty());
    return catcher.record();
  };
  const auto fresh1 = helloOf({});
  const auto fresh2 = helloOf({});
  ASSERT_GT(fresh1.size(), 100u);
  EXPECT_EQ(fresh1[0], 0x16);
  EXPECT_NE(fresh1, fresh2);

  auto asked = std::make_shared<int>(0);
  const auto seededA = helloOf(seeded(seedOf(7), asked));
  const auto seededB = helloOf(seeded(seedOf(7), asked));
  const auto other = helloOf(seeded(seedOf(8), asked));
  EXPECT_EQ(*asked, 3);
  helloOf(seeded(seedOf(7), asked), false);
  EXPECT_EQ(*asked, 3) << "the browser profile draws no seed";
  EXPECT_EQ(seededA, seededB);
  EXPECT_NE(seededA, other);
  // The same bytes as the profile's own builder makes from that seed.
  tls::RandomizedHello hello(seedOf(7));
  auto state = tls::buildClientHello(hello.profile(), "proxy.test", hello.random());
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(seededA.size(), state->message().size() + 5);
  EXPECT_TRUE(std::equal(seededA.begin() + 5, seededA.end(), state->message().begin()));
}

// Draws that offer TLS 1.3 complete the handshake with OpenSSL's TLS 1.3
// server, whichever shares, versions and extensions they carry; a draw
// without TLS 1.3 meets that server's refusal.
TEST_F(DialTlsTest, RandomizedDialsHandshakeWithATls13Server) {
  using tls::ExtensionKind;
  const auto& pki = testPki();
  auto offers13 = [](const tls::ClientHelloProfile& p) { return tls::offersTls13(p); };
  struct Case {
    std::string name;
    Seed seed;
    const tls::test::ServedIdentity* identity;
    std::vector<std::string> extra;
    bool retried = false;
    std::string alpn;
  };
  const Case cases[] = {
      {"X25519MLKEM768 share in front",
       firstSeedWhere([&](const auto& p) {
         return offers13(p) && sharesGroup(p, tls::group::kX25519MlKem768);
       }),
       &pki.ecdsa, {}, false, ""},
      {"secp256r1 share, server on P-256 only",
       firstSeedWhere([&](const auto& p) {
         return offers13(p) && sharesGroup(p, tls::group::kSecp256r1);
       }),
       &pki.ecdsa, {"-groups", "P-256"}, false, ""},
      {"x25519 share alone, server on P-384: a HelloRetryRequest",
       firstSeedWhere([&](const auto& p) {
         return offers13(p) && p.keyShareGroups.size() == 1;
       }),
       &pki.ecdsa, {"-groups", "P-384"}, true, ""},
      {"ALPN and application_settings, server picks h2",
       firstSeedWhere([&](const auto& p) {
         return offers13(p) && lists(p, ExtensionKind::kApplicationSettingsOld);
       }),
       &pki.ecdsa, {"-alpn", "h2"}, false, "h2"},
      {"versions down to TLS 1.0, RSA leaf",
       firstSeedWhere([&](const auto& p) {
         return offers13(p) && p.supportedVersions.size() == 4;
       }),
       &pki.rsa, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server({c.identity, "", "", c.extra});
    ASSERT_NE(server.port(), 0);
    auto dialed = dial(fmt::format("127.0.0.1:{}", server.port()), seeded(c.seed), 5s, true);
    ASSERT_TRUE(dialed.ok()) << dialed.error().message();
    EXPECT_TRUE(dialed->handshakeComplete());
    EXPECT_EQ(dialed->negotiated().version, tls::kTls13);
    EXPECT_EQ(dialed->negotiated().helloRetried, c.retried);
    EXPECT_EQ(dialed->negotiated().alpn, c.alpn);
    auto [ec, n] = vexa::test::runFor(
        io_, asio::async_write(*dialed, asio::buffer(std::string_view("ping\n")), useTuple),
        kBound);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(server.received("ping\n"));
  }

  SServer server({});
  const Seed tls12Only = firstSeedWhere([&](const auto& p) { return !offers13(p); });
  auto refused = dial(fmt::format("127.0.0.1:{}", server.port()), seeded(tls12Only), 5s, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), tls::TlsErrc::ReceivedProtocolVersion)
      << refused.error().message();
  EXPECT_NE(server.process().wait(5s), -1) << "the server's connection stayed open";
}

// Whatever the draw offers (TLS 1.3 or only older versions, any of the
// suites, groups, signature algorithms and extensions) a randomized dial
// completes with a server that speaks TLS 1.0 to 1.3 and holds an RSA and an
// ECDSA certificate. Seeds are fixed, so every run makes the same draws.
TEST_F(DialTlsTest, EveryRandomizedDrawCompletesWithAServerOfEveryVersion) {
  constexpr int kDials = 300;
  const auto& pki = testPki();
  SServer server({&pki.rsa, "", "",
                  {"-dcert", pki.ecdsa.cert.string(), "-dkey", pki.ecdsa.key.string()},
                  kDials, true});
  ASSERT_NE(server.port(), 0);
  const std::string address = fmt::format("127.0.0.1:{}", server.port());
  std::map<uint16_t, int> versions;
  std::map<uint16_t, int> suites;
  for (int i = 0; i < kDials; ++i) {
    auto dialed = dial(address, seeded(seedOf(5000 + static_cast<uint32_t>(i))), 5s, true);
    ASSERT_TRUE(dialed.ok()) << "draw " << i << ": " << dialed.error().message();
    ASSERT_TRUE(dialed->handshakeComplete());
    ++versions[dialed->negotiated().version];
    ++suites[dialed->negotiated().cipherSuite];
    boost::system::error_code ignored;
    dialed->close(ignored);
    // Drains the server's report of the connection (on both of its outputs),
    // which would otherwise fill a pipe and stop it after some fifty.
    (void)server.process().waitForOutput(std::string(1, '\0'), 20ms);
    (void)server.process().errorOutput();
  }
  // The draws reach both handshakes and more than a handful of suites.
  EXPECT_GT(versions[tls::kTls13], 0);
  EXPECT_GT(versions[tls::kTls12], 0);
  EXPECT_GT(suites.size(), 5u);
}

// A server that accepts and never answers: the handshake ends at the time
// limit, and the connection is closed.
TEST_F(DialTlsTest, BoundsTheHandshakeByTheTimeLimit) {
  tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  std::optional<tcp::socket> accepted;
  acceptor.async_accept([&](error_code ec, tcp::socket s) {
    if (!ec) accepted.emplace(std::move(s));
  });
  // The dial must end by its own limit: the server never answers, and the
  // error names the limit. A steady clock never runs short, so the lower
  // bound holds under any load; no upper bound is asserted (the run's own
  // bound, kBound, catches a limit that never fires).
  const auto start = std::chrono::steady_clock::now();
  auto dialed = dial(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()), {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().message(), "tls: handshake did not complete within 300ms");
  EXPECT_EQ(dialed.error().code(), std::errc::timed_out);
  EXPECT_GE(took, 300ms);
  ASSERT_TRUE(accepted.has_value());
  // The client's ClientHello, then the end of its connection.
  std::string everything;
  error_code ec;
  while (!ec) {
    std::array<char, 4096> chunk{};
    const std::size_t n = accepted->read_some(asio::buffer(chunk), ec);
    everything.append(chunk.data(), n);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  ASSERT_FALSE(everything.empty());
  EXPECT_EQ(everything[0], 0x16);  // a handshake record
}

// The testbed's proxy server sniffs TLS, and a CONNECT through the dialed
// stream opens a tunnel to an echo target; its certificate pin holds.
TEST_F(DialTlsTest, CarriesAnHttpConnectTunnelThroughTheTestbedsProxy) {
  auto started = testbed::Testbed::start({});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& bed = **started;
  auto echo = testbed::EchoTarget::start({});
  ASSERT_TRUE(echo.ok()) << echo.error().message();

  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_add_cert(store, bed.ca().certificate().cert.get()), 1);
  const tls::CertificateVerifier testbedCa(store);
  X509_STORE_free(store);
  TlsDialSettings settings;
  settings.verifier = &testbedCa;
  settings.certificatePin = bed.proxyCertificateSha256();

  auto dialed = runResult(
      io_,
      dialTLSWithFingerprint(DohResolver(resolver_, "https://doh.test"), "tcp",
                             fmt::format("127.0.0.1:{}", bed.proxyPort()), 5s, "proxy.vexa.test",
                             false, settings),
      kBound);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  tls::TlsStream& stream = *dialed;

  const std::string cookie =
      encodeBase64("{\"k\":\"" + testbed::TestbedData::defaults().server.userKey + "\"}");
  const std::string request = fmt::format(
      "CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: proxy.vexa.test\r\nCookie: __Secure-session={}\r\n\r\n",
      (*echo)->port(), cookie);
  const std::string payload = tls::test::digitText(200'000, 3);
  auto exchange = [&]() -> awaitable<std::string> {
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   useTuple);
    if (ec) co_return "head: " + ec.message();
    if (!head.starts_with("HTTP/1.1 200")) co_return "answer: " + head;
    std::string echoed(payload.size(), '\0');
    auto [written, read] =
        co_await (asio::async_write(stream, asio::buffer(payload), asio::use_awaitable) &&
                  asio::async_read(stream, asio::buffer(echoed), asio::use_awaitable));
    if (written != payload.size() || read != payload.size()) co_return "short exchange";
    if (echoed != payload) co_return "echoed bytes differ";
    // Our end of the data: the echo target ends its own, and the proxy
    // passes that on with close_notify.
    if (auto shut = co_await stream.shutdownSend(); !shut) co_return shut.error().message();
    std::array<char, 64> more{};
    auto [endEc, extra] = co_await stream.async_read_some(asio::buffer(more), useTuple);
    if (endEc != asio::error::eof || extra != 0) co_return "end: " + endEc.message();
    co_return "";
  };
  EXPECT_EQ(vexa::test::runFor(io_, exchange(), kBound), "");
  EXPECT_EQ(bed.proxyCounters().handshakes, 1u);
  EXPECT_EQ(bed.proxyCounters().tunnels, 1u);
  ASSERT_TRUE((*echo)->waitForFinished(1, 5s));
  EXPECT_EQ((*echo)->sessions()[0].received, payload);
}

}  // namespace
}  // namespace vexa::netutil
