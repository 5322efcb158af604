// The TLS client engine against a scripted TLS 1.3 server that misbehaves on
// request (scripted_tls_server.hpp), in-process and without threads.
//
// First the server behaves, in every form the engine supports; then one table
// of cases per server message, then the record layer, then the time after
// the handshake. Each case changes one thing and states the client's error
// (code and text) and so the alert it must send; the server reads that alert
// back, in the clear or under the client's keys.
#include "tls/handshake/tls_client.hpp"

#include "scripted_tls_server.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_layer.hpp"
#include "tls/test_certificates.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::tls_client_misbehaviour_test {
namespace {

using test::Bytes;
using test::ExtensionList;
using test::HandshakeOut;
using test::RecordOut;
using test::ScriptedTlsServer;
using test::ServerHelloFields;
using test::ServerScript;
using test::removeExtension;
using test::setExtension;

constexpr const char* kServerName = "proxy.vexa.test";
constexpr uint8_t kHandshake = static_cast<uint8_t>(ContentType::Handshake);
constexpr uint8_t kApplicationData = static_cast<uint8_t>(ContentType::ApplicationData);
constexpr uint8_t kAlert = static_cast<uint8_t>(ContentType::Alert);
constexpr uint8_t kChangeCipherSpec = static_cast<uint8_t>(ContentType::ChangeCipherSpec);

// --- The test's certificates: one CA and leaves for kServerName on P-256,
// P-384 and RSA 2048, made once for the whole program.

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

struct Pki {
  test::TestCertificate ca;
  test::TestCertificate p256;
  test::TestCertificate p384;
  test::TestCertificate rsa;
  // Leaves whose keyUsage leaves out digitalSignature (the chain still
  // verifies: a TLS server's leaf may serve key agreement or encipherment),
  // and one without keyUsage, which may serve every use.
  test::TestCertificate p256KeyAgreementOnly;
  test::TestCertificate rsaKeyEnciphermentOnly;
  test::TestCertificate p256NoKeyUsage;
  std::unique_ptr<X509_STORE, StoreFree> store;
  std::unique_ptr<CertificateVerifier> verifier;
};

test::TestCertificate issueLeaf(test::KeyType type, const test::TestCertificate& ca,
                                std::string keyUsage = {}) {
  test::CertificateTemplate shape;
  shape.commonName = kServerName;
  shape.subjectAltName = std::string("DNS:") + kServerName;
  shape.keyUsage = std::move(keyUsage);
  return test::issueCertificate(shape, test::makeKey(type), &ca);
}

const Pki& pki() {
  static const Pki instance = [] {
    Pki p;
    test::CertificateTemplate caShape;
    caShape.commonName = "vexa misbehaviour test CA";
    caShape.isCa = true;
    p.ca = test::issueCertificate(caShape, test::makeKey(test::KeyType::P256), nullptr);
    p.p256 = issueLeaf(test::KeyType::P256, p.ca);
    p.p384 = issueLeaf(test::KeyType::P384, p.ca);
    p.rsa = issueLeaf(test::KeyType::Rsa2048, p.ca);
    p.p256KeyAgreementOnly = issueLeaf(test::KeyType::P256, p.ca, "critical,keyAgreement");
    p.rsaKeyEnciphermentOnly = issueLeaf(test::KeyType::Rsa2048, p.ca, "critical,keyEncipherment");
    p.p256NoKeyUsage = issueLeaf(test::KeyType::P256, p.ca, "none");
    p.store.reset(X509_STORE_new());
    X509_STORE_add_cert(p.store.get(), p.ca.cert.get());
    p.verifier = std::make_unique<CertificateVerifier>(p.store.get());
    return p;
  }();
  return instance;
}

ServerScript scriptWith(const test::TestCertificate& leaf) {
  ServerScript script;
  script.certificates = {leaf.der()};
  script.key = leaf.key.get();
  return script;
}

TlsClientOptions clientOptions(RandomSource& random) {
  TlsClientOptions options;
  options.profile = &chrome133Profile();
  options.serverName = kServerName;
  options.random = &random;
  options.verifier = pki().verifier.get();
  return options;
}

// --- Moving bytes.

Bytes takeOutput(TlsClient& client) {
  const auto pending = client.pendingOutput();
  Bytes out(pending.begin(), pending.end());
  client.consumeOutput(out.size());
  return out;
}

void give(TlsClient& client, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = client.receiveBuffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  client.commitReceived(bytes.size());
}

// Hands the server whatever the client queued.
void forward(TlsClient& client, ScriptedTlsServer& server) {
  auto answer = server.receive(takeOutput(client));
  if (!answer) ADD_FAILURE() << answer.error().message();
}

// Runs the handshake: the client's bytes to the server and the server's
// answer back, `chunk` bytes at a time with the handshake advanced after
// each, until the client completes or fails. What the client queued last
// (its Finished flight, or its alert) has reached the server on return. A
// handshake where both sides wait fails with an error of no tls code.
Result<void> handshake(TlsClient& client, ScriptedTlsServer& server,
                       std::size_t chunk = SIZE_MAX) {
  if (auto r = client.start(); !r) return r;
  for (int round = 0; round < 8; ++round) {
    auto answer = server.receive(takeOutput(client));
    if (!answer) {
      ADD_FAILURE() << answer.error().message();
      return answer.error();
    }
    if (answer->empty()) return Error("stalled: the client waits for a server that waits too");
    Result<TlsClient::Progress> progress = TlsClient::Progress::NeedInput;
    std::size_t at = 0;
    while (at < answer->size()) {
      const std::size_t n = std::min(chunk, answer->size() - at);
      give(client, std::span(*answer).subspan(at, n));
      at += n;
      progress = client.advanceHandshake();
      if (!progress || *progress == TlsClient::Progress::Done) break;
    }
    if (progress && *progress == TlsClient::Progress::NeedInput) continue;
    if (progress) give(client, std::span(*answer).subspan(at));  // for the reads that follow
    forward(client, server);
    if (!progress) return progress.error();
    return {};
  }
  return Error("the handshake does not end");
}

// What the client made of bytes delivered after the handshake.
struct Reading {
  std::string data;  // the application data read before any error
  std::optional<Error> error;
};

// Gives `bytes` to the client and reads every byte of application data they
// hold; what the client queued on the way (a KeyUpdate, an alert) then goes
// to the server.
Reading deliver(TlsClient& client, ScriptedTlsServer& server, const Bytes& bytes) {
  give(client, bytes);
  Reading reading;
  std::array<uint8_t, 3000> buffer{};  // smaller than a record: partial reads
  for (;;) {
    auto n = client.readApplicationData(buffer);
    if (!n) {
      reading.error = n.error();
      break;
    }
    if (*n == 0) break;
    reading.data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  forward(client, server);
  return reading;
}

Bytes concat(std::initializer_list<Result<Bytes>> parts) {
  Bytes out;
  for (const auto& part : parts) {
    if (!part) {
      ADD_FAILURE() << part.error().message();
      continue;
    }
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

void clientWrites(TlsClient& client, ScriptedTlsServer& server, std::string_view text) {
  auto r = client.writeApplicationData(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(r) << r.error().message();
  forward(client, server);
}

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// --- Expectations.

// `pattern` is the exact text, or a prefix followed by '*'.
void expectMessage(const std::string& actual, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    EXPECT_THAT(actual, ::testing::StartsWith(pattern.substr(0, pattern.size() - 1)));
  } else {
    EXPECT_EQ(actual, pattern);
  }
}

// The client's alert, as the server received it: the one its error names,
// fatal; none for an error without an alert (a received alert, the end of
// the server's data). Once the client has taken the server's key share the
// alert must be protected; before, it can only go in the clear.
void expectClientAlert(const ScriptedTlsServer& server, std::error_code code,
                       bool keysAgreed) {
  const auto expected = alertToSend(code);
  const auto& got = server.clientAlert();
  if (!expected) {
    EXPECT_FALSE(got) << "the client sent alert " << (got ? int(got->description) : 0);
    return;
  }
  ASSERT_TRUE(got) << "the client sent no alert";
  EXPECT_EQ(got->level, static_cast<uint8_t>(AlertLevel::Fatal));
  EXPECT_EQ(got->description, static_cast<uint8_t>(*expected))
      << "got " << alertName(static_cast<AlertDescription>(got->description)) << ", expected "
      << alertName(*expected);
  EXPECT_EQ(got->wasProtected, keysAgreed)
      << (keysAgreed ? "alert in the clear after the keys were agreed" : "alert protected before any keys");
}

// --- Cases.

using ScriptEdit = std::function<void(ServerScript&)>;

ScriptEdit serverHello(std::function<void(ServerHelloFields&)> edit) {
  return [edit](ServerScript& s) { s.editServerHello = edit; };
}

// A HelloRetryRequest for P-256 (the client sends no share of it), edited.
ScriptEdit helloRetry(std::function<void(ServerHelloFields&)> edit) {
  return [edit](ServerScript& s) {
    s.group = group::kSecp256r1;
    s.editHelloRetryRequest = edit;
  };
}

// The server picks X25519MLKEM768, for which the client sent a share, and
// its ServerHello carries the hybrid share (ciphertext || X25519 key) edited.
ScriptEdit hybridShare(std::function<void(Bytes& share)> edit) {
  return [edit](ServerScript& s) {
    s.group = group::kX25519MlKem768;
    s.editServerHello = [edit](ServerHelloFields& sh) {
      for (auto& e : sh.extensions) {
        if (e.type != extension::kKeyShare) continue;
        Bytes share(e.body.begin() + 4, e.body.end());  // after group and length
        edit(share);
        e.body = test::keyShareBody(group::kX25519MlKem768, share);
      }
    };
  };
}

ScriptEdit encryptedExtensions(std::function<void(ExtensionList&)> edit) {
  return [edit](ServerScript& s) { s.editEncryptedExtensions = edit; };
}

// Edits the message of `type` in the encrypted part of the main flight.
ScriptEdit message(uint8_t type, std::function<void(Bytes& body)> edit) {
  return [type, edit](ServerScript& s) {
    s.editMessage = [type, edit](HandshakeOut& m) {
      if (m.type == type) edit(m.body);
    };
  };
}

ScriptEdit flight(std::function<void(std::vector<RecordOut>&)> edit) {
  return [edit](ServerScript& s) { s.editFlight = edit; };
}

// The flight's record that carries the handshake message of `type`.
std::vector<RecordOut>::iterator recordOf(std::vector<RecordOut>& records, uint8_t type) {
  auto it = std::find_if(records.begin(), records.end(), [type](const RecordOut& r) {
    return r.type == kHandshake && !r.content.empty() && r.content[0] == type;
  });
  if (it == records.end()) throw std::logic_error("no such message in the flight");
  return it;
}

std::vector<RecordOut>::iterator changeCipherSpecOf(std::vector<RecordOut>& records) {
  return std::find_if(records.begin(), records.end(),
                      [](const RecordOut& r) { return r.type == kChangeCipherSpec; });
}

struct FailureCase {
  const char* name;
  ScriptEdit setup;
  TlsErrc code;
  std::string message;  // exact, or a prefix and '*'
  // The client ended up with other keys than the server's, so the server
  // cannot read its alert, only see that one protected record came.
  bool keysDiffer = false;
};

// Runs a handshake against the case's server; it must fail with the case's
// error, the client's alert must have reached the server, and the client
// must stay failed without sending anything more.
void expectHandshakeFailure(const FailureCase& c,
                            const test::TestCertificate& leaf = pki().p256) {
  SCOPED_TRACE(c.name);
  auto script = scriptWith(leaf);
  c.setup(script);
  ScriptedTlsServer server(std::move(script));
  SystemRandom random;
  TlsClient client(clientOptions(random));
  auto r = handshake(client, server);
  ASSERT_FALSE(r) << "the handshake completed";
  EXPECT_EQ(r.error().code(), make_error_code(c.code)) << r.error().message();
  expectMessage(r.error().message(), c.message);
  if (c.keysDiffer) {
    EXPECT_FALSE(server.clientAlert());
    EXPECT_EQ(server.unreadableClientRecords(), 1);
  } else {
    expectClientAlert(server, r.error().code(), client.negotiated().version != 0);
    EXPECT_EQ(server.unreadableClientRecords(), 0);
  }
  EXPECT_FALSE(client.handshakeComplete());
  EXPECT_FALSE(client.holdsHandshakeState()) << "a failed handshake keeps its state";
  auto again = client.advanceHandshake();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), r.error().code());
  EXPECT_TRUE(client.pendingOutput().empty());
}

Bytes bytesOf(std::size_t n, uint8_t value) { return Bytes(n, value); }

// `zeros` zero bytes compressed by streaming from a small buffer: a few
// hundred bytes that expand far beyond any claim.
Bytes brotliZeros(std::size_t zeros) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_MAX_WINDOW_BITS);
  const Bytes chunk(1 << 20, 0);
  Bytes out;
  Bytes buffer(1 << 16);
  std::size_t fed = 0;
  for (;;) {
    const bool finishing = fed >= zeros;
    std::size_t availableIn = finishing ? 0 : std::min(chunk.size(), zeros - fed);
    fed += availableIn;
    const uint8_t* nextIn = chunk.data();
    do {
      std::size_t availableOut = buffer.size();
      uint8_t* nextOut = buffer.data();
      if (!BrotliEncoderCompressStream(encoder.get(),
                                       finishing ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                       &availableIn, &nextIn, &availableOut, &nextOut, nullptr)) {
        throw std::runtime_error("brotli compression failed");
      }
      out.insert(out.end(), buffer.data(), nextOut);
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder.get()));
    if (finishing && BrotliEncoderIsFinished(encoder.get())) return out;
  }
}

