#include "tls/handshake/tls12_handshake.hpp"

#include "common/byte_writer.hpp"
#include "tls/crypto/key_exchange.hpp"
#include "tls/crypto/openssl_objects.hpp"
#include "tls/crypto/tls12_prf.hpp"
#include "tls/handshake/tls12_server_messages.hpp"
#include "tls/hello/extensions.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/pki/signature_verifier.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/fuzzer_mode.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace vexa::tls {
namespace {

// The ECDHE curves this client can use in TLS 1.2 (no hybrid: a
// ServerKeyExchange names one curve).
bool isTls12Curve(uint16_t g) {
  return g == group::kX25519 || g == group::kSecp256r1 || g == group::kSecp384r1 ||
         g == group::kSecp521r1;
}

std::string_view versionName(uint16_t version) {
  switch (version) {
    case kTls10: return "TLS 1.0";
    case kTls11: return "TLS 1.1";
    case kTls12: return "TLS 1.2";
    default: return "TLS";
  }
}

// Appends a handshake message: type, 24-bit length, body.
template <typename WriteBody>
void appendMessage(std::vector<uint8_t>& out, uint8_t type, WriteBody&& body) {
  ByteWriter w(out);
  w.u8(type);
  w.u24Prefixed(body);
}

// RSAES-PKCS1-v1_5 encryption of `plain` to `key` (RFC 5246 section
// 7.4.7.1). The padding's random bytes come from OpenSSL's generator.
Result<std::vector<uint8_t>> rsaEncrypt(EVP_PKEY* key, std::span<const uint8_t> plain) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1) {
    ERR_clear_error();
    return tlsError(TlsErrc::SentInternalError, "RSA encryption of the premaster secret failed");
  }
  std::vector<uint8_t> out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) != 1) {
    ERR_clear_error();
    return tlsError(TlsErrc::SentInternalError, "RSA encryption of the premaster secret failed");
  }
  out.resize(length);
  return out;
}

}  // namespace

class Tls12Handshake::Impl {
 public:
  enum class State {
    WaitCertificate,
    WaitCertificateStatus,  // optional: the server may go on without it
    WaitServerKeyExchange,
    WaitCertificateRequestOrDone,
    WaitServerHelloDone,
    WaitNewSessionTicket,
    WaitChangeCipherSpec,
    WaitFinished,
    Connected,
  };

  // The transcript starts with the two hellos, whole.
  Impl(Connection c, uint16_t version, const CipherSuite& suite, const ServerHello& sh,
       std::span<const uint8_t> clientHello, std::span<const uint8_t> serverHello)
      : c_(c), version_(version), suite_(suite), prf_(tls12PrfKind(version, suite)) {
    std::copy(sh.random.begin(), sh.random.end(), serverRandom_.begin());
    addToTranscript(clientHello);
    addToTranscript(serverHello);
  }

  Result<void> checkServerHello(const ServerHello& sh) {
    // A session id is only echoed to resume it; this client never offers a
    // session to resume (its id is random), so an echo is a false claim.
    if (!sh.sessionIdEcho.empty() &&
        std::equal(sh.sessionIdEcho.begin(), sh.sessionIdEcho.end(), c_.hello.sessionId().begin(),
                   c_.hello.sessionId().end())) {
      return tlsError(TlsErrc::SentIllegalParameter, "server resumed a session that was not offered");
    }
    if (sh.compressionMethod != 0) {
      return tlsError(TlsErrc::SentIllegalParameter, "server selected a compression method");
    }
    for (const auto& e : sh.extensions) {
      if (!c_.hello.sentExtension(e.type)) {
        return tlsError(TlsErrc::SentUnsupportedExtension, "server sent an unrequested extension");
      }
      switch (e.type) {
        case extension::kServerName:
        case extension::kExtendedMasterSecret:
        case extension::kStatusRequest:
        case extension::kSessionTicket:
          if (!e.body.empty()) {
            return tlsError(TlsErrc::SentDecodeError,
                            fmt::format("malformed extension {} in ServerHello", e.type));
          }
          if (e.type == extension::kExtendedMasterSecret) extendedMasterSecret_ = true;
          if (e.type == extension::kStatusRequest) statusExpected_ = true;
          if (e.type == extension::kSessionTicket) ticketExpected_ = true;
          break;
        case extension::kRenegotiationInfo: {
          auto empty = isEmptyRenegotiationInfo(e.body);
          if (!empty) return empty.error();
          // RFC 5746 section 3.4: anything but the empty value on an initial
          // handshake ends it.
          if (!*empty) {
            return tlsError(TlsErrc::SentHandshakeFailure,
                            "renegotiation_info with data on an initial handshake");
          }
          break;
        }
        case extension::kEcPointFormats: {
          auto uncompressed = ecPointFormatsAllowUncompressed(e.body);
          if (!uncompressed) return uncompressed.error();
          if (!*uncompressed) {
            return tlsError(TlsErrc::SentIllegalParameter,
                            "server does not accept uncompressed points");
          }
          break;
        }
        case extension::kAlpn: {
          auto selected = parseSelectedAlpn(e.body);
          if (!selected) return selected.error();
          const std::string protocol(selected->begin(), selected->end());
          const auto& offered = c_.hello.alpnProtocols();
          if (std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
            return tlsError(TlsErrc::SentIllegalParameter, "server selected an unoffered protocol");
          }
          c_.negotiated.alpn = protocol;
          break;
        }
        case extension::kSignedCertificateTimestamp:
          break;  // SCTs are not examined
        default:
          // Offered, but an answer of TLS 1.3 only (key_share,
          // supported_versions, application settings, ...).
          return tlsError(TlsErrc::SentIllegalParameter,
                          fmt::format("extension {} not allowed in a {} ServerHello", e.type,
                                      versionName(version_)));
      }
    }
    return {};
  }

