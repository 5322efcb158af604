// The TLS client engine's TLS 1.2 handshake against a scripted TLS 1.2 server
// that misbehaves on request (scripted_tls12_server.hpp), in-process and
// without threads. The client sends Chrome 133's hello, which offers TLS 1.3
// and 1.2 (or, where a case says so, the same without TLS 1.3); the server
// answers as a TLS 1.2 server.
//
// First the good handshakes (whole and byte by byte), then one table of
// cases per server flight, then the time after the handshake. Each case
// changes one thing and states the client's error (code and text); the
// server reads the client's alert back, in the clear or under its keys.
#include "tls/handshake/tls_client.hpp"

#include "scripted_tls12_server.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_layer.hpp"
#include "tls/record/tls12_record_protection.hpp"
#include "tls/test_certificates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::tls::tls12_client_misbehaviour_test {
namespace {

using test::Bytes;
using test::HandshakeOut;
using test::RecordOut;
using test::ScriptedTls12Server;
using test::ServerHelloFields;
using test::setExtension;
using test::Tls12ServerScript;

constexpr const char* kServerName = "proxy.vexa.test";
constexpr uint8_t kHandshake = static_cast<uint8_t>(ContentType::Handshake);
constexpr uint8_t kChangeCipherSpec = static_cast<uint8_t>(ContentType::ChangeCipherSpec);
constexpr uint8_t kApplicationData = static_cast<uint8_t>(ContentType::ApplicationData);
constexpr uint8_t kAlert = static_cast<uint8_t>(ContentType::Alert);

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

struct Pki {
  test::TestCertificate ca;
  test::TestCertificate p256;
  test::TestCertificate rsa;
  // RSA leaves whose keyUsage allows one use only: signing (ECDHE_RSA) or
  // decrypting the premaster secret (RSA key transport).
  test::TestCertificate rsaSignatureOnly;
  test::TestCertificate rsaKeyEnciphermentOnly;
  std::unique_ptr<X509_STORE, StoreFree> store;
  std::unique_ptr<CertificateVerifier> verifier;
};

const Pki& pki() {
  static const Pki instance = [] {
    Pki p;
    p.ca = test::issueCertificate({.commonName = "vexa TLS 1.2 test CA", .isCa = true},
                                  test::makeKey(test::KeyType::P256), nullptr);
    const test::CertificateTemplate leaf{.commonName = kServerName,
                                         .subjectAltName = std::string("DNS:") + kServerName};
    p.p256 = test::issueCertificate(leaf, test::makeKey(test::KeyType::P256), &p.ca);
    p.rsa = test::issueCertificate(leaf, test::makeKey(test::KeyType::Rsa2048), &p.ca);
    test::CertificateTemplate oneUse = leaf;
    oneUse.keyUsage = "critical,digitalSignature";
    p.rsaSignatureOnly = test::issueCertificate(oneUse, test::makeKey(test::KeyType::Rsa2048), &p.ca);
    oneUse.keyUsage = "critical,keyEncipherment";
    p.rsaKeyEnciphermentOnly =
        test::issueCertificate(oneUse, test::makeKey(test::KeyType::Rsa2048), &p.ca);
    p.store.reset(X509_STORE_new());
    X509_STORE_add_cert(p.store.get(), p.ca.cert.get());
    p.verifier = std::make_unique<CertificateVerifier>(p.store.get());
    return p;
  }();
  return instance;
}

Tls12ServerScript scriptWith(const test::TestCertificate& leaf) {
  Tls12ServerScript script;
  script.certificates = {leaf.der()};
  script.key = leaf.key.get();
  if (EVP_PKEY_is_a(leaf.key.get(), "RSA")) {
    script.cipherSuite = 0xC02F;  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
  }
  return script;
}

// Chrome 133's hello without what belongs to TLS 1.3: a client whose best
// version is TLS 1.2 (no supported_versions; it offers TLS 1.0 to 1.2).
const ClientHelloProfile& withoutTls13() {
  static const ClientHelloProfile profile = [] {
    using K = ExtensionKind;
    ClientHelloProfile p = chrome133Profile();
    p.name = "chrome-133-without-tls13";
    std::erase_if(p.cipherSuites, [](uint16_t id) {
      const CipherSuite* suite = findCipherSuite(id);
      return suite != nullptr && suite->isTls13();
    });
    std::erase_if(p.extensions, [](K kind) {
      return kind == K::kSupportedVersions || kind == K::kKeyShare ||
             kind == K::kPskKeyExchangeModes || kind == K::kApplicationSettings ||
             kind == K::kEncryptedClientHelloGrease || kind == K::kCompressCertificate;
    });
    p.keyShareGroups.clear();
    p.supportedVersions.clear();
    p.applicationSettingsProtocols.clear();
    p.certificateCompressionAlgorithms.clear();
    return p;
  }();
  return profile;
}

// The last eight bytes of ServerHello.random from a server able to do
// better than it chose: "DOWNGRD" and 1 when it chose TLS 1.2 though it
// does TLS 1.3, 0 when it chose TLS 1.1 or older though it does TLS 1.2.
void setDowngradeSentinel(ServerHelloFields& sh, uint8_t last) {
  const std::array<uint8_t, 8> tail = {'D', 'O', 'W', 'N', 'G', 'R', 'D', last};
  std::copy(tail.begin(), tail.end(), sh.random.end() - 8);
}

// Chrome 133's hello with the 3DES and RC4 suites OpenSSL's server here
// lacks, so that their handshakes run against the scripted server.
const ClientHelloProfile& withOldSuites() {
  static const ClientHelloProfile profile = [] {
    ClientHelloProfile p = chrome133Profile();
    p.name = "chrome-133-old-suites";
    for (uint16_t id : {0x000A, 0xC012, 0x0005, 0xC011, 0xC007}) {
      if (recordCipherAvailable(*findCipherSuite(id))) p.cipherSuites.push_back(id);
    }
    return p;
  }();
  return profile;
}

TlsClientOptions clientOptions(RandomSource& random,
                               const ClientHelloProfile& profile = chrome133Profile()) {
  TlsClientOptions options;
  options.profile = &profile;
  options.serverName = kServerName;
  options.random = &random;
  options.verifier = pki().verifier.get();
  return options;
}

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

// Runs the handshake; the server's answers reach the client in pieces of
// `piece` bytes (0: whole). A server failure fails the test.
Result<void> handshake(TlsClient& client, ScriptedTls12Server& server, std::size_t piece = 0) {
  if (auto r = client.start(); !r) return r;
  for (int round = 0; round < 10; ++round) {
    auto answer = server.receive(takeOutput(client));
    if (!answer) {
      ADD_FAILURE() << answer.error().message();
      return answer.error();
    }
    const std::size_t step = piece == 0 ? std::max<std::size_t>(answer->size(), 1) : piece;
    for (std::size_t at = 0; at < answer->size() || at == 0; at += step) {
      give(client, std::span(*answer).subspan(at, std::min(step, answer->size() - at)));
      auto progress = client.advanceHandshake();
      if (!progress) {
        if (auto r = server.receive(takeOutput(client)); !r) ADD_FAILURE() << r.error().message();
        return progress.error();
      }
      if (*progress == TlsClient::Progress::Done) {
        if (auto r = server.receive(takeOutput(client)); !r) return r.error();
        return {};
      }
      if (answer->empty()) break;
    }
  }
  return Error("the handshake did not end");
}

void expectMessage(const std::string& actual, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    EXPECT_THAT(actual, ::testing::StartsWith(pattern.substr(0, pattern.size() - 1)));
  } else {
    EXPECT_EQ(actual, pattern);
  }
}