// The last eight bytes of a ServerHello.random from a server that
// negotiated TLS 1.2 (`tls12`) or TLS 1.1 and below while able to do 1.3.
void setDowngradeSentinel(ServerHelloFields& sh, bool tls12) {
  const std::array<uint8_t, 8> tail = {'D', 'O', 'W', 'N', 'G', 'R', 'D',
                                       static_cast<uint8_t>(tls12 ? 1 : 0)};
  std::copy(tail.begin(), tail.end(), sh.random.end() - 8);
}

// A TLS 1.2 answer: no supported_versions, no key_share, an ECDHE suite.
void answerAsTls12(ServerHelloFields& sh) {
  removeExtension(sh.extensions, extension::kSupportedVersions);
  removeExtension(sh.extensions, extension::kKeyShare);
  sh.cipherSuite = 0xC02F;  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
}

// A NewSessionTicket body: lifetime, age_add, nonce, ticket, extensions.
Bytes ticketBody(const Bytes& ticket, const Bytes& extensions = {}) {
  Bytes out;
  ByteWriter w(out);
  w.u32(7200);
  w.u32(0x01020304);
  w.u8Prefixed([](ByteWriter& nonce) { nonce.u8(0); });
  w.u16Prefixed([&](ByteWriter& t) { t.bytes(ticket); });
  w.u16Prefixed([&](ByteWriter& e) { e.bytes(extensions); });
  return out;
}

// =========================================================================
// The server behaves.