  Result<void> onHandshakeMessage(const HandshakeMessage& m) {
    using namespace handshake_type;
    switch (state_) {
      case State::WaitCertificate:
        if (m.type == kCertificate) return onCertificate(m);
        break;
      case State::WaitCertificateStatus:
        if (m.type == kCertificateStatus) return onCertificateStatus(m);
        // RFC 6066 section 8: the server may send no status after all.
        state_ = afterStatusState();
        return onHandshakeMessage(m);
      case State::WaitServerKeyExchange:
        if (m.type == kServerKeyExchange) return onServerKeyExchange(m);
        break;
      case State::WaitCertificateRequestOrDone:
        if (m.type == kCertificateRequest) return onCertificateRequest(m);
        [[fallthrough]];
      case State::WaitServerHelloDone:
        if (m.type == kServerHelloDone) return onServerHelloDone(m);
        break;
      case State::WaitNewSessionTicket:
        if (m.type == kNewSessionTicket) return onNewSessionTicket(m);
        break;
      case State::WaitFinished:
        if (m.type == kFinished) return onFinished(m);
        break;
      case State::WaitChangeCipherSpec:
      case State::Connected:
        break;
    }
    return tlsError(TlsErrc::SentUnexpectedMessage,
                    fmt::format("unexpected handshake message {} in state {}", m.type,
                                stateName()));
  }