// --- Good handshakes.

TEST(Tls12ScriptedServer, CompletesEveryFormOfTheHandshakeWholeAndByteByByte) {
  const struct {
    const char* name;
    const test::TestCertificate& leaf;
    std::function<void(Tls12ServerScript&)> setup;
    uint16_t group;
    const ClientHelloProfile* profile = nullptr;  // nullptr: withOldSuites()
  } cases[] = {
      {"ECDHE ECDSA", pki().p256, [](auto&) {}, group::kX25519},
      {"ECDHE RSA, P-256", pki().rsa, [](auto& s) { s.group = group::kSecp256r1; }, group::kSecp256r1},
      {"ECDHE ECDSA AES-256, P-384",
       pki().p256,
       [](auto& s) {
         s.cipherSuite = 0xC02C;
         s.group = group::kSecp384r1;
       },
       group::kSecp384r1},
      {"RSA key transport", pki().rsa, [](auto& s) { s.cipherSuite = 0x009C; }, 0},
      {"RSA key transport, CBC", pki().rsa, [](auto& s) { s.cipherSuite = 0x002F; }, 0},
      {"RSA key transport, 3DES", pki().rsa, [](auto& s) { s.cipherSuite = 0x000A; }, 0},
      {"ECDHE RSA, 3DES", pki().rsa, [](auto& s) { s.cipherSuite = 0xC012; }, group::kX25519},
      {"ECDHE RSA, RC4", pki().rsa, [](auto& s) { s.cipherSuite = 0xC011; }, group::kX25519},
      {"ECDHE ECDSA, RC4", pki().p256, [](auto& s) { s.cipherSuite = 0xC007; }, group::kX25519},
      {"no extended master secret", pki().p256, [](auto& s) { s.extendedMasterSecret = false; },
       group::kX25519},
      {"ticket, OCSP, certificate request, ALPN",
       pki().p256,
       [](auto& s) {
         s.sessionTicket = true;
         s.stapleOcsp = true;
         s.requestCertificate = true;
         s.alpn = "http/1.1";
       },
       group::kX25519},
      {"RSA key transport, leaf for key encipherment only", pki().rsaKeyEnciphermentOnly,
       [](auto& s) { s.cipherSuite = 0x009C; }, 0},
      {"ECDHE RSA, leaf for signatures only", pki().rsaSignatureOnly, [](auto&) {},
       group::kX25519},
      // A server that does TLS 1.3 marks its TLS 1.2 answer; to a client
      // whose best is TLS 1.2 that is no downgrade.
      {"TLS 1.3 server's sentinel, to a client whose best is TLS 1.2", pki().p256,
       [](auto& s) { s.editServerHello = [](ServerHelloFields& sh) { setDowngradeSentinel(sh, 1); }; },
       group::kX25519, &withoutTls13()},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 0 ? ", whole" : ", byte by byte"));
      auto script = scriptWith(c.leaf);
      c.setup(script);
      const bool ems = script.extendedMasterSecret;
      const bool certificateRequested = script.requestCertificate;
      const std::string alpn = script.alpn;
      const uint16_t suite = script.cipherSuite;
      if (!recordCipherAvailable(*findCipherSuite(suite))) continue;  // RC4 without its provider
      ScriptedTls12Server server(std::move(script));
      SystemRandom random;
      TlsClient client(clientOptions(random, c.profile ? *c.profile : withOldSuites()));
      EXPECT_TRUE(client.holdsHandshakeState());
      auto r = handshake(client, server, piece);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(server.handshakeComplete());
      // The key pair, the premaster and master secrets, the profile and the
      // random source are gone with the handshake.
      EXPECT_FALSE(client.holdsHandshakeState());
      const auto& n = client.negotiated();
      EXPECT_EQ(n.version, kTls12);
      EXPECT_EQ(n.cipherSuite, suite);
      EXPECT_EQ(n.group, c.group);
      EXPECT_EQ(n.extendedMasterSecret, ems);
      EXPECT_EQ(server.extendedMasterSecretUsed(), ems);
      EXPECT_EQ(n.alpn, alpn);
      EXPECT_EQ(server.clientSentCertificate(), certificateRequested);
      EXPECT_FALSE(server.clientAlert());

      // Application data both ways.
      const std::string text = "over TLS 1.2";
      ASSERT_TRUE(client.writeApplicationData(
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
      ASSERT_TRUE(server.receive(takeOutput(client)));
      EXPECT_EQ(server.receivedData(), text);
      auto data = server.applicationData("and back");
      ASSERT_TRUE(data);
      give(client, *data);
      std::vector<uint8_t> buffer(64);
      auto read = client.readApplicationData(buffer);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)),
                "and back");
    }
  }
}

