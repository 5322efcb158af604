// The TLS client engine's TLS 1.0, 1.1 and 1.2 handshakes against OpenSSL's
// server (libssl) over a socket pair: the engine is driven by blocking reads
// and writes on one end, the server runs on a thread on the other. The
// certificates (a P-256 CA, an ECDSA P-256 and an RSA 2048 leaf for
// proxy.vexa.test) are made in-test; the client trusts the CA alone.
//
// Two client hellos: Chrome 133's (TLS 1.3 and 1.2, its twelve TLS 1.2
// suites) against a server held to TLS 1.2, and a test hello offering TLS
// 1.0 to 1.2 with every TLS 1.0-1.2 suite of the engine, for the old
// versions and the suites Chrome does not send.
#include "tls/handshake/tls_client.hpp"

#include "support/loopback_pair.hpp"
#include "tls/crypto/key_exchange.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/tls12_record_protection.hpp"
#include "tls/test_certificates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::tls::tls12_client_test {
namespace {

using test::issueCertificate;
using test::KeyType;
using test::makeKey;
using test::TestCertificate;

constexpr const char* kServerName = "proxy.vexa.test";

struct ServerSetup {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_2_VERSION;
  bool rsaCertificate = false;
  std::string cipherList = "ALL:@SECLEVEL=0";
  std::string groups = "X25519:P-256:P-384:P-521";
  bool noExtendedMasterSecret = false;
  bool noTicket = false;
  bool stapleOcsp = false;
  bool requestClientCertificate = false;
  bool alpnH2 = false;
  bool renegotiateAfterHandshake = false;  // sends a HelloRequest, then echoes
};

// What the server saw, for the test to compare with the client's view.
struct ServerResult {
  bool handshakeOk = false;
  std::string cipher;
  int version = 0;
  bool extendedMasterSecret = false;
  std::string alpn;
  bool ocspStapled = false;
  bool renegotiationRefused = false;
};

int alpnSelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 2 && i + 1 + len <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Staples a made-up OCSP response: the client checks the message's form only.
int stapleResponse(SSL* ssl, void* arg) {
  static const unsigned char kResponse[] = {0x30, 0x03, 0x0a, 0x01, 0x00};
  auto* stapled = static_cast<bool*>(arg);
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(kResponse, sizeof kResponse));
  if (copy == nullptr || SSL_set_tlsext_status_ocsp_resp(ssl, copy, sizeof kResponse) != 1) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *stapled = true;
  return SSL_TLSEXT_ERR_OK;
}

void runServer(asio::ip::tcp::socket& socket, const TestCertificate& leaf, const ServerSetup& setup,
               ServerResult& result) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, setup.minVersion);
  SSL_CTX_set_max_proto_version(ctx, setup.maxVersion);
  SSL_CTX_set_cipher_list(ctx, setup.cipherList.c_str());
  SSL_CTX_set1_groups_list(ctx, setup.groups.c_str());
  SSL_CTX_use_certificate(ctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  if (setup.noExtendedMasterSecret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  if (setup.noTicket) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (setup.alpnH2) SSL_CTX_set_alpn_select_cb(ctx, alpnSelectH2, nullptr);
  if (setup.stapleOcsp) {
    SSL_CTX_set_tlsext_status_cb(ctx, stapleResponse);
    SSL_CTX_set_tlsext_status_arg(ctx, &result.ocspStapled);
  }
  if (setup.requestClientCertificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, vexa::test::LoopbackPair::handleOf(socket));
  if (SSL_accept(ssl) == 1) {
    result.handshakeOk = true;
    result.cipher = SSL_get_cipher_name(ssl);
    result.version = SSL_version(ssl);
    result.extendedMasterSecret = SSL_get_extms_support(ssl) == 1;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    if (setup.renegotiateAfterHandshake) {
      // Sends a HelloRequest; the client's answer comes to the next read,
      // and OpenSSL ends the connection when it is a no_renegotiation
      // warning instead of a ClientHello.
      ERR_clear_error();
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);
    }
    std::vector<char> buffer(65536);
    for (;;) {
      const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      if (SSL_write(ssl, buffer.data(), n) != n) break;
    }
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
      if (ERR_GET_REASON(e) == SSL_R_NO_RENEGOTIATION) result.renegotiationRefused = true;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

// The engine's TLS 1.0-1.2 suites this process can run, in table order.
std::vector<uint16_t> tls12Suites() {
  std::vector<uint16_t> ids;
  for (const auto& suite : kCipherSuites) {
    if (!suite.isTls13() && recordCipherAvailable(suite)) ids.push_back(suite.id);
  }
  return ids;
}

// A hello offering TLS 1.0 to 1.2 (no supported_versions), every TLS 1.0-1.2
// suite and the four ECDHE curves, with the extensions a TLS 1.2 server
// answers.
ClientHelloProfile legacyProfile() {
  using K = ExtensionKind;
  ClientHelloProfile p;
  p.name = "tls12-test";
  p.legacyVersion = kTls12;
  p.sessionIdLength = 0;
  p.cipherSuites = tls12Suites();
  p.supportedGroups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1};
  p.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0603,
                           0x0806, 0x0601, 0x0203, 0x0201};
  p.alpnProtocols = {"h2", "http/1.1"};
  p.extensions = {K::kServerName,          K::kExtendedMasterSecret, K::kRenegotiationInfo,
                  K::kSupportedGroups,     K::kEcPointFormats,       K::kSessionTicket,
                  K::kAlpn,                K::kStatusRequest,        K::kSignatureAlgorithms,
                  K::kSignedCertificateTimestamp};
  return p;
}