  Result<void> onChangeCipherSpec(bool messageBuffered) {
    if (state_ != State::WaitChangeCipherSpec) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "change_cipher_spec out of place");
    }
    if (messageBuffered) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "handshake message spans a key change");
    }
    c_.records.setOpener(std::move(serverOpener_));
    state_ = State::WaitFinished;
    return {};
  }

  bool complete() const { return state_ == State::Connected; }

  std::string_view stateName() const {
    switch (state_) {
      case State::WaitCertificate: return "wait Certificate";
      case State::WaitCertificateStatus: return "wait CertificateStatus";
      case State::WaitServerKeyExchange: return "wait ServerKeyExchange";
      case State::WaitCertificateRequestOrDone: return "wait CertificateRequest or ServerHelloDone";
      case State::WaitServerHelloDone: return "wait ServerHelloDone";
      case State::WaitNewSessionTicket: return "wait NewSessionTicket";
      case State::WaitChangeCipherSpec: return "wait ChangeCipherSpec";
      case State::WaitFinished: return "wait Finished";
      case State::Connected: return "connected";
    }
    return "unknown";
  }

 private:
  void addToTranscript(std::span<const uint8_t> message) {
    transcript_.insert(transcript_.end(), message.begin(), message.end());
  }

  bool ecdhe() const { return suite_.keyExchange != SuiteKeyExchange::Rsa; }

  State afterStatusState() const {
    return ecdhe() ? State::WaitServerKeyExchange : State::WaitCertificateRequestOrDone;
  }

  Result<void> onCertificate(const HandshakeMessage& m) {
    auto chain = parseTls12Certificate(m.body);
    if (!chain) return chain.error();
#if !defined(VEXA_INSECURE_FUZZER_MODE)
    if (auto r = c_.options.verifier->verify(*chain, c_.options.serverName); !r) return r;
    if (auto r = checkCertificatePin(chain->leafDer(), c_.options.certificatePin); !r) return r;
#endif
    EVP_PKEY* key = X509_get0_pubkey(chain->leaf());
    const int type = key ? EVP_PKEY_get_base_id(key) : 0;
    bool fits = false;
    switch (suite_.keyExchange) {
      case SuiteKeyExchange::EcdheEcdsa: fits = type == EVP_PKEY_EC; break;
      case SuiteKeyExchange::EcdheRsa: fits = type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS; break;
      case SuiteKeyExchange::Rsa: fits = type == EVP_PKEY_RSA; break;
      case SuiteKeyExchange::Tls13: break;
    }
    if (!fits) {
      return tlsError(TlsErrc::SentUnsupportedCertificate,
                      fmt::format("certificate key does not fit the cipher suite {}", suite_.name));
    }
    // ECDHE: the key signs the ServerKeyExchange; RSA: it decrypts the
    // premaster secret.
    if (auto r = checkLeafKeyUsage(chain->leaf(), ecdhe() ? LeafKeyUse::Signature
                                                           : LeafKeyUse::KeyEncipherment);
        !r) {
      return r;
    }
    c_.negotiated.leafCertificate.assign(chain->leafDer().begin(), chain->leafDer().end());
    chain_.emplace(std::move(*chain));
    addToTranscript(m.whole);
    state_ = statusExpected_ ? State::WaitCertificateStatus : afterStatusState();
    return {};
  }

  Result<void> onCertificateStatus(const HandshakeMessage& m) {
    if (auto r = checkCertificateStatus(m.body); !r) return r;
    addToTranscript(m.whole);
    state_ = afterStatusState();
    return {};
  }

  Result<void> onServerKeyExchange(const HandshakeMessage& m) {
    auto ske = parseTls12ServerKeyExchange(m.body, version_ >= kTls12);
    if (!ske) return ske.error();
    if (!isTls12Curve(ske->group) || !c_.hello.offersGroup(ske->group)) {
      return tlsError(TlsErrc::SentIllegalParameter,
                      fmt::format("ServerKeyExchange with curve {:#06x}, which was not offered",
                                  ske->group));
    }
    // The signature covers client_random + server_random + the params.
    std::vector<uint8_t> signedBytes(c_.hello.random().begin(), c_.hello.random().end());
    signedBytes.insert(signedBytes.end(), serverRandom_.begin(), serverRandom_.end());
    signedBytes.insert(signedBytes.end(), ske->params.begin(), ske->params.end());
#if !defined(VEXA_INSECURE_FUZZER_MODE)
    if (ske->scheme) {
      if (auto r = verifyTls12ServerKeyExchange(*ske->scheme, c_.hello.signatureAlgorithms(),
                                                chain_->leaf(), signedBytes, ske->signature);
          !r) {
        return r;
      }
    } else {
      const SignatureKey expected = suite_.keyExchange == SuiteKeyExchange::EcdheEcdsa
                                        ? SignatureKey::Ecdsa
                                        : SignatureKey::Rsa;
      if (auto r = verifyLegacySignature(expected, X509_get0_pubkey(chain_->leaf()), signedBytes,
                                         ske->signature);
          !r) {
        return r;
      }
    }
#endif
    if (ske->scheme) c_.negotiated.signatureScheme = *ske->scheme;
    auto exchange = makeKeyExchange(ske->group, *c_.options.random);
    if (!exchange) return exchange.error();
    auto shared = (*exchange)->finish(ske->point);
    if (!shared) return shared.error();
    preMasterSecret_ = std::move(*shared);
    keyExchange_ = std::move(*exchange);
    c_.negotiated.group = ske->group;
    addToTranscript(m.whole);
    state_ = State::WaitCertificateRequestOrDone;
    return {};
  }

  Result<void> onCertificateRequest(const HandshakeMessage& m) {
    if (auto r = checkTls12CertificateRequest(m.body, version_ >= kTls12); !r) return r;
    certificateRequested_ = true;
    addToTranscript(m.whole);
    state_ = State::WaitServerHelloDone;
    return {};
  }

  Result<void> onServerHelloDone(const HandshakeMessage& m) {
    if (auto r = checkEmptyBody(m.body, "ServerHelloDone"); !r) return r;
    addToTranscript(m.whole);
    if (auto r = sendClientFlight(); !r) return r;
    if (ticketExpected_) {
      state_ = State::WaitNewSessionTicket;
    } else {
      expectChangeCipherSpec();
    }
    return {};
  }

  Result<void> onNewSessionTicket(const HandshakeMessage& m) {
    if (auto r = checkTls12NewSessionTicket(m.body); !r) return r;  // the ticket is dropped
    addToTranscript(m.whole);
    expectChangeCipherSpec();
    return {};
  }

  void expectChangeCipherSpec() {
    c_.records.expectChangeCipherSpec();
    state_ = State::WaitChangeCipherSpec;
  }

  Result<void> onFinished(const HandshakeMessage& m) {
    if (m.body.size() != kTls12VerifyDataLength) {
      return tlsError(TlsErrc::SentDecodeError, "malformed Finished");
    }
    auto hash = tls12HandshakeHash(prf_, transcript_);
    if (!hash) return hash.error();
    auto expected = tls12FinishedVerifyData(prf_, masterSecret_.span(), FinishedSender::Server, *hash);
    if (!expected) return expected.error();
#if !defined(VEXA_INSECURE_FUZZER_MODE)
    if (CRYPTO_memcmp(expected->data(), m.body.data(), expected->size()) != 0) {
      return tlsError(TlsErrc::SentDecryptError, "server Finished does not verify");
    }
#endif
    addToTranscript(m.whole);
    masterSecret_ = SecretBuffer();
    state_ = State::Connected;
    return {};
  }

  // The premaster secret of RSA key transport: the ClientHello's version and
  // 46 random bytes, encrypted to the leaf's key (RFC 5246 section 7.4.7.1).
  Result<std::vector<uint8_t>> rsaKeyTransport() {
    SecretBuffer preMaster(48);
    preMaster.data()[0] = static_cast<uint8_t>(c_.hello.legacyVersion() >> 8);
    preMaster.data()[1] = static_cast<uint8_t>(c_.hello.legacyVersion());
    c_.options.random->fill(preMaster.span().subspan(2));
    auto encrypted = rsaEncrypt(X509_get0_pubkey(chain_->leaf()), preMaster.span());
    if (!encrypted) return encrypted.error();
    preMasterSecret_ = std::move(preMaster);
    return encrypted;
  }

  // [Certificate] ClientKeyExchange in the clear, then ChangeCipherSpec and
  // Finished under the new keys.
  Result<void> sendClientFlight() {
    std::vector<uint8_t> flight;
    if (certificateRequested_) {
      appendMessage(flight, handshake_type::kCertificate,
                    [](ByteWriter& body) { body.u24Prefixed([](ByteWriter&) {}); });
    }
    std::vector<uint8_t> encryptedPreMaster;
    if (!ecdhe()) {
      auto encrypted = rsaKeyTransport();
      if (!encrypted) return encrypted.error();
      encryptedPreMaster = std::move(*encrypted);
    } else if (!keyExchange_) {
      // An ECDHE suite whose ServerKeyExchange never came cannot reach here:
      // the state machine waits for it.
      return tlsError(TlsErrc::SentInternalError, "no key exchange");
    }
    appendMessage(flight, handshake_type::kClientKeyExchange, [&](ByteWriter& body) {
      if (ecdhe()) {
        body.u8Prefixed([&](ByteWriter& point) { point.bytes(keyExchange_->publicShare()); });
      } else {
        body.u16Prefixed([&](ByteWriter& data) { data.bytes(encryptedPreMaster); });
      }
    });
    addToTranscript(flight);

    if (auto r = deriveKeys(); !r) return r;

    if (auto r = c_.records.write(ContentType::Handshake, flight, c_.output); !r) return r;
    c_.records.writeChangeCipherSpec(c_.output);
    c_.records.setSealer(std::move(clientSealer_));

    auto hash = tls12HandshakeHash(prf_, transcript_);
    if (!hash) return hash.error();
    auto verifyData =
        tls12FinishedVerifyData(prf_, masterSecret_.span(), FinishedSender::Client, *hash);
    if (!verifyData) return verifyData.error();
    std::vector<uint8_t> finished;
    appendMessage(finished, handshake_type::kFinished,
                  [&](ByteWriter& body) { body.bytes(*verifyData); });
    addToTranscript(finished);
    return c_.records.write(ContentType::Handshake, finished, c_.output);
  }

  // The master secret, the key block and both directions' protection.
  Result<void> deriveKeys() {
    if (extendedMasterSecret_) {
      auto sessionHash = tls12HandshakeHash(prf_, transcript_);
      if (!sessionHash) return sessionHash.error();
      auto master = tls12ExtendedMasterSecret(prf_, preMasterSecret_.span(), *sessionHash);
      if (!master) return master.error();
      masterSecret_ = std::move(*master);
    } else {
      auto master = tls12MasterSecret(prf_, preMasterSecret_.span(), c_.hello.random(),
                                      serverRandom_);
      if (!master) return master.error();
      masterSecret_ = std::move(*master);
    }
    preMasterSecret_ = SecretBuffer();
    c_.negotiated.extendedMasterSecret = extendedMasterSecret_;

    const Tls12KeyBlockLayout layout = tls12KeyBlockLayout(suite_, version_);
    auto keyBlock = tls12KeyBlock(prf_, masterSecret_.span(), serverRandom_,
                                  c_.hello.random(), layout.total());
    if (!keyBlock) return keyBlock.error();
    const Tls12KeyBlock keys = splitTls12KeyBlock(keyBlock->span(), layout);
    auto sealer = makeTls12Sealer(suite_, version_, keys.client);
    if (!sealer) return sealer.error();
    auto opener = makeTls12Opener(suite_, version_, keys.server);
    if (!opener) return opener.error();
#if defined(VEXA_INSECURE_FUZZER_MODE)
    // The keys are derived all the same; the records go unprotected
    // (fuzzer_mode.hpp).
    clientSealer_ = fuzzer::nullSealer(version_);
    serverOpener_ = fuzzer::nullOpener(version_);
#else
    clientSealer_ = std::move(*sealer);
    serverOpener_ = std::move(*opener);
#endif
    return {};
  }

  Connection c_;
  const uint16_t version_;
  const CipherSuite& suite_;
  const Tls12PrfKind prf_;
  State state_ = State::WaitCertificate;
  // Every handshake message so far, whole: Finished and the extended master
  // secret hash them under the PRF's hash.
  std::vector<uint8_t> transcript_;
  std::array<uint8_t, 32> serverRandom_{};
  // What the ServerHello answered.
  bool extendedMasterSecret_ = false;
  bool statusExpected_ = false;
  bool ticketExpected_ = false;
  bool certificateRequested_ = false;
  std::optional<CertificateChain> chain_;
  std::unique_ptr<KeyExchange> keyExchange_;
  SecretBuffer preMasterSecret_;
  SecretBuffer masterSecret_;
  std::unique_ptr<RecordSealer> clientSealer_;
  std::unique_ptr<RecordOpener> serverOpener_;
};