// --- Failures.

using ScriptEdit = std::function<void(Tls12ServerScript&)>;

struct FailureCase {
  const char* name;
  ScriptEdit setup;
  TlsErrc code;
  std::string message;  // exact, or a prefix and '*'
  const test::TestCertificate* leaf = nullptr;  // nullptr: the P-256 leaf
  const ClientHelloProfile* profile = nullptr;  // nullptr: Chrome 133's
};

// Runs a handshake against the case's server; it must fail with the case's
// error, the client's alert must reach the server (protected once the
// client's keys are in use), and the client must stay failed.
void expectHandshakeFailure(const FailureCase& c) {
  SCOPED_TRACE(c.name);
  auto script = scriptWith(c.leaf ? *c.leaf : pki().p256);
  c.setup(script);
  ScriptedTls12Server server(std::move(script));
  SystemRandom random;
  TlsClient client(clientOptions(random, c.profile ? *c.profile : chrome133Profile()));
  auto r = handshake(client, server);
  ASSERT_FALSE(r) << "the handshake completed";
  EXPECT_EQ(r.error().code(), make_error_code(c.code)) << r.error().message();
  expectMessage(r.error().message(), c.message);
  const auto expected = alertToSend(r.error().code());
  ASSERT_TRUE(expected);
  ASSERT_TRUE(server.clientAlert()) << "the client sent no alert";
  EXPECT_EQ(server.clientAlert()->level, static_cast<uint8_t>(AlertLevel::Fatal));
  EXPECT_EQ(server.clientAlert()->description, static_cast<uint8_t>(*expected));
  auto again = client.advanceHandshake();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), r.error().code());
  EXPECT_TRUE(client.pendingOutput().empty());
}