TEST(TlsClientScriptedServer, CompletesTheHandshakeAndExchangesDataInEveryForm) {
  const Bytes cookie = bytesOf(40, 0xC0);
  const struct {
    const char* name;
    ScriptEdit setup;
    const test::TestCertificate* leaf;
    uint16_t suite;
    uint16_t group;
    uint16_t scheme;
    bool retried;
    std::string alpn;
    bool applicationSettings;
    std::size_t chunk = SIZE_MAX;
    bool seeded = false;
  } cases[] = {
      {"x25519, AES-128-GCM, ECDSA P-256", [](ServerScript&) {}, &pki().p256, 0x1301,
       group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"X25519MLKEM768", [](ServerScript& s) { s.group = group::kX25519MlKem768; }, &pki().p256,
       0x1301, group::kX25519MlKem768, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"X25519MLKEM768, seeded hello, AES-256-GCM, every byte alone",
       [](ServerScript& s) {
         s.group = group::kX25519MlKem768;
         s.cipherSuite = 0x1302;
       },
       &pki().p256, 0x1302, group::kX25519MlKem768, sigscheme::kEcdsaSecp256r1Sha256, false, "",
       false, 1, true},
      {"AES-256-GCM with SHA-384", [](ServerScript& s) { s.cipherSuite = 0x1302; }, &pki().p256,
       0x1302, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"ChaCha20-Poly1305", [](ServerScript& s) { s.cipherSuite = 0x1303; }, &pki().p256, 0x1303,
       group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"P-256 after a HelloRetryRequest", [](ServerScript& s) { s.group = group::kSecp256r1; },
       &pki().p256, 0x1301, group::kSecp256r1, sigscheme::kEcdsaSecp256r1Sha256, true, "", false},
      {"P-384 after a HelloRetryRequest with a cookie, AES-256",
       [&](ServerScript& s) {
         s.group = group::kSecp384r1;
         s.helloRetryCookie = cookie;
         s.cipherSuite = 0x1302;
       },
       &pki().p256, 0x1302, group::kSecp384r1, sigscheme::kEcdsaSecp256r1Sha256, true, "", false},
      {"HelloRetryRequest with a cookie alone",
       [&](ServerScript& s) { s.helloRetryCookie = cookie; }, &pki().p256, 0x1301,
       group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, true, "", false},
      {"ALPN h2 with application settings",
       [](ServerScript& s) {
         s.alpn = "h2";
         s.applicationSettings = extension::kApplicationSettings;
       },
       &pki().p256, 0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "h2", true},
      {"ALPN http/1.1", [](ServerScript& s) { s.alpn = "http/1.1"; }, &pki().p256, 0x1301,
       group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "http/1.1", false},
      {"brotli CompressedCertificate", [](ServerScript& s) { s.compressCertificate = true; },
       &pki().p256, 0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"CertificateRequest", [](ServerScript& s) { s.requestCertificate = true; }, &pki().p256,
       0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"ECH retry configurations (two, one of them empty), ignored",
       encryptedExtensions([](auto& list) {
         list.push_back({extension::kEncryptedClientHello,
                         {0, 11, 0xfe, 0x0d, 0, 3, 1, 2, 3, 0xfe, 0x0d, 0, 0}});
       }),
       &pki().p256, 0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"RSA certificate, RSA-PSS", [](ServerScript&) {}, &pki().rsa, 0x1301, group::kX25519,
       sigscheme::kRsaPssRsaeSha256, false, "", false},
      {"ECDSA P-384 certificate", [](ServerScript&) {}, &pki().p384, 0x1301, group::kX25519,
       sigscheme::kEcdsaSecp384r1Sha384, false, "", false},
      {"certificate without keyUsage", [](ServerScript&) {}, &pki().p256NoKeyUsage, 0x1301,
       group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"no change_cipher_spec from the server",
       [](ServerScript& s) { s.changeCipherSpec = false; }, &pki().p256, 0x1301, group::kX25519,
       sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"skipped records up to their limits: change_cipher_spec, user_canceled, empty",
       flight([](auto& records) {
         auto at = changeCipherSpecOf(records) + 1;
         std::vector<RecordOut> skipped(RecordLayer::kMaxCompatibilityChangeCipherSpecs - 1,
                                        {kChangeCipherSpec, {1}, RecordOut::Form::Plain});
         for (int i = 0; i < RecordLayer::kMaxWarningAlertsInARow; ++i) {
           skipped.push_back({kAlert, {1, 90}, RecordOut::Form::Protected});
         }
         for (int i = 0; i < RecordLayer::kMaxEmptyRecordsInARow; ++i) {
           skipped.push_back({kApplicationData, {}, RecordOut::Form::Protected});
         }
         records.insert(at, skipped.begin(), skipped.end());
       }),
       &pki().p256, 0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"OCSP response and SCTs in the certificate entry (both requested)",
       message(handshake_type::kCertificate,
               [](Bytes& body) {
                 // status_request: ocsp(1), a one-byte response; SCT: an empty list.
                 body = test::certificateBody({pki().p256.der()}, {},
                                              {0, 13, 0, 5, 0, 5, 1, 0, 0, 1, 0x30, 0, 18, 0, 0});
               }),
       &pki().p256, 0x1301, group::kX25519, sigscheme::kEcdsaSecp256r1Sha256, false, "", false},
      {"every byte alone, seeded hello, after a HelloRetryRequest",
       [&](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.helloRetryCookie = cookie;
         s.alpn = "h2";
         s.applicationSettings = extension::kApplicationSettings;
         s.requestCertificate = true;
         s.compressCertificate = true;
       },
       &pki().p256, 0x1301, group::kSecp256r1, sigscheme::kEcdsaSecp256r1Sha256, true, "h2", true,
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = scriptWith(*c.leaf);
    c.setup(script);
    const Bytes expectedCookie = script.helloRetryCookie;
    const bool requestCertificate = script.requestCertificate;
    ScriptedTlsServer server(std::move(script));
    std::array<uint8_t, 32> seed{};
    seed[0] = 0x5E;
    SeededRandom seeded(seed);
    SystemRandom system;
    RandomSource& random = c.seeded ? static_cast<RandomSource&>(seeded) : system;
    TlsClient client(clientOptions(random));

    EXPECT_TRUE(client.holdsHandshakeState());
    auto r = handshake(client, server, c.chunk);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(client.handshakeComplete());
    // Key pairs, handshake secrets, the profile and the random source are
    // gone with the handshake.
    EXPECT_FALSE(client.holdsHandshakeState());
    EXPECT_TRUE(server.handshakeComplete()) << "the client's Finished did not reach the server";
    const auto& n = client.negotiated();
    EXPECT_EQ(n.version, kTls13);
    EXPECT_EQ(n.cipherSuite, c.suite);
    EXPECT_EQ(n.group, c.group);
    EXPECT_EQ(n.signatureScheme, c.scheme);
    EXPECT_EQ(n.helloRetried, c.retried);
    EXPECT_EQ(n.alpn, c.alpn);
    EXPECT_EQ(n.applicationSettings, c.applicationSettings);
    EXPECT_EQ(n.leafCertificate, c.leaf->der());
    // What the client sent on the way: one change_cipher_spec in all, its
    // settings and its empty Certificate when asked, the cookie echoed.
    EXPECT_EQ(server.clientChangeCipherSpecs(), 1);
    EXPECT_EQ(server.clientSentEncryptedExtensions(), c.applicationSettings);
    EXPECT_EQ(server.clientSentCertificate(), requestCertificate);
    EXPECT_EQ(server.helloRetried(), c.retried);
    if (!expectedCookie.empty()) {
      ASSERT_TRUE(server.secondClientHello());
      EXPECT_EQ(server.secondClientHello()->cookie, expectedCookie);
      EXPECT_FALSE(server.firstClientHello()->cookie);
    }

    // Both ways, small and over several records.
    const std::string large = patterned(40000);
    auto reading = deliver(client, server,
                           concat({server.applicationData("hello from the server"),
                                   server.applicationData(large)}));
    EXPECT_FALSE(reading.error) << reading.error->message();
    EXPECT_EQ(reading.data, "hello from the server" + large);
    clientWrites(client, server, "hello from the client");
    clientWrites(client, server, large);
    EXPECT_EQ(server.receivedData(), "hello from the client" + large);
    EXPECT_FALSE(server.clientAlert());
  }
}

// =========================================================================
// ServerHello.

TEST(TlsClientScriptedServer, RefusesAMisbehavingServerHello) {
  const std::string invalidVersion = "tls: server selected an invalid version";
  const std::string unrequested = "tls: server sent an unrequested extension";
  const std::string notAllowed = "tls: extension not allowed in ServerHello";
  const std::string noShare = "tls: server selected a group without our key share";
  const FailureCase cases[] = {
      {"legacy_version 0x0301", serverHello([](auto& sh) { sh.legacyVersion = 0x0301; }),
       TlsErrc::SentIllegalParameter, invalidVersion},
      {"legacy_version 0x0304", serverHello([](auto& sh) { sh.legacyVersion = 0x0304; }),
       TlsErrc::SentIllegalParameter, invalidVersion},
      {"supported_versions 0x0303",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kSupportedVersions, test::u16Bytes(0x0303)); }),
       TlsErrc::SentIllegalParameter, invalidVersion},
      {"supported_versions 0x0303 and the TLS 1.2 downgrade sentinel",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kSupportedVersions, test::u16Bytes(0x0303));
         setDowngradeSentinel(sh, true);
       }),
       TlsErrc::SentIllegalParameter, invalidVersion},
      {"supported_versions 0x0305",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kSupportedVersions, test::u16Bytes(0x0305)); }),
       TlsErrc::SentIllegalParameter, invalidVersion},
      {"supported_versions of three bytes",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kSupportedVersions, {3, 4, 0}); }),
       TlsErrc::SentDecodeError, "tls: malformed supported_versions"},
      // The TLS 1.3 server echoes the compatibility session id, which a
      // TLS 1.2 server may only do to resume it.
      {"a TLS 1.2 answer", serverHello(answerAsTls12), TlsErrc::SentIllegalParameter,
       "tls: server resumed a session that was not offered"},
      {"a TLS 1.2 answer without an extension block",
       serverHello([](auto& sh) {
         answerAsTls12(sh);
         sh.extensionBlock = false;
       }),
       TlsErrc::SentIllegalParameter, "tls: server resumed a session that was not offered"},
      {"a TLS 1.2 answer with the TLS 1.2 downgrade sentinel",
       serverHello([](auto& sh) {
         answerAsTls12(sh);
         setDowngradeSentinel(sh, true);
       }),
       TlsErrc::SentIllegalParameter, "tls: downgrade attempt detected"},
      {"a TLS 1.1 answer with the TLS 1.1 downgrade sentinel",
       serverHello([](auto& sh) {
         answerAsTls12(sh);
         sh.legacyVersion = 0x0302;
         setDowngradeSentinel(sh, false);
       }),
       TlsErrc::SentIllegalParameter, "tls: downgrade attempt detected"},
      {"a TLS 1.1 answer (not offered)",
       serverHello([](auto& sh) {
         answerAsTls12(sh);
         sh.legacyVersion = 0x0302;
       }),
       TlsErrc::SentProtocolVersion, "tls: server selected an unsupported protocol version"},
      {"session id echo differs", serverHello([](auto& sh) { sh.sessionId[5] ^= 1; }),
       TlsErrc::SentIllegalParameter, "tls: server echoed a different session id"},
      {"session id echo empty", serverHello([](auto& sh) { sh.sessionId.clear(); }),
       TlsErrc::SentIllegalParameter, "tls: server echoed a different session id"},
      {"cipher suite not offered (TLS_AES_128_CCM_SHA256)",
       serverHello([](auto& sh) { sh.cipherSuite = 0x1304; }), TlsErrc::SentIllegalParameter,
       "tls: server chose an unconfigured cipher suite"},
      {"a TLS 1.2 cipher suite the client offered",
       serverHello([](auto& sh) { sh.cipherSuite = 0xC02F; }), TlsErrc::SentIllegalParameter,
       "tls: server chose an unconfigured cipher suite"},
      {"compression method 1", serverHello([](auto& sh) { sh.compressionMethod = 1; }),
       TlsErrc::SentIllegalParameter, "tls: server selected a compression method"},
      {"key_share for P-256, offered without a share",
       serverHello([](auto& sh) {
         Bytes point(65, 0x11);
         point[0] = 4;
         setExtension(sh.extensions, extension::kKeyShare, test::keyShareBody(group::kSecp256r1, point));
       }),
       TlsErrc::SentIllegalParameter, noShare},
      {"key_share for P-521, not offered",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kKeyShare, test::keyShareBody(group::kSecp521r1, Bytes(133, 4)));
       }),
       TlsErrc::SentIllegalParameter, noShare},
      {"x25519 share of small order",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kKeyShare, test::keyShareBody(group::kX25519, Bytes(32, 0)));
       }),
       TlsErrc::SentIllegalParameter, "tls: x25519: the server's key share *"},
      {"x25519 share of 31 bytes",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kKeyShare, test::keyShareBody(group::kX25519, Bytes(31, 9)));
       }),
       TlsErrc::SentDecodeError, "tls: x25519: the server's key share is 31 bytes long, not 32"},
      {"X25519MLKEM768 share one byte short",
       hybridShare([](Bytes& share) { share.pop_back(); }), TlsErrc::SentDecodeError,
       "tls: X25519MLKEM768: the server's key share is 1119 bytes long, not 1120"},
      {"X25519MLKEM768 share with the ciphertext alone",
       hybridShare([](Bytes& share) { share.resize(1088); }), TlsErrc::SentDecodeError,
       "tls: X25519MLKEM768: the server's key share is 1088 bytes long, not 1120"},
      {"X25519MLKEM768 share whose X25519 half has small order",
       hybridShare([](Bytes& share) { std::fill(share.begin() + 1088, share.end(), 0); }),
       TlsErrc::SentIllegalParameter, "tls: X25519MLKEM768: X25519 *"},
      // A forged ciphertext decapsulates to the implicit-rejection secret:
      // the keys differ from the server's and its first protected record
      // does not authenticate.
      {"X25519MLKEM768 ciphertext with one bit flipped",
       hybridShare([](Bytes& share) { share[100] ^= 0x01; }), TlsErrc::SentBadRecordMac,
       "tls: record does not authenticate", true},
      {"X25519MLKEM768 halves swapped",
       hybridShare([](Bytes& share) {
         std::rotate(share.begin(), share.begin() + 1088, share.end());
       }),
       TlsErrc::SentBadRecordMac, "tls: record does not authenticate", true},
      {"missing key_share",
       serverHello([](auto& sh) { removeExtension(sh.extensions, extension::kKeyShare); }),
       TlsErrc::SentMissingExtension, "tls: ServerHello without key_share"},
      {"supported_versions twice",
       serverHello([](auto& sh) { sh.extensions.push_back(sh.extensions.front()); }),
       TlsErrc::SentIllegalParameter, "tls: duplicate extension in server message"},
      {"pre_shared_key, not offered",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kPreSharedKey, {0, 0}}); }),
       TlsErrc::SentUnsupportedExtension, unrequested},
      {"early_data, not offered",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kEarlyData, {}}); }),
       TlsErrc::SentUnsupportedExtension, unrequested},
      {"cookie outside a HelloRetryRequest",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kCookie, {0, 1, 7}}); }),
       TlsErrc::SentUnsupportedExtension, unrequested},
      {"server_name, which belongs in EncryptedExtensions",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kServerName, {}}); }),
       TlsErrc::SentIllegalParameter, notAllowed},
      {"ALPN, which belongs in EncryptedExtensions",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kAlpn, test::alpnBody({"h2"})}); }),
       TlsErrc::SentIllegalParameter, notAllowed},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// HelloRetryRequest.