// OpenSSL's name of a suite, or empty when its libssl lacks the suite.
std::string openSslSuiteName(uint16_t id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL* ssl = SSL_new(ctx);
  const unsigned char bytes[] = {static_cast<unsigned char>(id >> 8),
                                 static_cast<unsigned char>(id)};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, bytes);
  std::string name;
  if (cipher != nullptr) {
    // Listed by the library and enabled in its cipher list.
    STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(enabled); ++i) {
      if (sk_SSL_CIPHER_value(enabled, i) == cipher) name = SSL_CIPHER_get_name(cipher);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return name;
}

class Tls12ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCertificate(
        issueCertificate({.commonName = "vexa test CA", .isCa = true, .extendedKeyUsage = ""},
                         makeKey(KeyType::P256), nullptr));
    const test::CertificateTemplate leafShape{.commonName = kServerName,
                                              .subjectAltName = "DNS:proxy.vexa.test"};
    ecdsaLeaf_ = new TestCertificate(issueCertificate(leafShape, makeKey(KeyType::P256), ca_));
    rsaLeaf_ = new TestCertificate(issueCertificate(leafShape, makeKey(KeyType::Rsa2048), ca_));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete ecdsaLeaf_;
    delete rsaLeaf_;
  }

  void SetUp() override {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_->cert.get());
    verifier_.emplace(store);
    X509_STORE_free(store);
  }
  void TearDown() override { closeConnection(); }

  void closeConnection() {
    error_code ignored;
    if (pair_) pair_->first().shutdown(asio::socket_base::shutdown_both, ignored);
    if (server_.joinable()) server_.join();
    pair_.reset();
  }

  // Starts the server thread and returns a client connected to it.
  TlsClient connect(const ServerSetup& setup, const ClientHelloProfile& profile) {
    closeConnection();
    serverResult_ = {};
    pair_.emplace();
    const TestCertificate& leaf = setup.rsaCertificate ? *rsaLeaf_ : *ecdsaLeaf_;
    server_ = std::thread([this, &socket = pair_->second(), setup, &leaf] {
      runServer(socket, leaf, setup, serverResult_);
    });
    TlsClientOptions options;
    options.profile = &profile;
    options.serverName = kServerName;
    options.random = &random_;
    options.verifier = &*verifier_;
    return TlsClient(std::move(options));
  }

  bool flush(TlsClient& client) {
    while (!client.pendingOutput().empty()) {
      const auto out = client.pendingOutput();
      error_code ec;
      const std::size_t n = pair_->first().write_some(asio::buffer(out.data(), out.size()), ec);
      if (ec || n == 0) return false;
      client.consumeOutput(n);
    }
    return true;
  }

  bool receive(TlsClient& client) {
    auto room = client.receiveBuffer(16384);
    error_code ec;
    const std::size_t n = pair_->first().read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec || n == 0) return false;
    client.commitReceived(n);
    return true;
  }

  Result<void> handshake(TlsClient& client) {
    if (auto r = client.start(); !r) return r;
    for (;;) {
      auto progress = client.advanceHandshake();
      flush(client);
      if (!progress) return progress.error();
      if (*progress == TlsClient::Progress::Done) return {};
      if (!receive(client)) return Error("connection closed during the handshake");
    }
  }

  std::string echo(TlsClient& client, const std::string& data) {
    EXPECT_TRUE(client.writeApplicationData(
        std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    EXPECT_TRUE(flush(client));
    std::string got;
    std::vector<uint8_t> buffer(7000);
    while (got.size() < data.size()) {
      auto n = client.readApplicationData(buffer);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        break;
      }
      flush(client);  // a no_renegotiation warning
      if (*n == 0 && !receive(client)) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return got;
  }

  // Echoes a short and a long message, then closes; the server thread ends.
  void exchangeAndClose(TlsClient& client) {
    EXPECT_EQ(echo(client, "hello"), "hello");
    std::string large(40000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    EXPECT_EQ(echo(client, large), large);
    client.writeCloseNotify();
    flush(client);
    error_code ignored;
    pair_->first().shutdown(asio::socket_base::shutdown_send, ignored);
    server_.join();
  }

  static TestCertificate* ca_;
  static TestCertificate* ecdsaLeaf_;
  static TestCertificate* rsaLeaf_;
  std::optional<CertificateVerifier> verifier_;
  SystemRandom random_;
  std::thread server_;
  std::optional<vexa::test::LoopbackPair> pair_;
  ServerResult serverResult_;
};

TestCertificate* Tls12ClientTest::ca_ = nullptr;
TestCertificate* Tls12ClientTest::ecdsaLeaf_ = nullptr;
TestCertificate* Tls12ClientTest::rsaLeaf_ = nullptr;

std::string versionText(uint16_t version) {
  return fmt::format("TLS 1.{}", (version & 0xff) - 1);
}

TEST_F(Tls12ClientTest, EverySuiteOpenSslHasAtEveryVersionTheSuiteAllows) {
  const ClientHelloProfile profile = legacyProfile();
  int handshakes = 0;
  for (uint16_t id : tls12Suites()) {
    const CipherSuite& suite = *findCipherSuite(id);
    const std::string name = openSslSuiteName(id);
    if (name.empty()) continue;  // not in this libssl (RC4, 3DES)
    for (uint16_t version : {kTls10, kTls11, kTls12}) {
      if (!suite.usableWith(version)) continue;
      SCOPED_TRACE(std::string(suite.name) + " " + versionText(version));
      const int openSslVersion = version == kTls10   ? TLS1_VERSION
                                 : version == kTls11 ? TLS1_1_VERSION
                                                     : TLS1_2_VERSION;
      ServerSetup setup{.minVersion = openSslVersion,
                        .maxVersion = openSslVersion,
                        .rsaCertificate = suite.keyExchange != SuiteKeyExchange::EcdheEcdsa,
                        .cipherList = name + ":@SECLEVEL=0"};
      auto client = connect(setup, profile);
      auto r = handshake(client);
      ASSERT_TRUE(r) << r.error().message();
      const auto& negotiated = client.negotiated();
      EXPECT_EQ(negotiated.version, version);
      EXPECT_EQ(negotiated.cipherSuite, id);
      if (suite.keyExchange == SuiteKeyExchange::Rsa) {
        EXPECT_EQ(negotiated.group, 0);
      } else {
        EXPECT_EQ(negotiated.group, group::kX25519);
      }
      // Only TLS 1.2 names the scheme of the ServerKeyExchange signature.
      EXPECT_EQ(negotiated.signatureScheme != 0,
                version == kTls12 && suite.keyExchange != SuiteKeyExchange::Rsa);
      EXPECT_TRUE(negotiated.extendedMasterSecret);
      exchangeAndClose(client);
      EXPECT_TRUE(serverResult_.handshakeOk);
      EXPECT_EQ(serverResult_.cipher, name);
      EXPECT_EQ(serverResult_.version, openSslVersion);
      ++handshakes;
    }
  }
  // AES-GCM, ChaCha20 and AES-CBC at least (11 suites of TLS 1.2 alone, 6
  // of TLS 1.0 to 1.2), in every version they allow.
  EXPECT_GE(handshakes, 29);
}

TEST_F(Tls12ClientTest, ChromeHelloAgainstATls12ServerWithEachOption) {
  const struct {
    const char* name;
    ServerSetup setup;
    uint16_t suite;
    uint16_t group;
  } cases[] = {
      {"ECDSA leaf", {}, 0xC02B, group::kX25519},
      {"RSA leaf", {.rsaCertificate = true}, 0xC02F, group::kX25519},
      {"ECDSA AES-256", {.cipherList = "ECDHE-ECDSA-AES256-GCM-SHA384"}, 0xC02C, group::kX25519},
      {"RSA ChaCha20", {.rsaCertificate = true, .cipherList = "ECDHE-RSA-CHACHA20-POLY1305"},
       0xCCA8, group::kX25519},
      {"RSA key transport", {.rsaCertificate = true, .cipherList = "AES128-GCM-SHA256"}, 0x009C, 0},
      {"RSA key transport CBC", {.rsaCertificate = true, .cipherList = "AES256-SHA"}, 0x0035, 0},
      {"P-256", {.groups = "P-256"}, 0xC02B, group::kSecp256r1},
      {"P-384", {.rsaCertificate = true, .groups = "P-384"}, 0xC02F, group::kSecp384r1},
      {"no extended master secret", {.noExtendedMasterSecret = true}, 0xC02B, group::kX25519},
      {"no ticket", {.noTicket = true}, 0xC02B, group::kX25519},
      {"OCSP stapled", {.stapleOcsp = true}, 0xC02B, group::kX25519},
      {"OCSP stapled, RSA key transport",
       {.rsaCertificate = true, .cipherList = "AES128-SHA", .stapleOcsp = true}, 0x002F, 0},
      {"client certificate requested", {.requestClientCertificate = true}, 0xC02B, group::kX25519},
      {"ALPN h2", {.alpnH2 = true}, 0xC02B, group::kX25519},
      {"everything at once",
       {.rsaCertificate = true, .noExtendedMasterSecret = true, .stapleOcsp = true,
        .requestClientCertificate = true, .alpnH2 = true},
       0xC02F, group::kX25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(c.setup, chrome133Profile());
    auto r = handshake(client);
    ASSERT_TRUE(r) << r.error().message();
    const auto& negotiated = client.negotiated();
    EXPECT_EQ(negotiated.version, kTls12);
    EXPECT_EQ(negotiated.cipherSuite, c.suite);
    EXPECT_EQ(negotiated.group, c.group);
    EXPECT_EQ(negotiated.extendedMasterSecret, !c.setup.noExtendedMasterSecret);
    EXPECT_EQ(negotiated.alpn, c.setup.alpnH2 ? "h2" : "");
    EXPECT_FALSE(negotiated.leafCertificate.empty());
    exchangeAndClose(client);
    EXPECT_TRUE(serverResult_.handshakeOk);
    EXPECT_EQ(serverResult_.extendedMasterSecret, !c.setup.noExtendedMasterSecret);
    EXPECT_EQ(serverResult_.ocspStapled, c.setup.stapleOcsp);
    EXPECT_EQ(serverResult_.alpn, negotiated.alpn);
  }
}

TEST_F(Tls12ClientTest, AnswersARenegotiationRequestWithNoRenegotiation) {
  auto client = connect({.renegotiateAfterHandshake = true}, chrome133Profile());
  ASSERT_TRUE(handshake(client));
  // The HelloRequest is answered with a warning; OpenSSL's server gives up
  // on the connection when it reads it.
  std::vector<uint8_t> buffer(1024);
  Result<std::size_t> n = std::size_t{0};
  while ((n = client.readApplicationData(buffer)) && *n == 0) {
    flush(client);
    if (!receive(client)) break;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), TlsErrc::ReceivedHandshakeFailure);
  closeConnection();
  EXPECT_TRUE(serverResult_.renegotiationRefused);
}

}  // namespace
}  // namespace vexa::tls::tls12_client_test