ScriptEdit serverHello(std::function<void(ServerHelloFields&)> edit) {
  return [edit](Tls12ServerScript& s) { s.editServerHello = edit; };
}

ScriptEdit message(uint8_t type, std::function<void(Bytes&)> edit) {
  return [type, edit](Tls12ServerScript& s) {
    s.editMessage = [type, edit](HandshakeOut& m) {
      if (m.type == type) edit(m.body);
    };
  };
}

// A record inserted into the first flight before the message of `beforeType`.
ScriptEdit insertBefore(uint8_t beforeType, RecordOut record) {
  return [beforeType, record](Tls12ServerScript& s) {
    s.editFirstFlight = [beforeType, record](std::vector<RecordOut>& flight) {
      for (auto it = flight.begin(); it != flight.end(); ++it) {
        if (it->type == kHandshake && it->content[0] == beforeType) {
          flight.insert(it, record);
          return;
        }
      }
    };
  };
}

// The first flight without the message of `type`.
ScriptEdit dropFromFirstFlight(uint8_t type) {
  return [type](Tls12ServerScript& s) {
    s.editFirstFlight = [type](std::vector<RecordOut>& flight) {
      std::erase_if(flight, [type](const RecordOut& r) {
        return r.type == kHandshake && r.content[0] == type;
      });
    };
  };
}

RecordOut plainHandshake(uint8_t type, const Bytes& body) {
  return {kHandshake, test::handshakeMessage(type, body), RecordOut::Form::Plain};
}

const RecordOut kPlainChangeCipherSpec{kChangeCipherSpec, {1}, RecordOut::Form::Plain};