Tls12Handshake::Tls12Handshake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tls12Handshake::~Tls12Handshake() = default;

Result<std::unique_ptr<Tls12Handshake>> Tls12Handshake::start(
    Connection connection, uint16_t version, const ServerHello& parsed,
    std::span<const uint8_t> clientHello, std::span<const uint8_t> serverHello) {
  const CipherSuite* suite = findCipherSuite(parsed.cipherSuite);
  if (!suite || !connection.hello.offersCipherSuite(parsed.cipherSuite)) {
    return tlsError(TlsErrc::SentIllegalParameter, "server chose an unconfigured cipher suite");
  }
  if (suite->isTls13() || !suite->usableWith(version)) {
    return tlsError(TlsErrc::SentIllegalParameter,
                    fmt::format("server chose {}, which {} cannot use", suite->name,
                                versionName(version)));
  }
  auto impl = std::make_unique<Impl>(connection, version, *suite, parsed, clientHello, serverHello);
  if (auto r = impl->checkServerHello(parsed); !r) return r.error();

  connection.records.useTls12ChangeCipherSpec();
  connection.records.setPlaintextVersion(version);
  connection.negotiated.version = version;
  connection.negotiated.cipherSuite = suite->id;
  return std::unique_ptr<Tls12Handshake>(new Tls12Handshake(std::move(impl)));
}

Result<void> Tls12Handshake::onHandshakeMessage(const HandshakeMessage& message) {
  return impl_->onHandshakeMessage(message);
}
Result<void> Tls12Handshake::onChangeCipherSpec(bool messageBuffered) {
  return impl_->onChangeCipherSpec(messageBuffered);
}
bool Tls12Handshake::complete() const { return impl_->complete(); }
Result<void> Tls12Handshake::checkPostHandshakeMessage(const HandshakeMessage& m) {
  if (m.type != handshake_type::kHelloRequest) {
    return tlsError(TlsErrc::SentUnexpectedMessage,
                    fmt::format("unexpected handshake message {} after the handshake", m.type));
  }
  return checkEmptyBody(m.body, "HelloRequest");
}
std::string_view Tls12Handshake::stateName() const { return impl_->stateName(); }

}  // namespace vexa::tls
