// TLS 1.0-1.2 record protection against OpenSSL's own TLS stack (libssl):
// an OpenSSL client and server shake hands in memory for each suite and
// version libssl offers here, and the engine's sealer and opener, keyed from
// the session's master secret through OpenSSL's TLS1-PRF (not the engine's
// PRF), take part in their records:
//   - the client's encrypted Finished opens with the engine's client-side
//     opener; the engine's sealer seals it again (the same bytes where the
//     record carries no IV or nonce of the sender's choice) and the server
//     accepts that record instead;
//   - the server's Finished and application data of 1 to 20000 bytes open
//     with the engine's server-side opener (in TLS 1.0 CBC libssl sends an
//     empty record before each write: those open too);
//   - application data of 0 to 16384 bytes and a close_notify sealed by the
//     engine reach the server's SSL_read.
// libssl here is built without the 3DES and RC4 suites; those are checked
// against the tests' record writer only (tls12_record_protection_test.cpp).
#include "tls/record/tls12_record_protection.hpp"

#include "tls/hex.hpp"
#include "tls/record/tls12_record_reference.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace vexa::tls::tls12_record_interop_test {
namespace {

using test::check;
using test::openWire;
using test::randomBytes;
using test::splitRecords;
using test::toHex;
using test::WireRecord;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Self-signed RSA and ECDSA server certificates, made once per process.
struct ServerIdentities {
  test::TestCertificate rsa;
  test::TestCertificate ecdsa;
};
const ServerIdentities& identities() {
  static const ServerIdentities ids{
      test::issueCertificate({.commonName = "rsa.test"}, test::makeKey(test::KeyType::Rsa2048),
                             nullptr),
      test::issueCertificate({.commonName = "ecdsa.test"}, test::makeKey(test::KeyType::P256),
                             nullptr)};
  return ids;
}

// libssl's name of the suite `id`, empty when libssl does not offer it.
std::string openSslName(uint16_t id) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  check(ctx && SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0") == 1, "cipher list");
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_protocol_id(c) == id) return SSL_CIPHER_get_name(c);
  }
  return {};
}

// One end's memory BIOs: `in` is what it reads, `out` what it wrote.
struct Pipes {
  BIO* in;
  BIO* out;
};

std::vector<uint8_t> take(BIO* bio) {
  std::vector<uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
  if (!out.empty())
    check(BIO_read(bio, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()),
          "BIO_read");
  return out;
}

void give(BIO* bio, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  check(BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())) ==
            static_cast<int>(bytes.size()),
        "BIO_write");
}