TEST(TlsClientScriptedServer, RefusesAMisbehavingHelloRetryRequest) {
  const FailureCase cases[] = {
      {"a second HelloRetryRequest",
       [](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.secondHelloRetry = true;
       },
       TlsErrc::SentUnexpectedMessage, "tls: second HelloRetryRequest"},
      {"a TLS 1.2 ServerHello after it",
       [](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.editServerHello = answerAsTls12;
       },
       TlsErrc::SentIllegalParameter, "tls: server selected an invalid version"},
      {"a group whose share was sent (x25519)",
       helloRetry([](auto& hrr) { setExtension(hrr.extensions, extension::kKeyShare, test::u16Bytes(group::kX25519)); }),
       TlsErrc::SentIllegalParameter, "tls: HelloRetryRequest selects group x25519, whose share was sent"},
      {"a group not offered (P-521)",
       helloRetry([](auto& hrr) { setExtension(hrr.extensions, extension::kKeyShare, test::u16Bytes(group::kSecp521r1)); }),
       TlsErrc::SentIllegalParameter, "tls: HelloRetryRequest selects group 0x0019, which was not offered"},
      {"neither a group nor a cookie",
       helloRetry([](auto& hrr) { removeExtension(hrr.extensions, extension::kKeyShare); }),
       TlsErrc::SentIllegalParameter, "tls: HelloRetryRequest that would not change the ClientHello"},
      {"a key_share with a share, as a ServerHello has it",
       helloRetry([](auto& hrr) {
         setExtension(hrr.extensions, extension::kKeyShare, test::keyShareBody(group::kSecp256r1, Bytes(65, 4)));
       }),
       TlsErrc::SentDecodeError, "tls: malformed key_share"},
      {"an empty cookie",
       helloRetry([](auto& hrr) { hrr.extensions.push_back({extension::kCookie, {0, 0}}); }),
       TlsErrc::SentDecodeError, "tls: malformed cookie"},
      {"without supported_versions",
       helloRetry([](auto& hrr) { removeExtension(hrr.extensions, extension::kSupportedVersions); }),
       TlsErrc::SentProtocolVersion, "tls: server selected an unsupported protocol version"},
      {"a TLS 1.2 cipher suite", helloRetry([](auto& hrr) { hrr.cipherSuite = 0xC02B; }),
       TlsErrc::SentIllegalParameter, "tls: server chose an unconfigured cipher suite"},
      {"ServerHello after it echoing the HelloRetryRequest's cookie",
       [](ServerScript& s) {
         s.helloRetryCookie = {1, 2, 3};
         s.editServerHello = [](ServerHelloFields& sh) {
           sh.extensions.push_back({extension::kCookie, {0, 3, 1, 2, 3}});
         };
       },
       TlsErrc::SentIllegalParameter, "tls: extension not allowed in ServerHello"},
      {"ServerHello after it with another cipher suite",
       [](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.editServerHello = [](ServerHelloFields& sh) { sh.cipherSuite = 0x1302; };
       },
       TlsErrc::SentIllegalParameter, "tls: cipher suite changed after HelloRetryRequest"},
      {"ServerHello after it with another group (x25519, whose share is gone)",
       [](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.editServerHello = [](ServerHelloFields& sh) {
           setExtension(sh.extensions, extension::kKeyShare, test::keyShareBody(group::kX25519, Bytes(32, 9)));
         };
       },
       TlsErrc::SentIllegalParameter, "tls: server selected a group without our key share"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// EncryptedExtensions.

TEST(TlsClientScriptedServer, RefusesMisbehavingEncryptedExtensions) {
  const std::string noMatchingProtocol = "tls: application settings without a matching protocol";
  const FailureCase cases[] = {
      {"early_data, not offered",
       encryptedExtensions([](auto& list) { list.push_back({extension::kEarlyData, {}}); }),
       TlsErrc::SentUnsupportedExtension, "tls: server sent an unrequested extension"},
      {"ALPN protocol not offered",
       encryptedExtensions([](auto& list) { list.push_back({extension::kAlpn, test::alpnBody({"spdy/3"})}); }),
       TlsErrc::SentIllegalParameter, "tls: server selected an unoffered protocol"},
      {"ALPN with two names",
       encryptedExtensions([](auto& list) { list.push_back({extension::kAlpn, test::alpnBody({"h2", "http/1.1"})}); }),
       TlsErrc::SentDecodeError, "tls: malformed application_layer_protocol_negotiation"},
      {"ALPN with an empty name",
       encryptedExtensions([](auto& list) { list.push_back({extension::kAlpn, test::alpnBody({""})}); }),
       TlsErrc::SentDecodeError, "tls: malformed application_layer_protocol_negotiation"},
      {"application_settings without ALPN",
       [](ServerScript& s) { s.applicationSettings = extension::kApplicationSettings; },
       TlsErrc::SentIllegalParameter, noMatchingProtocol},
      {"application_settings for http/1.1, which has none",
       [](ServerScript& s) {
         s.alpn = "http/1.1";
         s.applicationSettings = extension::kApplicationSettings;
       },
       TlsErrc::SentIllegalParameter, noMatchingProtocol},
      {"application_settings under the code point not sent",
       [](ServerScript& s) {
         s.alpn = "h2";
         s.applicationSettings = extension::kApplicationSettingsOld;
       },
       TlsErrc::SentUnsupportedExtension, "tls: server sent an unrequested extension"},
      {"ALPN twice",
       [](ServerScript& s) {
         s.alpn = "h2";
         s.editEncryptedExtensions = [](ExtensionList& list) { list.push_back(list.front()); };
       },
       TlsErrc::SentIllegalParameter, "tls: duplicate extension in server message"},
      {"key_share, which belongs in ServerHello",
       encryptedExtensions([](auto& list) {
         list.push_back({extension::kKeyShare, test::keyShareBody(group::kX25519, Bytes(32, 9))});
       }),
       TlsErrc::SentIllegalParameter, "tls: extension not allowed in EncryptedExtensions"},
      {"server_name with a body",
       encryptedExtensions([](auto& list) { list.push_back({extension::kServerName, {0, 0}}); }),
       TlsErrc::SentDecodeError, "tls: malformed server_name"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// The retry configurations the server may send to a client that sent GREASE
// ECH are of no use to it, but their syntax is checked.
TEST(TlsClientScriptedServer, RefusesMalformedEchRetryConfigurations) {
  const auto echAnswer = [](Bytes body) {
    return encryptedExtensions([body](auto& list) {
      list.push_back({extension::kEncryptedClientHello, body});
    });
  };
  const std::string malformed = "tls: malformed encrypted_client_hello";
  const FailureCase cases[] = {
      {"empty", echAnswer({}), TlsErrc::SentDecodeError, malformed},
      {"one byte", echAnswer({0}), TlsErrc::SentDecodeError, malformed},
      {"an empty list", echAnswer({0, 0}), TlsErrc::SentDecodeError, malformed},
      {"a list longer than the extension", echAnswer({0, 9, 0xfe, 0x0d, 0, 0}),
       TlsErrc::SentDecodeError, malformed},
      {"bytes behind the list", echAnswer({0, 4, 0xfe, 0x0d, 0, 0, 7}), TlsErrc::SentDecodeError,
       malformed},
      {"a configuration cut short", echAnswer({0, 5, 0xfe, 0x0d, 0, 2, 1}),
       TlsErrc::SentDecodeError, malformed},
      {"a configuration without its length", echAnswer({0, 2, 0xfe, 0x0d}),
       TlsErrc::SentDecodeError, malformed},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// Certificate and CompressedCertificate.

// Replaces the Certificate message with a CompressedCertificate body.
ScriptEdit compressedCertificate(std::function<Bytes()> body) {
  return [body](ServerScript& s) {
    s.editMessage = [body](HandshakeOut& m) {
      if (m.type != handshake_type::kCertificate) return;
      m.type = handshake_type::kCompressedCertificate;
      m.body = body();
    };
  };
}

TEST(TlsClientScriptedServer, RefusesAMisbehavingCertificate) {
  const Bytes leaf = pki().p256.der();
  const Bytes plain = test::certificateBody({leaf});
  const Bytes stream = test::brotliCompress(plain);
  const Bytes bomb = brotliZeros(std::size_t{64} << 20);
  ASSERT_LT(bomb.size(), 4096u);
  Bytes trailing = leaf;
  trailing.push_back(0);
  const FailureCase cases[] = {
      {"CertificateRequest with a non-empty context",
       [](ServerScript& s) {
         s.requestCertificate = true;
         message(handshake_type::kCertificateRequest, [](Bytes& body) {
           body.erase(body.begin());  // the empty context's length byte
           body.insert(body.begin(), {2, 0xC7, 0x01});
         })(s);
       },
       TlsErrc::SentIllegalParameter,
       "tls: CertificateRequest with a non-empty context in the handshake"},
      {"non-empty request context",
       message(handshake_type::kCertificate,
               [&](Bytes& body) { body = test::certificateBody({leaf}, Bytes{1, 2, 3}); }),
       TlsErrc::SentIllegalParameter, "tls: server sent a non-empty certificate request context"},
      {"empty certificate list",
       message(handshake_type::kCertificate, [](Bytes& body) { body = test::certificateBody({}); }),
       TlsErrc::SentDecodeError, "tls: server sent an empty certificate list"},
      {"garbage in place of DER",
       message(handshake_type::kCertificate,
               [](Bytes& body) { body = test::certificateBody({{0x30, 0x03, 0x01, 0x02, 0x03}}); }),
       TlsErrc::SentBadCertificate, "tls: failed to parse certificate from server: *"},
      {"DER followed by a byte",
       message(handshake_type::kCertificate,
               [&](Bytes& body) { body = test::certificateBody({trailing}); }),
       TlsErrc::SentBadCertificate, "tls: failed to parse certificate from server: trailing data"},
      {"ALPN in a certificate entry",
       message(handshake_type::kCertificate,
               [&](Bytes& body) { body = test::certificateBody({leaf}, {}, {0, 4, 0, 16, 0, 0}); }),
       TlsErrc::SentUnsupportedExtension,
       "tls: server sent unrequested extension 16 in a certificate entry"},
      {"SCT list twice in a certificate entry",
       message(handshake_type::kCertificate,
               [&](Bytes& body) {
                 body = test::certificateBody({leaf}, {}, {0, 8, 0, 18, 0, 0, 0, 18, 0, 0});
               }),
       TlsErrc::SentIllegalParameter, "tls: server sent extension 18 twice in a certificate entry"},
      {"compressed, claiming 16 MiB",
       compressedCertificate([&] { return test::compressedCertificateBody(2, 0xFFFFFF, stream); }),
       TlsErrc::SentBadCertificate,
       "tls: failed to decompress certificate: claimed length 16777215 exceeds the limit of "
       "1048576 bytes"},
      {"compressed, claiming one byte over the limit",
       compressedCertificate([&] { return test::compressedCertificateBody(2, (1 << 20) + 1, stream); }),
       TlsErrc::SentBadCertificate,
       "tls: failed to decompress certificate: claimed length 1048577 exceeds the limit of "
       "1048576 bytes"},
      {"compressed, a brotli bomb of 64 MiB claimed as 4000 bytes",
       compressedCertificate([&] { return test::compressedCertificateBody(2, 4000, bomb); }),
       TlsErrc::SentBadCertificate,
       "tls: failed to decompress certificate: stream holds more than the 4000 bytes claimed"},
      {"compressed, claiming one byte more than the stream holds",
       compressedCertificate([&] {
         return test::compressedCertificateBody(2, static_cast<uint32_t>(plain.size() + 1), stream);
       }),
       TlsErrc::SentBadCertificate,
       fmt::format("tls: failed to decompress certificate: stream holds {} bytes, not the {} claimed",
                   plain.size(), plain.size() + 1)},
      {"compressed with zlib, not offered",
       compressedCertificate([&] { return test::compressedCertificateBody(1, static_cast<uint32_t>(plain.size()), stream); }),
       TlsErrc::SentIllegalParameter,
       "tls: server compressed its certificate with algorithm 1, which was not offered"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// CertificateVerify.

TEST(TlsClientScriptedServer, RefusesAMisbehavingCertificateVerify) {
  const struct {
    FailureCase c;
    const test::TestCertificate* leaf;
  } cases[] = {
      {{"scheme not offered (ed25519)",
        [](ServerScript& s) { s.signatureScheme = sigscheme::kEd25519; },
        TlsErrc::SentIllegalParameter,
        "tls: server used signature scheme ed25519, which was not offered"},
       &pki().p256},
      {{"bad ECDSA signature", [](ServerScript& s) { s.corruptSignature = true; },
        TlsErrc::SentDecryptError, "tls: invalid ecdsa_secp256r1_sha256 signature from the server"},
       &pki().p256},
      {{"bad RSA-PSS signature", [](ServerScript& s) { s.corruptSignature = true; },
        TlsErrc::SentDecryptError, "tls: invalid rsa_pss_rsae_sha256 signature from the server"},
       &pki().rsa},
      {{"RSA PKCS#1 v1.5, offered for TLS 1.2 only",
        [](ServerScript& s) { s.signatureScheme = sigscheme::kRsaPkcs1Sha256; },
        TlsErrc::SentIllegalParameter,
        "tls: server used signature scheme rsa_pkcs1_sha256, which is not allowed in TLS 1.3"},
       &pki().rsa},
      {{"ECDSA P-384 scheme with a P-256 key",
        [](ServerScript& s) { s.signatureScheme = sigscheme::kEcdsaSecp384r1Sha384; },
        TlsErrc::SentIllegalParameter,
        "tls: signature scheme ecdsa_secp384r1_sha384 does not match the curve of the "
        "certificate's key"},
       &pki().p256},
      {{"ECDSA P-256 scheme with a P-384 key",
        [](ServerScript& s) { s.signatureScheme = sigscheme::kEcdsaSecp256r1Sha256; },
        TlsErrc::SentIllegalParameter,
        "tls: signature scheme ecdsa_secp256r1_sha256 does not match the curve of the "
        "certificate's key"},
       &pki().p384},
      {{"RSA-PSS scheme with an ECDSA key",
        [](ServerScript& s) { s.signatureScheme = sigscheme::kRsaPssRsaeSha256; },
        TlsErrc::SentIllegalParameter,
        "tls: signature scheme rsa_pss_rsae_sha256 does not match the certificate's *"},
       &pki().p256},
      {{"empty signature",
        message(handshake_type::kCertificateVerify, [](Bytes& body) { body = {0x04, 0x03, 0, 0}; }),
        TlsErrc::SentDecodeError, "tls: malformed CertificateVerify"},
       &pki().p256},
      // The signature would verify; the certificate does not let the key
      // make it.
      {{"P-256 leaf for key agreement only", [](ServerScript&) {},
        TlsErrc::SentUnsupportedCertificate,
        "tls: certificate's key usage does not allow digital signatures"},
       &pki().p256KeyAgreementOnly},
      {{"RSA leaf for key encipherment only", [](ServerScript&) {},
        TlsErrc::SentUnsupportedCertificate,
        "tls: certificate's key usage does not allow digital signatures"},
       &pki().rsaKeyEnciphermentOnly},
  };
  for (const auto& c : cases) expectHandshakeFailure(c.c, *c.leaf);
}

// =========================================================================
// Finished, and the order of the encrypted messages.

TEST(TlsClientScriptedServer, RefusesAMissingOrWrongFinishedAndMessagesOutOfOrder) {
  const auto drop = [](uint8_t type) {
    return flight([type](auto& records) { records.erase(recordOf(records, type)); });
  };
  const FailureCase cases[] = {
      {"wrong verify_data", message(handshake_type::kFinished, [](Bytes& body) { body[7] ^= 0x80; }),
       TlsErrc::SentDecryptError, "tls: the server's Finished does not verify"},
      {"verify_data one byte short", message(handshake_type::kFinished, [](Bytes& body) { body.pop_back(); }),
       TlsErrc::SentDecryptError, "tls: the server's Finished does not verify"},
      {"application data in place of Finished",
       flight([](auto& records) {
         *recordOf(records, handshake_type::kFinished) =
             RecordOut{kApplicationData, {'G', 'E', 'T'}, RecordOut::Form::Protected};
       }),
       TlsErrc::SentUnexpectedMessage, "tls: application data during the handshake"},
      {"NewSessionTicket before Finished",
       flight([](auto& records) {
         records.insert(recordOf(records, handshake_type::kFinished),
                        RecordOut{kHandshake,
                                  test::handshakeMessage(handshake_type::kNewSessionTicket,
                                                         ticketBody({1, 2, 3})),
                                  RecordOut::Form::Protected});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 4 in state wait Finished"},
      {"EncryptedExtensions missing", drop(handshake_type::kEncryptedExtensions),
       TlsErrc::SentUnexpectedMessage,
       "tls: unexpected handshake message 11 in state wait EncryptedExtensions"},
      {"Certificate missing", drop(handshake_type::kCertificate), TlsErrc::SentUnexpectedMessage,
       "tls: unexpected handshake message 15 in state wait Certificate or CertificateRequest"},
      {"CertificateVerify missing", drop(handshake_type::kCertificateVerify),
       TlsErrc::SentUnexpectedMessage,
       "tls: unexpected handshake message 20 in state wait CertificateVerify"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// Records during the handshake.

TEST(TlsClientScriptedServer, RefusesMisbehavingRecordsDuringTheHandshake) {
  const std::string spansKeyChange = "tls: handshake message spans a key change";
  // Inserts `record` right after the compatibility change_cipher_spec.
  const auto afterChangeCipherSpecRepeated = [](std::size_t times, RecordOut record) {
    return flight([times, record](auto& records) {
      records.insert(changeCipherSpecOf(records) + 1, times, record);
    });
  };
  const auto afterChangeCipherSpec = [&](RecordOut record) {
    return afterChangeCipherSpecRepeated(1, std::move(record));
  };
  const FailureCase cases[] = {
      {"plaintext record of 2^14 + 1 bytes",
       flight([](auto& records) {
         records = {{kHandshake, Bytes((1 << 14) + 1, 2), RecordOut::Form::Plain}};
       }),
       TlsErrc::SentRecordOverflow, "tls: record of 16385 bytes over the limit of 16384"},
      {"protected record of 2^14 + 257 bytes",
       afterChangeCipherSpec({kApplicationData, Bytes((1 << 14) + 257, 0), RecordOut::Form::Plain}),
       TlsErrc::SentRecordOverflow, "tls: record of 16641 bytes over the limit of 16640"},
      {"ServerHello and the start of EncryptedExtensions in one plaintext record",
       flight([](auto& records) {
         auto ee = recordOf(records, handshake_type::kEncryptedExtensions);
         Bytes& first = records.front().content;
         first.insert(first.end(), ee->content.begin(), ee->content.begin() + 3);
         ee->content.erase(ee->content.begin(), ee->content.begin() + 3);
       }),
       TlsErrc::SentUnexpectedMessage, spansKeyChange},
      {"ServerHello and all of EncryptedExtensions in one plaintext record",
       flight([](auto& records) {
         auto ee = recordOf(records, handshake_type::kEncryptedExtensions);
         Bytes& first = records.front().content;
         first.insert(first.end(), ee->content.begin(), ee->content.end());
         records.erase(ee);
       }),
       TlsErrc::SentUnexpectedMessage, spansKeyChange},
      {"Finished and the start of a NewSessionTicket in one record",
       flight([](auto& records) {
         Bytes& finished = recordOf(records, handshake_type::kFinished)->content;
         finished.insert(finished.end(), {handshake_type::kNewSessionTicket, 0, 0});
       }),
       TlsErrc::SentUnexpectedMessage, spansKeyChange},
      {"EncryptedExtensions in the clear",
       flight([](auto& records) {
         recordOf(records, handshake_type::kEncryptedExtensions)->form = RecordOut::Form::Plain;
       }),
       TlsErrc::SentUnexpectedMessage, "tls: unprotected record after keys were set"},
      {"change_cipher_spec of 0x02",
       flight([](auto& records) { changeCipherSpecOf(records)->content = {2}; }),
       TlsErrc::SentUnexpectedMessage, "tls: malformed change_cipher_spec"},
      {"change_cipher_spec of two bytes",
       flight([](auto& records) { changeCipherSpecOf(records)->content = {1, 1}; }),
       TlsErrc::SentUnexpectedMessage, "tls: malformed change_cipher_spec"},
      {"protected change_cipher_spec",
       afterChangeCipherSpec({kChangeCipherSpec, {1}, RecordOut::Form::Protected}),
       TlsErrc::SentUnexpectedMessage, "tls: protected change_cipher_spec"},
      {"unknown content type 25 after ServerHello",
       flight([](auto& records) {
         records.insert(records.begin() + 1, RecordOut{25, {1, 2, 3}, RecordOut::Form::Plain});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: record of unknown content type 25"},
      {"protected record of unknown inner type 25",
       afterChangeCipherSpec({25, {1, 2, 3}, RecordOut::Form::Protected}),
       TlsErrc::SentUnexpectedMessage, "tls: protected record of unknown content type 25"},
      {"an HTTP answer instead of TLS",
       flight([](auto& records) {
         const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
         records = {{0, Bytes(http.begin(), http.end()), RecordOut::Form::Raw}};
       }),
       TlsErrc::SentUnexpectedMessage,
       "tls: the server's first bytes are not a TLS record (content type 72)"},
      {"application data before ServerHello",
       flight([](auto& records) {
         records.insert(records.begin(), RecordOut{kApplicationData, {1}, RecordOut::Form::Plain});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: application data before the keys"},
      {"empty handshake record before ServerHello",
       flight([](auto& records) {
         records.insert(records.begin(), RecordOut{kHandshake, {}, RecordOut::Form::Plain});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: empty handshake record"},
      {"alert of three bytes",
       flight([](auto& records) { records = {{kAlert, {2, 40, 0}, RecordOut::Form::Plain}}; }),
       TlsErrc::SentDecodeError, "tls: alert record of 3 bytes"},
      {"handshake_failure alert in place of ServerHello",
       flight([](auto& records) { records = {{kAlert, {2, 40}, RecordOut::Form::Plain}}; }),
       TlsErrc::ReceivedHandshakeFailure, "remote error: tls: handshake failure"},
      {"protected internal_error alert in place of Certificate",
       flight([](auto& records) {
         *recordOf(records, handshake_type::kCertificate) =
             RecordOut{kAlert, {2, 80}, RecordOut::Form::Protected};
       }),
       TlsErrc::ReceivedInternalError, "remote error: tls: internal error"},
      {"close_notify in place of ServerHello",
       flight([](auto& records) { records = {{kAlert, {1, 0}, RecordOut::Form::Plain}}; }),
       TlsErrc::PeerClosed, "tls: connection closed by the server"},
      // What a server sends without progress is bounded.
      {"one change_cipher_spec over the limit",
       flight([](auto& records) {
         records.insert(changeCipherSpecOf(records) + 1,
                        RecordLayer::kMaxCompatibilityChangeCipherSpecs,
                        {kChangeCipherSpec, {1}, RecordOut::Form::Plain});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: too many change_cipher_spec records"},
      {"one user_canceled warning over the limit before ServerHello",
       flight([](auto& records) {
         records.insert(records.begin(), RecordLayer::kMaxWarningAlertsInARow + 1,
                        {kAlert, {1, 90}, RecordOut::Form::Plain});
       }),
       TlsErrc::SentUnexpectedMessage, "tls: too many warning alerts in a row"},
      {"one empty protected record over the limit",
       afterChangeCipherSpecRepeated(RecordLayer::kMaxEmptyRecordsInARow + 1,
                                     {kApplicationData, {}, RecordOut::Form::Protected}),
       TlsErrc::SentUnexpectedMessage, "tls: too many empty records in a row"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// =========================================================================
// After the handshake.

// Completes a handshake with `script`.
struct Connection {
  SystemRandom random;
  std::unique_ptr<ScriptedTlsServer> server;
  std::unique_ptr<TlsClient> client;
};

std::unique_ptr<Connection> connect(ServerScript script) {
  auto c = std::make_unique<Connection>();
  c->server = std::make_unique<ScriptedTlsServer>(std::move(script));
  c->client = std::make_unique<TlsClient>(clientOptions(c->random));
  auto r = handshake(*c->client, *c->server);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return c;
}

TEST(TlsClientScriptedServer, AnswersAKeyUpdateRequestAndSwitchesKeys) {
  for (const bool requested : {true, false}) {
    SCOPED_TRACE(requested ? "update_requested" : "update_not_requested");
    auto c = connect(scriptWith(pki().p256));
    ASSERT_TRUE(c);
    auto& client = *c->client;
    auto& server = *c->server;
    // Twice: each update moves both sides one secret further.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const std::string fromServer = fmt::format("server data under its secret {}", round);
      auto reading = deliver(client, server,
                             concat({server.keyUpdate(requested), server.applicationData(fromServer)}));
      ASSERT_FALSE(reading.error) << reading.error->message();
      EXPECT_EQ(reading.data, fromServer);
      // The client's answer went out under its old key (the server opened
      // it so); the next record is under the next secret.
      EXPECT_EQ(server.clientKeyUpdates(), requested ? round : 0);
      const std::string fromClient = fmt::format("client data {}", round);
      clientWrites(client, server, fromClient);
      EXPECT_THAT(server.receivedData(), ::testing::EndsWith(fromClient));
    }
    EXPECT_FALSE(server.clientAlert());
  }
}

TEST(TlsClientScriptedServer, IgnoresNewSessionTickets) {
  auto c = connect(scriptWith(pki().p256));
  ASSERT_TRUE(c);
  auto& server = *c->server;
  // One ticket whole, one split over two records.
  const Bytes ticket = test::handshakeMessage(handshake_type::kNewSessionTicket,
                                              ticketBody(Bytes(100, 0x7A), {0, 42, 0, 4, 0, 0, 0x40, 0}));
  const Bytes firstHalf(ticket.begin(), ticket.begin() + 50);
  const Bytes secondHalf(ticket.begin() + 50, ticket.end());
  auto reading = deliver(*c->client, server,
                         concat({server.send({{kHandshake, ticket, RecordOut::Form::Protected}}),
                                 server.send({{kHandshake, firstHalf, RecordOut::Form::Protected}}),
                                 server.send({{kHandshake, secondHalf, RecordOut::Form::Protected}}),
                                 server.applicationData("after the tickets")}));
  ASSERT_FALSE(reading.error) << reading.error->message();
  EXPECT_EQ(reading.data, "after the tickets");
  EXPECT_FALSE(server.clientAlert());
  EXPECT_EQ(server.clientKeyUpdates(), 0);
}

// What a read leaves of a record waits for the next read while further
// bytes arrive behind it (and the receive buffer moves or grows to take
// them): the server's records of several sizes, with a KeyUpdate that asks
// for an answer and a ticket between them, reach the client `chunk` bytes
// at a time, each chunk followed by a single read of at most `read` bytes.
// The client's output leaves through takeOutput(), the buffer handed back
// each time.
TEST(TlsClientScriptedServer, KeepsWhatAReadLeavesOfARecordWhileMoreBytesArrive) {
  const struct {
    const char* name;
    std::size_t chunk;
    std::size_t read;
  } cases[] = {
      {"byte by byte, reads of one byte", 1, 1},
      {"odd chunks, reads shorter than a record", 777, 1000},
      {"about a record per chunk, reads of a few bytes", 16384 + 22, 10},
      {"large chunks, reads of a record and more", 40000, 20000},
      {"all at once, reads of one byte", SIZE_MAX, 1},
  };
  const std::string first = patterned(16384);
  const std::string second = "a short record";
  const std::string third = patterned(5000);
  const std::string fourth = patterned(16384 * 2 + 3);
  const Bytes ticket = test::handshakeMessage(handshake_type::kNewSessionTicket,
                                              ticketBody(Bytes(100, 0x7A)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(scriptWith(pki().p256));
    ASSERT_TRUE(conn);
    auto& client = *conn->client;
    auto& server = *conn->server;
    const Bytes bytes = concat({server.applicationData(first), server.applicationData(second),
                                server.keyUpdate(true), server.applicationData(third),
                                server.send({{kHandshake, ticket, RecordOut::Form::Protected}}),
                                server.applicationData(fourth)});
    std::string got;
    RecordBuffer out;
    std::vector<uint8_t> buffer(c.read);
    std::size_t at = 0;
    for (int reads = 0; reads < 1000000; ++reads) {
      const std::size_t n = std::min(c.chunk, bytes.size() - at);
      give(client, std::span(bytes).subspan(at, n));
      at += n;
      auto r = client.readApplicationData(buffer);
      ASSERT_TRUE(r) << r.error().message();
      got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*r));
      EXPECT_LE(client.bufferedApplicationData(), kMaxPlaintextLength);
      if (at == bytes.size() && *r == 0) break;
    }
    EXPECT_EQ(got, first + second + third + fourth);
    EXPECT_EQ(client.bufferedApplicationData(), 0u);
    EXPECT_TRUE(client.atRecordBoundary());

    // The KeyUpdate's answer, then data under the client's next key.
    ASSERT_TRUE(client.writeApplicationData(
        std::span(reinterpret_cast<const uint8_t*>(second.data()), second.size())));
    const auto pending = client.pendingOutput();
    const Bytes expected(pending.begin(), pending.end());
    client.takeOutput(out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
    EXPECT_TRUE(client.pendingOutput().empty());
    auto answer = server.receive(out);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(server.clientKeyUpdates(), 1);
    EXPECT_EQ(server.receivedData(), second);
    // Handed back, the buffer holds the next records alone; a take with
    // nothing pending empties it.
    ASSERT_TRUE(client.writeApplicationData(
        std::span(reinterpret_cast<const uint8_t*>(third.data()), third.size())));
    client.takeOutput(out);
    answer = server.receive(out);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(server.receivedData(), second + third);
    client.takeOutput(out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(server.clientAlert());
  }
}

// Records and messages that bring nothing are allowed up to their limits,
// and the counts start again after application data.
TEST(TlsClientScriptedServer, GoesOnAtTheLimitsOfWhatBringsNoData) {
  const auto repeated = [](int times, RecordOut record) {
    return [times, record](ScriptedTlsServer& s) {
      return s.send(std::vector<RecordOut>(static_cast<std::size_t>(times), record));
    };
  };
  const Bytes ticket = test::handshakeMessage(handshake_type::kNewSessionTicket, ticketBody({1}));
  const struct {
    const char* name;
    std::function<Result<Bytes>(ScriptedTlsServer&)> send;
  } cases[] = {
      {"empty records", repeated(RecordLayer::kMaxEmptyRecordsInARow,
                                 {kApplicationData, {}, RecordOut::Form::Protected})},
      {"user_canceled warnings", repeated(RecordLayer::kMaxWarningAlertsInARow,
                                          {kAlert, {1, 90}, RecordOut::Form::Protected})},
      {"NewSessionTickets", repeated(TlsClient::kMaxHandshakeMessagesWithoutData,
                                     {kHandshake, ticket, RecordOut::Form::Protected})},
      {"KeyUpdates that ask for nothing",
       [](ScriptedTlsServer& s) {
         Bytes out;
         for (int i = 0; i < TlsClient::kMaxHandshakeMessagesWithoutData; ++i) {
           auto update = s.keyUpdate(false);
           if (!update) return update;
           out.insert(out.end(), update->begin(), update->end());
         }
         return Result<Bytes>(std::move(out));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(scriptWith(pki().p256));
    ASSERT_TRUE(conn);
    auto& server = *conn->server;
    auto reading = deliver(*conn->client, server,
                           concat({c.send(server), server.applicationData("one"), c.send(server),
                                   server.applicationData("two")}));
    ASSERT_FALSE(reading.error) << reading.error->message();
    EXPECT_EQ(reading.data, "onetwo");
    EXPECT_FALSE(server.clientAlert());
  }
}

// A server that asks for KeyUpdates again and again and never reads: the
// client answers until its unsent output holds kMaxQueuedOutput bytes, then
// lets the answers that wait cover the requests; the data between them
// still arrives. Once the output left, a new request is answered again.
TEST(TlsClientScriptedServer, StopsAnsweringKeyUpdatesWhileItsOutputIsFull) {
  auto c = connect(scriptWith(pki().p256));
  ASSERT_TRUE(c);
  auto& client = *c->client;
  auto& server = *c->server;
  constexpr int kRequests = 2000;
  // One protected KeyUpdate record: header, message, type byte, tag.
  constexpr std::size_t kAnswer = 5 + 5 + 1 + 16;
  static_assert(kRequests * kAnswer > 2 * TlsClient::kMaxQueuedOutput);
  Bytes bytes;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes part = concat({server.keyUpdate(true), server.applicationData("x")});
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  give(client, bytes);
  std::string data;
  std::array<uint8_t, 64> buffer{};
  for (;;) {
    auto n = client.readApplicationData(buffer);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(data, std::string(kRequests, 'x'));
  const std::size_t queued = client.pendingOutput().size();
  EXPECT_GE(queued, TlsClient::kMaxQueuedOutput);
  EXPECT_LT(queued, TlsClient::kMaxQueuedOutput + kAnswer);
  ASSERT_EQ(queued % kAnswer, 0u);
  forward(client, server);
  EXPECT_EQ(server.clientKeyUpdates(), static_cast<int>(queued / kAnswer));
  // The answers left: a new request gets a new one.
  auto reading = deliver(client, server, concat({server.keyUpdate(true), server.applicationData("y")}));
  ASSERT_FALSE(reading.error) << reading.error->message();
  EXPECT_EQ(reading.data, "y");
  EXPECT_EQ(server.clientKeyUpdates(), static_cast<int>(queued / kAnswer) + 1);
  clientWrites(client, server, "under the client's newest keys");
  EXPECT_EQ(server.receivedData(), "under the client's newest keys");
  EXPECT_FALSE(server.clientAlert());
}

TEST(TlsClientScriptedServer, RefusesMisbehaviourAfterTheHandshake) {
  const struct {
    const char* name;
    std::function<Result<Bytes>(ScriptedTlsServer&)> send;
    TlsErrc code;
    std::string message;
    ScriptEdit setup = [](ServerScript&) {};
    std::string readFirst = "before";  // the data read before the failure
  } cases[] = {
      {"KeyUpdate with the value 2",
       [](auto& s) { return s.postHandshakeMessage(handshake_type::kKeyUpdate, Bytes{2}); },
       TlsErrc::SentIllegalParameter, "tls: invalid KeyUpdate request"},
      {"KeyUpdate of two bytes",
       [](auto& s) { return s.postHandshakeMessage(handshake_type::kKeyUpdate, Bytes{0, 0}); },
       TlsErrc::SentDecodeError, "tls: malformed KeyUpdate"},
      {"KeyUpdate and the start of the next message in one record",
       [](auto& s) {
         Bytes content = test::handshakeMessage(handshake_type::kKeyUpdate, Bytes{0});
         content.insert(content.end(), {handshake_type::kNewSessionTicket, 0});
         return s.send({{kHandshake, content, RecordOut::Form::Protected}});
       },
       TlsErrc::SentUnexpectedMessage, "tls: handshake message spans a key change"},
      {"NewSessionTicket with an empty ticket",
       [](auto& s) { return s.postHandshakeMessage(handshake_type::kNewSessionTicket, ticketBody({})); },
       TlsErrc::SentDecodeError, "tls: malformed NewSessionTicket"},
      {"NewSessionTicket cut short",
       [](auto& s) {
         Bytes body = ticketBody({1, 2, 3});
         body.pop_back();
         return s.postHandshakeMessage(handshake_type::kNewSessionTicket, body);
       },
       TlsErrc::SentDecodeError, "tls: malformed NewSessionTicket"},
      {"NewSessionTicket with early_data twice",
       [](auto& s) {
         return s.postHandshakeMessage(
             handshake_type::kNewSessionTicket,
             ticketBody({1, 2, 3}, {0, 42, 0, 4, 0, 0, 0x40, 0, 0, 42, 0, 4, 0, 0, 0x40, 0}));
       },
       TlsErrc::SentIllegalParameter, "tls: duplicate extension in server message"},
      {"CertificateRequest (no post-handshake authentication offered)",
       [](auto& s) {
         return s.postHandshakeMessage(handshake_type::kCertificateRequest,
                                       Bytes{1, 9, 0, 8, 0, 13, 0, 4, 0, 2, 4, 3});
       },
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 13 after the handshake"},
      {"a second Finished",
       [](auto& s) { return s.postHandshakeMessage(handshake_type::kFinished, Bytes(32, 1)); },
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 20 after the handshake"},
      {"change_cipher_spec",
       [](auto& s) { return s.send({{kChangeCipherSpec, {1}, RecordOut::Form::Plain}}); },
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec after the handshake"},
      {"application data between the pieces of a NewSessionTicket",
       [](auto& s) {
         const Bytes ticket =
             test::handshakeMessage(handshake_type::kNewSessionTicket, ticketBody({1, 2, 3}));
         return s.send({{kHandshake, Bytes(ticket.begin(), ticket.begin() + 6),
                         RecordOut::Form::Protected},
                        {kApplicationData, {'x'}, RecordOut::Form::Protected},
                        {kHandshake, Bytes(ticket.begin() + 6, ticket.end()),
                         RecordOut::Form::Protected}});
       },
       TlsErrc::SentUnexpectedMessage, "tls: application data inside a split handshake message"},
      {"change_cipher_spec right after the server's Finished, in its flight",
       [](auto&) { return Result<Bytes>(Bytes{}); }, TlsErrc::SentUnexpectedMessage,
       "tls: change_cipher_spec after the handshake",
       flight([](auto& records) {
         records.push_back({kChangeCipherSpec, {1}, RecordOut::Form::Plain});
       }),
       ""},
      {"handshake record in the clear",
       [](auto& s) {
         return s.send({{kHandshake,
                         test::handshakeMessage(handshake_type::kNewSessionTicket, ticketBody({1})),
                         RecordOut::Form::Plain}});
       },
       TlsErrc::SentUnexpectedMessage, "tls: unprotected record after keys were set"},
      {"record that does not authenticate",
       [](auto& s) {
         auto record = s.applicationData("tampered");
         if (record) record->back() ^= 1;
         return record;
       },
       TlsErrc::SentBadRecordMac, "tls: record does not authenticate"},
      {"record of 2^14 + 257 bytes",
       [](auto& s) { return s.send({{kApplicationData, Bytes((1 << 14) + 257, 0), RecordOut::Form::Plain}}); },
       TlsErrc::SentRecordOverflow, "tls: record of 16641 bytes over the limit of 16640"},
      {"fatal internal_error alert",
       [](auto& s) { return s.alert(AlertLevel::Fatal, AlertDescription::InternalError); },
       TlsErrc::ReceivedInternalError, "remote error: tls: internal error"},
      // What a server sends without progress is bounded.
      {"one empty record over the limit",
       [](auto& s) {
         return s.send(std::vector<RecordOut>(RecordLayer::kMaxEmptyRecordsInARow + 1,
                                              {kApplicationData, {}, RecordOut::Form::Protected}));
       },
       TlsErrc::SentUnexpectedMessage, "tls: too many empty records in a row"},
      {"one user_canceled warning over the limit",
       [](auto& s) {
         return s.send(std::vector<RecordOut>(RecordLayer::kMaxWarningAlertsInARow + 1,
                                              {kAlert, {1, 90}, RecordOut::Form::Protected}));
       },
       TlsErrc::SentUnexpectedMessage, "tls: too many warning alerts in a row"},
      {"one NewSessionTicket over the limit, in one record",
       [](auto& s) {
         Bytes content;
         const Bytes ticket = test::handshakeMessage(handshake_type::kNewSessionTicket, ticketBody({1}));
         for (int i = 0; i <= TlsClient::kMaxHandshakeMessagesWithoutData; ++i) {
           content.insert(content.end(), ticket.begin(), ticket.end());
         }
         return s.send({{kHandshake, content, RecordOut::Form::Protected}});
       },
       TlsErrc::SentUnexpectedMessage, "tls: too many handshake messages without application data"},
      {"one KeyUpdate over the limit, each asking for an answer",
       [](auto& s) {
         Bytes out;
         for (int i = 0; i <= TlsClient::kMaxHandshakeMessagesWithoutData; ++i) {
           auto update = s.keyUpdate(true);
           if (!update) return update;
           out.insert(out.end(), update->begin(), update->end());
         }
         return Result<Bytes>(std::move(out));
       },
       TlsErrc::SentUnexpectedMessage, "tls: too many handshake messages without application data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = scriptWith(pki().p256);
    c.setup(script);
    auto conn = connect(std::move(script));
    ASSERT_TRUE(conn);
    auto& client = *conn->client;
    auto& server = *conn->server;
    // Data before the misbehaviour is still delivered.
    auto reading = deliver(client, server, concat({server.applicationData("before"), c.send(server)}));
    EXPECT_EQ(reading.data, c.readFirst);
    ASSERT_TRUE(reading.error) << "the client read on";
    EXPECT_EQ(reading.error->code(), make_error_code(c.code)) << reading.error->message();
    expectMessage(reading.error->message(), c.message);
    expectClientAlert(server, reading.error->code(), true);
    // The connection stays failed both ways, and says nothing more.
    std::array<uint8_t, 16> buffer{};
    auto again = client.readApplicationData(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), make_error_code(c.code));
    const uint8_t data[] = {'x'};
    auto write = client.writeApplicationData(data);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code(), make_error_code(c.code));
    EXPECT_TRUE(client.pendingOutput().empty());
  }
}

TEST(TlsClientScriptedServer, CloseNotifyEndsTheServersDataOnly) {
  auto c = connect(scriptWith(pki().p256));
  ASSERT_TRUE(c);
  auto& client = *c->client;
  auto& server = *c->server;
  auto reading = deliver(client, server,
                         concat({server.applicationData("last words"),
                                 server.alert(AlertLevel::Warning, AlertDescription::CloseNotify)}));
  EXPECT_EQ(reading.data, "last words");
  ASSERT_TRUE(reading.error);
  EXPECT_EQ(reading.error->code(), make_error_code(TlsErrc::PeerClosed));
  EXPECT_EQ(reading.error->message(), "tls: connection closed by the server");
  EXPECT_FALSE(server.clientAlert()) << "the client answered the server's close_notify";
  // Reading again says the same; writing goes on until the client closes.
  std::array<uint8_t, 16> buffer{};
  auto again = client.readApplicationData(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), make_error_code(TlsErrc::PeerClosed));
  clientWrites(client, server, "still writing");
  EXPECT_EQ(server.receivedData(), "still writing");
  client.writeCloseNotify();
  forward(client, server);
  ASSERT_TRUE(server.clientAlert());
  EXPECT_EQ(server.clientAlert()->description, static_cast<uint8_t>(AlertDescription::CloseNotify));
  EXPECT_TRUE(server.clientAlert()->wasProtected);
}

}  // namespace
}  // namespace vexa::tls::tls_client_misbehaviour_test