TEST(Tls12ScriptedServer, RefusesAMisbehavingServerHello) {
  const FailureCase cases[] = {
      {"suite not offered", serverHello([](auto& sh) { sh.cipherSuite = 0xC027; }),
       TlsErrc::SentIllegalParameter, "tls: server chose an unconfigured cipher suite"},
      {"TLS 1.3 suite", serverHello([](auto& sh) { sh.cipherSuite = 0x1301; }),
       TlsErrc::SentIllegalParameter,
       "tls: server chose TLS_AES_128_GCM_SHA256, which TLS 1.2 cannot use"},
      {"TLS 1.1, below the hello's minimum", serverHello([](auto& sh) { sh.legacyVersion = 0x0302; }),
       TlsErrc::SentProtocolVersion, "tls: server selected an unsupported protocol version"},
      {"SSL 3.0", serverHello([](auto& sh) { sh.legacyVersion = 0x0300; }),
       TlsErrc::SentProtocolVersion, "tls: server selected an unsupported protocol version"},
      // A client whose best is TLS 1.2 refuses TLS 1.1 and 1.0 from a server
      // that says it does TLS 1.2 (with a suite those versions can use).
      {"TLS 1.1 with the TLS 1.1 downgrade sentinel, to a client whose best is TLS 1.2",
       [](auto& s) {
         s.cipherSuite = 0x002F;  // TLS_RSA_WITH_AES_128_CBC_SHA
         s.editServerHello = [](ServerHelloFields& sh) {
           sh.legacyVersion = 0x0302;
           setDowngradeSentinel(sh, 0);
         };
       },
       TlsErrc::SentIllegalParameter, "tls: downgrade attempt detected", &pki().rsa,
       &withoutTls13()},
      {"TLS 1.0 with the TLS 1.1 downgrade sentinel, to a client whose best is TLS 1.2",
       [](auto& s) {
         s.cipherSuite = 0x002F;
         s.editServerHello = [](ServerHelloFields& sh) {
           sh.legacyVersion = 0x0301;
           setDowngradeSentinel(sh, 0);
         };
       },
       TlsErrc::SentIllegalParameter, "tls: downgrade attempt detected", &pki().rsa,
       &withoutTls13()},
      {"session id echoed", [](auto& s) { s.echoSessionId = true; }, TlsErrc::SentIllegalParameter,
       "tls: server resumed a session that was not offered"},
      {"compression", serverHello([](auto& sh) { sh.compressionMethod = 1; }),
       TlsErrc::SentIllegalParameter, "tls: server selected a compression method"},
      {"renegotiation_info with data",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kRenegotiationInfo, {2, 7, 7}); }),
       TlsErrc::SentHandshakeFailure, "tls: renegotiation_info with data on an initial handshake"},
      {"renegotiation_info malformed",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kRenegotiationInfo, {}); }),
       TlsErrc::SentDecodeError, "tls: malformed renegotiation_info"},
      {"ec_point_formats without uncompressed",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kEcPointFormats, {1, 1}); }),
       TlsErrc::SentIllegalParameter, "tls: server does not accept uncompressed points"},
      {"ec_point_formats empty",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kEcPointFormats, {0}); }),
       TlsErrc::SentDecodeError, "tls: malformed ec_point_formats"},
      {"extended_master_secret with a body",
       serverHello([](auto& sh) { setExtension(sh.extensions, extension::kExtendedMasterSecret, {0}); }),
       TlsErrc::SentDecodeError, "tls: malformed extension 23 in ServerHello"},
      {"key_share in a TLS 1.2 ServerHello",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kKeyShare,
                      test::keyShareBody(group::kX25519, Bytes(32, 9)));
       }),
       TlsErrc::SentIllegalParameter, "tls: extension 51 not allowed in a TLS 1.2 ServerHello"},
      {"unrequested extension",
       serverHello([](auto& sh) { sh.extensions.push_back({0x1234, {}}); }),
       TlsErrc::SentUnsupportedExtension, "tls: server sent an unrequested extension"},
      {"duplicate extension",
       serverHello([](auto& sh) { sh.extensions.push_back({extension::kEcPointFormats, {1, 0}}); }),
       TlsErrc::SentIllegalParameter, "tls: duplicate extension in server message"},
      {"ALPN not offered", [](auto& s) { s.alpn = "spdy/3"; }, TlsErrc::SentIllegalParameter,
       "tls: server selected an unoffered protocol"},
      {"ALPN with two protocols",
       serverHello([](auto& sh) {
         setExtension(sh.extensions, extension::kAlpn, test::alpnBody({"h2", "http/1.1"}));
       }),
       TlsErrc::SentDecodeError, "tls: malformed application_layer_protocol_negotiation"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

TEST(Tls12ScriptedServer, RefusesAMisbehavingFirstFlight) {
  const FailureCase cases[] = {
      {"ECDSA certificate for an ECDHE_RSA suite", [](auto& s) { s.cipherSuite = 0xC02F; },
       TlsErrc::SentUnsupportedCertificate,
       "tls: certificate key does not fit the cipher suite TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {"RSA certificate for an ECDHE_ECDSA suite", [](auto& s) { s.cipherSuite = 0xC02B; },
       TlsErrc::SentUnsupportedCertificate,
       "tls: certificate key does not fit the cipher suite TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
       &pki().rsa},
      // The chain verifies; the leaf's key usage does not allow what the
      // suite has its key do.
      {"ECDHE RSA, leaf for key encipherment only", [](auto&) {},
       TlsErrc::SentUnsupportedCertificate,
       "tls: certificate's key usage does not allow digital signatures",
       &pki().rsaKeyEnciphermentOnly},
      {"RSA key transport, leaf for signatures only", [](auto& s) { s.cipherSuite = 0x009C; },
       TlsErrc::SentUnsupportedCertificate,
       "tls: certificate's key usage does not allow key encipherment", &pki().rsaSignatureOnly},
      {"curve not offered (P-521)", message(handshake_type::kServerKeyExchange, [](Bytes& b) {
         b[1] = 0x00;
         b[2] = 0x19;
       }),
       TlsErrc::SentIllegalParameter, "tls: ServerKeyExchange with curve 0x0019, which was not offered"},
      {"hybrid group named in a ServerKeyExchange",
       message(handshake_type::kServerKeyExchange, [](Bytes& b) {
         b[1] = 0x11;
         b[2] = 0xEC;
       }),
       TlsErrc::SentIllegalParameter, "tls: ServerKeyExchange with curve 0x11ec, which was not offered"},
      {"explicit curve", message(handshake_type::kServerKeyExchange, [](Bytes& b) { b[0] = 1; }),
       TlsErrc::SentIllegalParameter, "tls: ServerKeyExchange with curve type 1, not a named curve"},
      {"bad signature", message(handshake_type::kServerKeyExchange, [](Bytes& b) { b.back() ^= 1; }),
       TlsErrc::SentDecryptError, "tls: invalid ecdsa_secp256r1_sha256 signature from the server"},
      {"signature over another point",
       message(handshake_type::kServerKeyExchange, [](Bytes& b) { b[5] ^= 1; }),
       TlsErrc::SentDecryptError, "tls: invalid ecdsa_secp256r1_sha256 signature from the server"},
      {"signature scheme not offered (ecdsa_sha1)", [](auto& s) { s.signatureScheme = 0x0203; },
       TlsErrc::SentIllegalParameter, "tls: *"},
      {"ServerKeyExchange truncated",
       message(handshake_type::kServerKeyExchange, [](Bytes& b) { b.resize(b.size() - 1); }),
       TlsErrc::SentDecodeError, "tls: malformed ServerKeyExchange"},
      {"ServerKeyExchange with RSA key transport",
       [](auto& s) {
         s.cipherSuite = 0x009C;
         insertBefore(handshake_type::kServerHelloDone,
                      plainHandshake(handshake_type::kServerKeyExchange, {3, 0, 0x1d, 1, 9, 0, 1, 1}))(s);
       },
       TlsErrc::SentUnexpectedMessage,
       "tls: unexpected handshake message 12 in state wait CertificateRequest or ServerHelloDone",
       &pki().rsa},
      {"ServerKeyExchange missing", dropFromFirstFlight(handshake_type::kServerKeyExchange),
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 14 in state wait ServerKeyExchange"},
      {"CertificateStatus not announced",
       insertBefore(handshake_type::kServerKeyExchange,
                    plainHandshake(handshake_type::kCertificateStatus, {1, 0, 0, 1, 0x30})),
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 22 in state wait ServerKeyExchange"},
      {"CertificateStatus of another type",
       [](auto& s) {
         s.stapleOcsp = true;
         message(handshake_type::kCertificateStatus, [](Bytes& b) { b[0] = 2; })(s);
       },
       TlsErrc::SentIllegalParameter, "tls: CertificateStatus of status type 2"},
      {"CertificateRequest malformed",
       [](auto& s) {
         s.requestCertificate = true;
         message(handshake_type::kCertificateRequest, [](Bytes& b) { b[0] = 0; })(s);
       },
       TlsErrc::SentDecodeError, "tls: malformed CertificateRequest"},
      {"ServerHelloDone with a body", message(handshake_type::kServerHelloDone, [](Bytes& b) { b = {0}; }),
       TlsErrc::SentDecodeError, "tls: malformed ServerHelloDone"},
      {"HelloRequest during the handshake",
       insertBefore(handshake_type::kServerHelloDone, plainHandshake(handshake_type::kHelloRequest, {})),
       TlsErrc::SentUnexpectedMessage,
       "tls: unexpected handshake message 0 in state wait CertificateRequest or ServerHelloDone"},
      {"change_cipher_spec in the first flight",
       insertBefore(handshake_type::kServerHelloDone, kPlainChangeCipherSpec),
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec out of place"},
      // Dropping it before ServerHello is TLS 1.3's compatibility only.
      {"change_cipher_spec before ServerHello, to a client without TLS 1.3",
       insertBefore(handshake_type::kServerHello, kPlainChangeCipherSpec),
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec out of place", nullptr,
       &withoutTls13()},
      {"application data in the first flight",
       insertBefore(handshake_type::kServerHelloDone, {kApplicationData, {1, 2, 3}, RecordOut::Form::Plain}),
       TlsErrc::SentUnexpectedMessage, "tls: application data before the keys"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// An edit of the last flight: [NewSessionTicket] change_cipher_spec Finished.
ScriptEdit lastFlight(std::function<void(std::vector<RecordOut>&)> edit) {
  return [edit](Tls12ServerScript& s) { s.editLastFlight = edit; };
}

TEST(Tls12ScriptedServer, RefusesAMisbehavingLastFlight) {
  const FailureCase cases[] = {
      {"wrong Finished", message(handshake_type::kFinished, [](Bytes& b) { b[0] ^= 1; }),
       TlsErrc::SentDecryptError, "tls: server Finished does not verify"},
      {"Finished of 13 bytes", message(handshake_type::kFinished, [](Bytes& b) { b.push_back(0); }),
       TlsErrc::SentDecodeError, "tls: malformed Finished"},
      {"ticket without the extension",
       lastFlight([](auto& f) {
         f.insert(f.begin(), plainHandshake(handshake_type::kNewSessionTicket, {0, 0, 0, 1, 0, 1, 7}));
       }),
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 4 in state wait ChangeCipherSpec"},
      {"announced ticket missing",
       [](auto& s) {
         s.sessionTicket = true;
         lastFlight([](auto& f) { f.erase(f.begin()); })(s);
       },
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec out of place"},
      {"ticket malformed",
       [](auto& s) {
         s.sessionTicket = true;
         message(handshake_type::kNewSessionTicket, [](Bytes& b) { b.pop_back(); })(s);
       },
       TlsErrc::SentDecodeError, "tls: malformed NewSessionTicket"},
      {"a message split by the change_cipher_spec",
       lastFlight([](auto& f) { f.insert(f.begin(), RecordOut{kHandshake, {20, 0, 0}, RecordOut::Form::Plain}); }),
       TlsErrc::SentUnexpectedMessage, "tls: handshake message spans a key change"},
      {"change_cipher_spec twice",
       lastFlight([](auto& f) { f.insert(f.begin(), kPlainChangeCipherSpec); }),
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec out of place"},
      {"change_cipher_spec of two bytes",
       lastFlight([](auto& f) { f[0].content = {1, 1}; }),
       TlsErrc::SentUnexpectedMessage, "tls: malformed change_cipher_spec"},
      {"Finished in the clear",
       lastFlight([](auto& f) { f.back().form = RecordOut::Form::Plain; }),
       TlsErrc::SentBadRecordMac, "tls: *"},
  };
  for (const auto& c : cases) expectHandshakeFailure(c);
}

// --- After the handshake.

struct Connected {
  std::unique_ptr<ScriptedTls12Server> server;
  SystemRandom random;
  std::unique_ptr<TlsClient> client;
};

std::unique_ptr<Connected> connect() {
  auto c = std::make_unique<Connected>();
  c->server = std::make_unique<ScriptedTls12Server>(scriptWith(pki().p256));
  c->client = std::make_unique<TlsClient>(clientOptions(c->random));
  auto r = handshake(*c->client, *c->server);
  EXPECT_TRUE(r) << r.error().message();
  return c;
}

std::string readAll(TlsClient& client) {
  std::string out;
  std::vector<uint8_t> buffer(256);
  for (;;) {
    auto n = client.readApplicationData(buffer);
    if (!n) ADD_FAILURE() << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Tls12ScriptedServer, RefusesRenegotiationWithAWarningAndGoesOn) {
  auto c = connect();
  auto request = c->server->postHandshakeMessage(handshake_type::kHelloRequest, {});
  // An empty application data record between them is skipped.
  auto empty = c->server->send({{kApplicationData, {}, RecordOut::Form::Protected}});
  auto data = c->server->applicationData("still here");
  ASSERT_TRUE(request && empty && data);
  give(*c->client, *request);
  give(*c->client, *empty);
  give(*c->client, *data);
  EXPECT_EQ(readAll(*c->client), "still here");
  ASSERT_TRUE(c->server->receive(takeOutput(*c->client)));
  ASSERT_EQ(c->server->clientAlerts().size(), 1u);
  EXPECT_EQ(c->server->clientAlerts()[0].level, static_cast<uint8_t>(AlertLevel::Warning));
  EXPECT_EQ(c->server->clientAlerts()[0].description,
            static_cast<uint8_t>(AlertDescription::NoRenegotiation));
  EXPECT_TRUE(c->server->clientAlerts()[0].wasProtected);
  // The connection still carries data the other way.
  const std::string text = "after the refusal";
  ASSERT_TRUE(c->client->writeApplicationData(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(c->server->receive(takeOutput(*c->client)));
  EXPECT_EQ(c->server->receivedData(), text);
}

// A server that asks for renegotiation again and again and never reads: the
// client refuses until its unsent output holds kMaxQueuedOutput bytes, then
// lets the requests go unanswered, and the data between them still arrives.
// Up to the limit, requests without data between them are taken too.
TEST(Tls12ScriptedServer, StopsRefusingRenegotiationWhileItsOutputIsFull) {
  auto c = connect();
  constexpr int kRequests = 2000;
  // One protected alert: header, explicit nonce, alert, tag (AES-128-GCM).
  constexpr std::size_t kRefusal = 5 + 8 + 2 + 16;
  static_assert(kRequests * kRefusal > 2 * TlsClient::kMaxQueuedOutput);
  Bytes bytes;
  std::string expected;
  auto add = [&](const Result<Bytes>& part) {
    ASSERT_TRUE(part);
    bytes.insert(bytes.end(), part->begin(), part->end());
  };
  const Bytes request = test::handshakeMessage(handshake_type::kHelloRequest, {});
  for (int i = 0; i < kRequests; ++i) {
    add(c->server->postHandshakeMessage(handshake_type::kHelloRequest, {}));
    add(c->server->applicationData("x"));
    expected += 'x';
  }
  Bytes limit;
  for (int i = 0; i < TlsClient::kMaxHandshakeMessagesWithoutData; ++i) {
    limit.insert(limit.end(), request.begin(), request.end());
  }
  add(c->server->send({{kHandshake, limit, RecordOut::Form::Protected}}));
  add(c->server->applicationData("end"));
  expected += "end";
  give(*c->client, bytes);
  EXPECT_EQ(readAll(*c->client), expected);
  const std::size_t queued = c->client->pendingOutput().size();
  EXPECT_GE(queued, TlsClient::kMaxQueuedOutput);
  EXPECT_LT(queued, TlsClient::kMaxQueuedOutput + kRefusal);
  ASSERT_TRUE(c->server->receive(takeOutput(*c->client)));
  ASSERT_EQ(c->server->clientAlerts().size(), queued / kRefusal);
  for (const auto& alert : c->server->clientAlerts()) {
    EXPECT_EQ(alert.level, static_cast<uint8_t>(AlertLevel::Warning));
    EXPECT_EQ(alert.description, static_cast<uint8_t>(AlertDescription::NoRenegotiation));
  }
}

TEST(Tls12ScriptedServer, RefusesOtherMessagesAfterTheHandshake) {
  const struct {
    const char* name;
    std::vector<RecordOut> records;
    TlsErrc code;
    std::string message;
  } cases[] = {
      {"HelloRequest with a body",
       {{kHandshake, test::handshakeMessage(handshake_type::kHelloRequest, Bytes{0}), RecordOut::Form::Protected}},
       TlsErrc::SentDecodeError, "tls: malformed HelloRequest"},
      {"KeyUpdate", {{kHandshake, test::handshakeMessage(handshake_type::kKeyUpdate, Bytes{0}), RecordOut::Form::Protected}},
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 24 after the handshake"},
      {"NewSessionTicket",
       {{kHandshake, test::handshakeMessage(handshake_type::kNewSessionTicket, Bytes{0, 0, 0, 0, 0, 0}),
         RecordOut::Form::Protected}},
       TlsErrc::SentUnexpectedMessage, "tls: unexpected handshake message 4 after the handshake"},
      {"change_cipher_spec", {kPlainChangeCipherSpec}, TlsErrc::SentUnexpectedMessage,
       "tls: change_cipher_spec out of place"},
      // What a server sends without progress is bounded: a record full of
      // HelloRequests from a server that never reads.
      {"a record of 4096 HelloRequests",
       {{kHandshake, [] {
           Bytes content;
           for (int i = 0; i < 4096; ++i) content.insert(content.end(), {0, 0, 0, 0});
           return content;
         }(), RecordOut::Form::Protected}},
       TlsErrc::SentUnexpectedMessage, "tls: too many handshake messages without application data"},
      {"one empty record over the limit",
       std::vector<RecordOut>(RecordLayer::kMaxEmptyRecordsInARow + 1,
                              {kApplicationData, {}, RecordOut::Form::Protected}),
       TlsErrc::SentUnexpectedMessage, "tls: too many empty records in a row"},
      {"one user_canceled warning over the limit",
       std::vector<RecordOut>(RecordLayer::kMaxWarningAlertsInARow + 1,
                              {kAlert, {1, 90}, RecordOut::Form::Protected}),
       TlsErrc::SentUnexpectedMessage, "tls: too many warning alerts in a row"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect();
    auto bytes = c->server->send(k.records);
    ASSERT_TRUE(bytes);
    give(*c->client, *bytes);
    std::vector<uint8_t> buffer(64);
    auto n = c->client->readApplicationData(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code(), make_error_code(k.code));
    EXPECT_EQ(n.error().message(), k.message);
    // The fatal alert, after a refusal of renegotiation for each request
    // within the limit: short protected records.
    EXPECT_LE(c->client->pendingOutput().size(),
              (TlsClient::kMaxHandshakeMessagesWithoutData + 1u) * (5 + 8 + 2 + 16));
    ASSERT_TRUE(c->server->receive(takeOutput(*c->client)));
    ASSERT_FALSE(c->server->clientAlerts().empty());
    EXPECT_EQ(c->server->clientAlerts().back().level, static_cast<uint8_t>(AlertLevel::Fatal));
    EXPECT_EQ(c->server->clientAlerts().back().description,
              static_cast<uint8_t>(*alertToSend(k.code)));
  }
}

}  // namespace
}  // namespace vexa::tls::tls12_client_misbehaviour_test