std::vector<uint8_t> join(const std::vector<WireRecord>& records) {
  std::vector<uint8_t> out;
  for (const auto& r : records) {
    const auto bytes = r.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The key block from the session's master secret and randoms, computed with
// OpenSSL's TLS1-PRF: MD5-SHA1 for TLS 1.0 and 1.1, the suite's hash in 1.2.
std::vector<uint8_t> keyBlock(SSL* ssl, const CipherSuite& suite, uint16_t version) {
  std::vector<uint8_t> master(48);
  master.resize(SSL_SESSION_get_master_key(SSL_get_session(ssl), master.data(), master.size()));
  check(master.size() == 48, "master secret");
  const std::string label = "key expansion";
  std::vector<uint8_t> seed(label.begin(), label.end());
  std::vector<uint8_t> random(32);
  check(SSL_get_server_random(ssl, random.data(), random.size()) == 32, "server random");
  seed.insert(seed.end(), random.begin(), random.end());
  check(SSL_get_client_random(ssl, random.data(), random.size()) == 32, "client random");
  seed.insert(seed.end(), random.begin(), random.end());

  std::string digest = version < kTls12                      ? "MD5-SHA1"
                       : suite.hash == HashAlgorithm::Sha384 ? "SHA384"
                                                             : "SHA256";
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(tls12KeyBlockLayout(suite, version).total());
  const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  check(ok, "TLS1-PRF");
  return out;
}

struct InteropCase {
  const CipherSuite* suite;
  uint16_t version;
};

std::vector<InteropCase> interopCases() {
  std::vector<InteropCase> out;
  for (const CipherSuite& suite : kCipherSuites) {
    if (suite.isTls13() || suite.cipher == BulkCipher::TripleDesCbc ||
        suite.cipher == BulkCipher::Rc4) {
      continue;
    }
    for (uint16_t v : {kTls10, kTls11, kTls12}) {
      if (suite.usableWith(v)) out.push_back({&suite, v});
    }
  }
  return out;
}

std::string caseName(const testing::TestParamInfo<InteropCase>& info) {
  std::string name(info.param.suite->name.substr(4));  // without "TLS_"
  return name + (info.param.version == kTls10   ? "_v10"
                 : info.param.version == kTls11 ? "_v11"
                                                : "_v12");
}

class Tls12RecordInterop : public testing::TestWithParam<InteropCase> {};

TEST_P(Tls12RecordInterop, OpenSslAndTheEngineReadEachOthersRecords) {
  const CipherSuite& suite = *GetParam().suite;
  const uint16_t version = GetParam().version;
  const std::string name = openSslName(suite.id);
  ASSERT_FALSE(name.empty()) << "libssl does not offer " << suite.name;

  // --- Both ends, this suite and version only.
  SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  for (SSL_CTX* ctx : {serverCtx.get(), clientCtx.get()}) {
    SSL_CTX_set_security_level(ctx, 0);
    check(SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, version) == 1 &&
              SSL_CTX_set_cipher_list(ctx, (name + ":@SECLEVEL=0").c_str()) == 1,
          "context setup");
    // Plain MAC-then-encrypt records, no ticket in the server's last flight.
    SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_TICKET);
  }
  const bool ecdsa = suite.keyExchange == SuiteKeyExchange::EcdheEcdsa;
  const test::TestCertificate& identity = ecdsa ? identities().ecdsa : identities().rsa;
  check(SSL_CTX_use_certificate(serverCtx.get(), identity.cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(serverCtx.get(), identity.key.get()) == 1,
        "server identity");
  SslPtr server(SSL_new(serverCtx.get()));
  SslPtr client(SSL_new(clientCtx.get()));
  const Pipes serverPipes{BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
  const Pipes clientPipes{BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
  SSL_set_bio(server.get(), serverPipes.in, serverPipes.out);
  SSL_set_bio(client.get(), clientPipes.in, clientPipes.out);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  auto stepWaits = [](SSL* ssl) {
    const int r = SSL_do_handshake(ssl);
    return r == 1 || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
  };

  // --- ClientHello; the server's first flight; the client's last one.
  ASSERT_TRUE(stepWaits(client.get()));
  give(serverPipes.in, take(clientPipes.out));
  ASSERT_TRUE(stepWaits(server.get()));
  give(clientPipes.in, take(serverPipes.out));
  ASSERT_TRUE(stepWaits(client.get()));
  auto flight = splitRecords(take(clientPipes.out));
  // ClientKeyExchange, ChangeCipherSpec, Finished.
  ASSERT_EQ(flight.size(), 3u);
  ASSERT_EQ(flight[1].header.type, ContentType::ChangeCipherSpec);
  ASSERT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.get())), suite.id);
  ASSERT_EQ(SSL_version(client.get()), version);

  const auto block = keyBlock(client.get(), suite, version);
  const auto keys = splitTls12KeyBlock(block, tls12KeyBlockLayout(suite, version));

  // --- The client's Finished: opened, sealed again by the engine, and that
  // record sent in its place.
  auto clientOpener = makeTls12Opener(suite, version, keys.client);
  auto clientSealer = makeTls12Sealer(suite, version, keys.client);
  ASSERT_TRUE(clientOpener.ok() && clientSealer.ok());
  const auto finished = openWire(**clientOpener, flight[2]);
  ASSERT_TRUE(finished.ok()) << finished.error->message();
  EXPECT_EQ(finished.type, ContentType::Handshake);
  ASSERT_EQ(finished.content.size(), 16u);
  EXPECT_EQ(finished.content[0], 20);  // HandshakeType finished, 12 bytes of verify_data
  std::vector<uint8_t> resealed;
  ASSERT_TRUE((*clientSealer)->seal(ContentType::Handshake, finished.content, resealed).ok());
  // The same bytes, except where a record carries an IV or nonce of the
  // sender's choice: explicit CBC IVs, and GCM's explicit nonce (libssl
  // starts it at a random value, the engine at the sequence number).
  const bool gcm = suite.cipher == BulkCipher::Aes128Gcm || suite.cipher == BulkCipher::Aes256Gcm;
  const bool cbc = !suite.isAead() && suite.cipher != BulkCipher::Rc4;
  if (!gcm && !(cbc && version != kTls10)) {
    EXPECT_EQ(toHex(resealed), toHex(flight[2].bytes()));
  }
  flight[2] = splitRecords(resealed).at(0);
  give(serverPipes.in, join(flight));
  ASSERT_EQ(SSL_do_handshake(server.get()), 1) << "the server refused the engine's Finished";

  // --- The server's ChangeCipherSpec and Finished.
  auto serverOpener = makeTls12Opener(suite, version, keys.server);
  ASSERT_TRUE(serverOpener.ok());
  const auto serverFlight = splitRecords(take(serverPipes.out));
  ASSERT_EQ(serverFlight.size(), 2u);
  ASSERT_EQ(serverFlight[0].header.type, ContentType::ChangeCipherSpec);
  const auto serverFinished = openWire(**serverOpener, serverFlight[1]);
  ASSERT_TRUE(serverFinished.ok()) << serverFinished.error->message();
  EXPECT_EQ(serverFinished.type, ContentType::Handshake);
  ASSERT_EQ(serverFinished.content.size(), 16u);
  EXPECT_EQ(serverFinished.content[0], 20);

  // --- Server to engine.
  for (std::size_t size : {1, 2, 15, 16, 17, 31, 255, 256, 1000, 4096, 16383, 16384, 20000}) {
    SCOPED_TRACE("from the server: " + std::to_string(size));
    const auto data = randomBytes(size);
    ASSERT_EQ(SSL_write(server.get(), data.data(), static_cast<int>(size)), static_cast<int>(size));
    std::vector<uint8_t> received;
    for (const WireRecord& record : splitRecords(take(serverPipes.out))) {
      EXPECT_EQ(record.header.version, version);
      const auto opened = openWire(**serverOpener, record);
      ASSERT_TRUE(opened.ok()) << opened.error->message();
      EXPECT_EQ(opened.type, ContentType::ApplicationData);
      received.insert(received.end(), opened.content.begin(), opened.content.end());
    }
    EXPECT_EQ(received, data);
  }

  // --- Engine to server.
  std::vector<uint8_t> buffer(20000);
  for (std::size_t size : {0, 1, 15, 16, 17, 20, 255, 1000, 16383, 16384}) {
    SCOPED_TRACE("to the server: " + std::to_string(size));
    const auto data = randomBytes(size);
    std::vector<uint8_t> record;
    ASSERT_TRUE((*clientSealer)->seal(ContentType::ApplicationData, data, record).ok());
    give(serverPipes.in, record);
    const int n = SSL_read(server.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (size == 0) {
      EXPECT_EQ(SSL_get_error(server.get(), n), SSL_ERROR_WANT_READ);
    } else {
      ASSERT_EQ(n, static_cast<int>(size)) << SSL_get_error(server.get(), n);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    }
  }
  std::vector<uint8_t> closeNotify;
  const uint8_t alert[] = {1, 0};  // warning, close_notify
  ASSERT_TRUE((*clientSealer)->seal(ContentType::Alert, alert, closeNotify).ok());
  give(serverPipes.in, closeNotify);
  const int n = SSL_read(server.get(), buffer.data(), static_cast<int>(buffer.size()));
  EXPECT_EQ(SSL_get_error(server.get(), n), SSL_ERROR_ZERO_RETURN);
}

INSTANTIATE_TEST_SUITE_P(SuitesAndVersions, Tls12RecordInterop, testing::ValuesIn(interopCases()),
                         caseName);

}  // namespace
}  // namespace vexa::tls::tls12_record_interop_test
