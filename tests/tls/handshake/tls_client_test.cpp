// The TLS client engine against OpenSSL's server (libssl), over a socket
// pair: the engine is driven by blocking reads and writes on one end, the
// server runs on a thread on the other. The server's certificates come from
// the testbed's CA (ECDSA P-256), trusted through a store of the CA alone.
#include "tls/handshake/tls_client.hpp"

#include "support/loopback_pair.hpp"
#include "testbed/certificate_authority.hpp"
#include "tls/protocol/tls_error.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::tls::tls_client_test {
namespace {

struct ServerSetup {
  std::string ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  std::string groups = "X25519:P-256:P-384";
  bool alpnH2 = false;
  bool requestClientCertificate = false;
  bool keyUpdateRequested = false;  // after the handshake, before echoing
};

// One OpenSSL server connection on `fd`: handshake, then echo until the
// client's close_notify. Records what it saw for the test to check.
struct ServerResult {
  bool handshakeOk = false;
  std::string cipher;
  std::string group;
  std::string alpn;
  std::string error;
};

int alpnSelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kH2[] = {'h', '2'};
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 2 && i + 1 + len <= inlen && std::memcmp(in + i + 1, kH2, 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void runServer(asio::ip::tcp::socket& socket, const testbed::Certificate& leaf,
               const ServerSetup& setup, ServerResult& result) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, setup.ciphersuites.c_str());
  SSL_CTX_set1_groups_list(ctx, setup.groups.c_str());
  SSL_CTX_use_certificate(ctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  SSL_CTX_set_num_tickets(ctx, 2);  // the client must skip them
  if (setup.alpnH2) SSL_CTX_set_alpn_select_cb(ctx, alpnSelectH2, nullptr);
  if (setup.requestClientCertificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, vexa::test::LoopbackPair::handleOf(socket));
  if (SSL_accept(ssl) == 1) {
    result.handshakeOk = true;
    result.cipher = SSL_get_cipher_name(ssl);
    const int nid = SSL_get_negotiated_group(ssl);
    result.group = nid != 0 ? OBJ_nid2sn(nid) : "";
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    if (setup.keyUpdateRequested) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    std::vector<char> buffer(65536);
    for (;;) {
      const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      if (SSL_write(ssl, buffer.data(), n) != n) break;
    }
    SSL_shutdown(ssl);
  } else {
    result.error = "handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testbed::CertificateAuthority::create("vexa test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    auto leaf = ca_->issue({"proxy.vexa.test"}, {"127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    leaf_.emplace(std::move(*leaf));
    store_ = X509_STORE_new();
    X509_STORE_add_cert(store_, ca_->certificate().cert.get());
    verifier_.emplace(store_);
  }
  void TearDown() override {
    X509_STORE_free(store_);
    if (server_.joinable()) server_.join();
  }

  // Starts the server thread and returns a client connected to it.
  TlsClient connect(const ServerSetup& setup, std::string serverName = "proxy.vexa.test",
                    std::string pin = "") {
    pair_.emplace();
    server_ = std::thread([this, &socket = pair_->second(), setup] {
      runServer(socket, *leaf_, setup, serverResult_);
    });
    TlsClientOptions options;
    options.profile = &chrome133Profile();
    options.serverName = std::move(serverName);
    options.random = &random_;
    options.verifier = &*verifier_;
    options.certificatePin = std::move(pin);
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
      flush(client);  // the Finished flight, or an alert
      if (!progress) return progress.error();
      if (*progress == TlsClient::Progress::Done) return {};
      if (!receive(client)) return Error("connection closed during the handshake");
    }
  }

  // Sends `data` and reads the echo back.
  std::string echo(TlsClient& client, const std::string& data) {
    EXPECT_TRUE(client.writeApplicationData(
        std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    EXPECT_TRUE(flush(client));
    std::string got;
    std::vector<uint8_t> buffer(7000);  // smaller than a record: partial reads
    while (got.size() < data.size()) {
      auto n = client.readApplicationData(buffer);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        break;
      }
      flush(client);  // a KeyUpdate answer
      if (*n == 0 && !receive(client)) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return got;
  }

  void closeAndJoin(TlsClient& client) {
    client.writeCloseNotify();
    flush(client);
    error_code ignored;
    pair_->first().shutdown(asio::socket_base::shutdown_send, ignored);
    server_.join();
  }

  std::optional<testbed::CertificateAuthority> ca_;
  std::optional<testbed::Certificate> leaf_;
  X509_STORE* store_ = nullptr;
  std::optional<CertificateVerifier> verifier_;
  SystemRandom random_;
  std::thread server_;
  std::optional<vexa::test::LoopbackPair> pair_;
  ServerResult serverResult_;
};

TEST_F(TlsClientTest, HandshakesAndEchoesAcrossSuitesGroupsAndServerOptions) {
  const struct {
    const char* name;
    ServerSetup setup;
    const char* cipher;
    const char* group;
    bool retried;
  } cases[] = {
      {"aes128 x25519", {.ciphersuites = "TLS_AES_128_GCM_SHA256"}, "TLS_AES_128_GCM_SHA256", "X25519", false},
      {"aes256", {.ciphersuites = "TLS_AES_256_GCM_SHA384"}, "TLS_AES_256_GCM_SHA384", "X25519", false},
      {"chacha", {.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256"}, "TLS_CHACHA20_POLY1305_SHA256", "X25519", false},
      // No share of ours fits: the server asks again for P-256.
      {"hello retry P-256", {.groups = "P-256"}, "TLS_AES_128_GCM_SHA256", "prime256v1", true},
      {"hello retry P-384 aes256", {.ciphersuites = "TLS_AES_256_GCM_SHA384", .groups = "P-384"},
       "TLS_AES_256_GCM_SHA384", "secp384r1", true},
      {"alpn h2", {.alpnH2 = true}, "TLS_AES_128_GCM_SHA256", "X25519", false},
      {"certificate request", {.requestClientCertificate = true}, "TLS_AES_128_GCM_SHA256", "X25519", false},
      {"key update requested", {.keyUpdateRequested = true}, "TLS_AES_128_GCM_SHA256", "X25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(c.setup);
    auto r = handshake(client);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(client.negotiated().helloRetried, c.retried);
    const std::string small = "hello";
    EXPECT_EQ(echo(client, small), small);
    std::string large(100000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    EXPECT_EQ(echo(client, large), large);
    closeAndJoin(client);
    EXPECT_TRUE(serverResult_.handshakeOk);
    EXPECT_EQ(serverResult_.cipher, c.cipher);
    EXPECT_EQ(serverResult_.group, c.group);
    if (c.setup.alpnH2) {
      EXPECT_EQ(client.negotiated().alpn, "h2");
      EXPECT_EQ(serverResult_.alpn, "h2");
    }
    pair_.reset();
  }
}

TEST_F(TlsClientTest, ServerCloseNotifyEndsTheReadSide) {
  auto client = connect({});
  ASSERT_TRUE(handshake(client));
  client.writeCloseNotify();
  flush(client);
  std::vector<uint8_t> buffer(1024);
  Result<std::size_t> n = std::size_t{0};
  while ((n = client.readApplicationData(buffer)) && *n == 0) {
    if (!receive(client)) break;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), TlsErrc::PeerClosed);
  server_.join();
}

TEST_F(TlsClientTest, RefusesCertificatesItCannotTrust) {
  const struct {
    const char* name;
    std::string serverName;
    std::string pin;
    bool trustCa;
    std::string error;
  } cases[] = {
      {"wrong name", "other.vexa.test", "", true,
       "tls: failed to verify certificate: x509: certificate is valid for proxy.vexa.test, "
       "not other.vexa.test"},
      {"untrusted", "proxy.vexa.test", "", false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"pin mismatch", "proxy.vexa.test", std::string(64, 'a'), true, ""},
      {"pin in capitals", "proxy.vexa.test", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pin = c.pin;
    if (std::string(c.name) == "pin in capitals") {
      pin = leaf_->sha256Hex();
      for (auto& ch : pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (!c.trustCa) {
      X509_STORE_free(store_);
      store_ = X509_STORE_new();
      verifier_.emplace(store_);
    }
    auto client = connect({}, c.serverName, pin);
    auto r = handshake(client);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_EQ(r.error().message(), "certificate fingerprint mismatch: expected " + pin +
                                         ", got " + leaf_->sha256Hex());
    }
    error_code ignored;
    pair_->first().shutdown(asio::socket_base::shutdown_both, ignored);
    server_.join();
    EXPECT_FALSE(serverResult_.handshakeOk);
    pair_.reset();
    if (!c.trustCa) {
      X509_STORE_add_cert(store_, ca_->certificate().cert.get());
    }
  }
}

TEST_F(TlsClientTest, MatchingPinIsAccepted) {
  auto client = connect({}, "proxy.vexa.test", leaf_->sha256Hex());
  auto r = handshake(client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(echo(client, "pinned"), "pinned");
  closeAndJoin(client);
}

}  // namespace
}  // namespace vexa::tls::tls_client_test
