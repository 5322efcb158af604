#include "tls/handshake/tls_client.hpp"

#include "common/byte_writer.hpp"
#include "tls/crypto/key_schedule.hpp"
#include "tls/handshake/server_messages.hpp"
#include "tls/handshake/tls12_handshake.hpp"
#include "tls/handshake/transcript_hash.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/hello/extensions.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/pki/certificate_decompression.hpp"
#include "tls/pki/signature_verifier.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/fuzzer_mode.hpp"
#include "tls/record/record_layer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vexa::tls {
namespace {

// The last 8 bytes of ServerHello.random from a TLS 1.3 server that
// negotiates an older version (RFC 8446 section 4.1.3).
constexpr std::array<uint8_t, 8> kDowngradeTls12 = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
constexpr std::array<uint8_t, 8> kDowngradeTls11 = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};

bool endsWith(std::span<const uint8_t> random, const std::array<uint8_t, 8>& tail) {
  return random.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), random.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// Appends a handshake message: type, 24-bit length, body.
template <typename WriteBody>
bool appendHandshakeMessage(std::vector<uint8_t>& out, uint8_t type, WriteBody&& body) {
  ByteWriter w(out);
  w.u8(type);
  w.u24Prefixed(body);
  return w.ok();
}

// TLS 1.3 record protection from a traffic secret. The fuzzer build derives
// the traffic keys all the same and then protects with nothing
// (fuzzer_mode.hpp).
Result<std::unique_ptr<RecordSealer>> tls13Sealer(const CipherSuite& suite,
                                                  std::span<const uint8_t> secret) {
#if defined(VEXA_INSECURE_FUZZER_MODE)
  if (auto keys = deriveTrafficKeys(suite, secret); !keys) return keys.error();
  return fuzzer::nullSealer(kTls13);
#else
  auto sealer = Tls13RecordSealer::fromSecret(suite, secret);
  if (!sealer) return sealer.error();
  return std::unique_ptr<RecordSealer>(std::move(*sealer));
#endif
}

Result<std::unique_ptr<RecordOpener>> tls13Opener(const CipherSuite& suite,
                                                  std::span<const uint8_t> secret) {
#if defined(VEXA_INSECURE_FUZZER_MODE)
  if (auto keys = deriveTrafficKeys(suite, secret); !keys) return keys.error();
  return fuzzer::nullOpener(kTls13);
#else
  auto opener = Tls13RecordOpener::fromSecret(suite, secret);
  if (!opener) return opener.error();
  return std::unique_ptr<RecordOpener>(std::move(*opener));
#endif
}

}  // namespace

class TlsClient::Impl {
 public:
  explicit Impl(TlsClientOptions options) : options_(std::move(options)) {}

  enum class State {
    Idle,
    WaitServerHello,
    WaitEncryptedExtensions,
    WaitCertificateOrRequest,
    WaitCertificate,
    WaitCertificateVerify,
    WaitFinished,
    Tls12,  // the TLS 1.0-1.2 handshake runs the states of its own
    Connected,
    Failed,
  };

  Result<void> start() {
    if (state_ != State::Idle) return fail(tlsError(TlsErrc::SentInternalError, "handshake already started"));
    if (!options_.profile || !options_.random || !options_.verifier) {
      return fail(tlsError(TlsErrc::SentInternalError, "incomplete client options"));
    }
    auto hello = buildClientHello(*options_.profile, options_.serverName, *options_.random);
    if (!hello) return fail(hello.error());
    hello_.emplace(std::move(*hello));
    if (auto r = transcript_.add(hello_->message()); !r) return fail(r.error());
    if (auto r = records_.write(ContentType::Handshake, hello_->message(), output_); !r) {
      return fail(r.error());
    }
    // Every record after the first ClientHello carries 0x0303 (RFC 8446
    // section 5.1), the second ClientHello too.
    records_.setPlaintextVersion(kTls12);
    // Dropping change_cipher_spec records before the server's Finished is
    // TLS 1.3's middlebox compatibility; a hello without TLS 1.3 takes one
    // only where TLS 1.2 expects it.
    if (!hello_->offersVersion(kTls13)) records_.useTls12ChangeCipherSpec();
    state_ = State::WaitServerHello;
    return {};
  }

  std::span<const uint8_t> pendingOutput() const {
    return std::span(output_).subspan(outputStart_);
  }

  void consumeOutput(std::size_t n) {
    const std::size_t taken = std::min(output_.size() - outputStart_, n);
    outputStart_ += taken;
    outputConsumed_ += taken;
    if (outputStart_ == output_.size()) {
      output_.clear();
      outputStart_ = 0;
    }
  }

  void takeOutput(RecordBuffer& into) {
    into.clear();
    if (outputStart_ > 0) {
      output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputStart_));
      outputStart_ = 0;
    }
    outputConsumed_ += output_.size();
    // The two buffers trade places: the engine goes on in the caller's
    // emptied one, with its capacity.
    output_.swap(into);
  }

  std::span<uint8_t> receiveBuffer(std::size_t n) { return records_.prepare(n); }
  void commitReceived(std::size_t n) { records_.commit(n); }
  bool atRecordBoundary() const { return records_.buffered() == 0 && assembler_.empty(); }

  Result<Progress> advanceHandshake() {
    if (state_ == State::Connected) return Progress::Done;
    if (state_ == State::Failed) return failedAgain();
    if (state_ == State::Idle) return fail(tlsError(TlsErrc::SentInternalError, "handshake not started"));
    for (;;) {
      auto message = assembler_.next();
      if (!message) return fail(message.error());
      if (*message) {
        if (auto r = handleHandshakeMessage(**message); !r) return fail(r.error());
        if (state_ == State::Connected) {
          endHandshake();
          return Progress::Done;
        }
        continue;
      }
      auto record = records_.read();
      if (!record) return fail(record.error());
      if (!*record) return Progress::NeedInput;
      if ((*record)->type == ContentType::ChangeCipherSpec && tls12_) {
        if (auto r = tls12_->onChangeCipherSpec(!assembler_.empty()); !r) return fail(r.error());
        continue;
      }
      if ((*record)->type != ContentType::Handshake) {
        return fail(tlsError(TlsErrc::SentUnexpectedMessage, "application data during the handshake"));
      }
      assembler_.add((*record)->content);
    }
  }

  bool handshakeComplete() const { return state_ == State::Connected; }
  const NegotiatedParameters& negotiated() const { return negotiated_; }

  bool holdsHandshakeState() const {
    return hello_ || schedule_ || tls12_ || chain_ || !clientHandshakeSecret_.empty() ||
           !serverHandshakeSecret_.empty() || options_.random || options_.profile;
  }

  Result<std::size_t> readApplicationData(std::span<uint8_t> out) {
    if (!records_.heldContent().empty()) return takeHeldContent(out);
    if (state_ == State::Failed) return failedAgain();
    if (state_ != State::Connected) return tlsError(TlsErrc::HandshakeNotComplete);
    for (;;) {
      auto message = assembler_.next();
      if (!message) return fail(message.error());
      if (*message) {
        if (++handshakeMessagesWithoutData_ > TlsClient::kMaxHandshakeMessagesWithoutData) {
          return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                               "too many handshake messages without application data"));
        }
        if (auto r = handlePostHandshakeMessage(**message); !r) return fail(r.error());
        continue;
      }
      auto record = records_.read();
      if (!record) {
        // The end of the server's data is not a failure of the connection:
        // this side may still write (TLS 1.3 closes each direction alone).
        if (record.error().code() == TlsErrc::PeerClosed) return record.error();
        return fail(record.error());
      }
      if (!*record) return std::size_t{0};
      if ((*record)->type == ContentType::Handshake) {
        assembler_.add((*record)->content);
        continue;
      }
      // TLS 1.3 allows no other record between the pieces of a handshake
      // message (RFC 8446 section 5.1); TLS 1.2 does.
      if (!assembler_.empty() && negotiated_.version == kTls13) {
        return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                             "application data inside a split handshake message"));
      }
      handshakeMessagesWithoutData_ = 0;
      // The content stays where it was decrypted; what `out` has no room
      // for waits there for the next call.
      const auto content = (*record)->content;
      const std::size_t n = std::min(out.size(), content.size());
      if (n > 0) std::memcpy(out.data(), content.data(), n);
      records_.holdContent(content.subspan(n));
      return n;
    }
  }

  std::size_t bufferedApplicationData() const { return records_.heldContent().size(); }
  void releaseIdleBuffers() {
    records_.releaseIdleStorage();
    if (output_.empty()) RecordBuffer().swap(output_);
  }
  std::size_t bufferCapacity() const { return records_.storageCapacity() + output_.capacity(); }

  Result<void> writeApplicationData(std::span<const uint8_t> data) {
    if (auto r = mayWrite(); !r) return r;
    if (auto r = records_.write(ContentType::ApplicationData, data, output_); !r) return fail(r.error());
    return {};
  }

  Result<void> writeApplicationDataGathered(std::span<const std::span<const uint8_t>> pieces) {
    if (auto r = mayWrite(); !r) return r;
    if (auto r = records_.writeGathered(ContentType::ApplicationData, pieces, output_); !r) {
      return fail(r.error());
    }
    return {};
  }

  void writeCloseNotify() {
    if (closeSent_ || state_ == State::Failed) return;
    closeSent_ = true;
    (void)records_.writeAlert(AlertLevel::Warning, AlertDescription::CloseNotify, output_);
  }

 private:
  static std::string_view stateName(State state) {
    switch (state) {
      case State::Idle: return "idle";
      case State::WaitServerHello: return "wait ServerHello";
      case State::WaitEncryptedExtensions: return "wait EncryptedExtensions";
      case State::WaitCertificateOrRequest: return "wait Certificate or CertificateRequest";
      case State::WaitCertificate: return "wait Certificate";
      case State::WaitCertificateVerify: return "wait CertificateVerify";
      case State::WaitFinished: return "wait Finished";
      case State::Tls12: return "TLS 1.0-1.2 handshake";
      case State::Connected: return "connected";
      case State::Failed: return "failed";
    }
    return "unknown";
  }

  // --- Failure.

  // Records the first failure, queues its alert when it has one, and
  // returns it. What the handshake held goes (endHandshake), so a caller
  // must not be inside a handshake step when it calls this.
  Error fail(Error error) {
    if (state_ == State::Failed) return *error_;
    state_ = State::Failed;
    if (auto alert = alertToSend(error.code()); alert && !closeSent_) {
      (void)records_.writeAlert(AlertLevel::Fatal, *alert, output_);
    }
    error_ = error;
    endHandshake();
    return error;
  }

  // Ends the handshake's state, once the handshake completed or failed: the
  // ClientHello state with the ephemeral key pairs, the key schedule and the
  // handshake traffic secrets, the TLS 1.0-1.2 handshake with its key pair,
  // premaster and master secrets, the transcript and the server's chain.
  // Each of those wipes its secret bytes (OPENSSL_cleanse) as it is
  // destroyed. The connection forgets the profile and the random source
  // too, so that their owner may free them (the randomized profile's
  // generator is keyed by the same seed as the key pairs): nothing after
  // the handshake draws from them. What stays is what the connection goes
  // on with: the record protection, the application traffic secrets (TLS
  // 1.3 KeyUpdate) and the negotiated parameters.
  void endHandshake() {
    hello_.reset();
    schedule_.reset();
    tls12_.reset();
    transcript_ = TranscriptHash();
    chain_.reset();
    certificateRequestContext_.clear();
    clientHandshakeSecret_ = Secret();
    serverHandshakeSecret_ = Secret();
    options_.profile = nullptr;
    options_.random = nullptr;
  }

  // Whether a request of the server (a KeyUpdate that asks for one, a
  // HelloRequest) gets an answer of the connection's own: not once the
  // output holds kMaxQueuedOutput bytes and one of those answers still
  // waits among them. A server that asks again and again and never reads
  // then makes the output grow no further; the answer that waits covers the
  // KeyUpdates asked for meanwhile (RFC 8446 section 4.6.3 lets one update
  // answer several), and a HelloRequest may go unanswered (RFC 5246
  // section 7.4.1.1).
  bool mayAnswer() const {
    const bool answerWaiting = outputConsumed_ < answerQueuedUntil_;
    return !(answerWaiting && pendingOutput().size() >= TlsClient::kMaxQueuedOutput);
  }
  void answerQueued() { answerQueuedUntil_ = outputConsumed_ + pendingOutput().size(); }

  // Why application data cannot be written now, if it cannot.
  Result<void> mayWrite() const {
    if (state_ == State::Failed) return failedAgain();
    if (state_ != State::Connected) return tlsError(TlsErrc::HandshakeNotComplete);
    if (closeSent_) return tlsError(TlsErrc::ConnectionUnusable, "close_notify already sent");
    return {};
  }

  Error failedAgain() const {
    return error_ ? *error_ : tlsError(TlsErrc::ConnectionUnusable);
  }

  Result<std::size_t> takeHeldContent(std::span<uint8_t> out) {
    const auto held = records_.heldContent();
    const std::size_t n = std::min(out.size(), held.size());
    if (n > 0) std::memcpy(out.data(), held.data(), n);
    records_.consumeHeld(n);
    return n;
  }

  // --- The handshake, one function per message.

  Result<void> handleHandshakeMessage(const HandshakeMessage& m) {
    using namespace handshake_type;
    switch (state_) {
      case State::WaitServerHello:
        if (m.type == kServerHello) return onServerHello(m);
        break;
      case State::WaitEncryptedExtensions:
        if (m.type == kEncryptedExtensions) return onEncryptedExtensions(m);
        break;
      case State::WaitCertificateOrRequest:
        if (m.type == kCertificateRequest) return onCertificateRequest(m);
        [[fallthrough]];
      case State::WaitCertificate:
        if (m.type == kCertificate || m.type == kCompressedCertificate) return onCertificate(m);
        break;
      case State::WaitCertificateVerify:
        if (m.type == kCertificateVerify) return onCertificateVerify(m);
        break;
      case State::WaitFinished:
        if (m.type == kFinished) return onFinished(m);
        break;
      case State::Tls12: {
        if (auto r = tls12_->onHandshakeMessage(m); !r) return r;
        if (tls12_->complete()) state_ = State::Connected;
        return {};
      }
      default:
        break;
    }
    return tlsError(TlsErrc::SentUnexpectedMessage,
                    fmt::format("unexpected handshake message {} in state {}", m.type,
                                stateName(state_)));
  }

  Result<void> onServerHello(const HandshakeMessage& m) {
    auto parsed = parseServerHello(m.body);
    if (!parsed) return parsed.error();
    const ServerHello& sh = *parsed;

    // A server that picks TLS 1.2 or older answers without
    // supported_versions; legacy_version is then its choice.
    if (!sh.selectedVersion) {
      const uint16_t chosen = sh.legacyVersion;
      // A server able to do better says so in its random: a TLS 1.3 client
      // refuses both sentinels, a client whose best is TLS 1.2 the TLS 1.1
      // one when TLS 1.1 or older was chosen (a TLS 1.3 server answering
      // it with TLS 1.2 rightly sets the other).
      const bool downgraded =
          hello_->offersVersion(kTls13)
              ? endsWith(sh.random, kDowngradeTls12) || endsWith(sh.random, kDowngradeTls11)
              : hello_->offersVersion(kTls12) && chosen < kTls12 &&
                    endsWith(sh.random, kDowngradeTls11);
      if (downgraded) return tlsError(TlsErrc::SentIllegalParameter, "downgrade attempt detected");
      if (sh.isHelloRetryRequest || chosen >= kTls13 || !hello_->offersVersion(chosen)) {
        return tlsError(TlsErrc::SentProtocolVersion, "server selected an unsupported protocol version");
      }
      // The second ClientHello answered a TLS 1.3 server's request.
      if (hello_->answeredHelloRetryRequest()) {
        return tlsError(TlsErrc::SentIllegalParameter, "server selected an invalid version");
      }
      // Nothing was hashed yet: the transcript still holds the ClientHello
      // as sent.
      auto flight = Tls12Handshake::start({options_, *hello_, records_, output_, negotiated_},
                                          chosen, sh, transcript_.pendingBytes(), m.whole);
      if (!flight) return flight.error();
      tls12_ = std::move(*flight);
      state_ = State::Tls12;
      return {};
    }
    if (*sh.selectedVersion != kTls13 || sh.legacyVersion != kTls12 ||
        !hello_->offersVersion(kTls13)) {
      return tlsError(TlsErrc::SentIllegalParameter, "server selected an invalid version");
    }
    if (!std::equal(sh.sessionIdEcho.begin(), sh.sessionIdEcho.end(), hello_->sessionId().begin(),
                    hello_->sessionId().end())) {
      return tlsError(TlsErrc::SentIllegalParameter, "server echoed a different session id");
    }
    if (sh.compressionMethod != 0) {
      return tlsError(TlsErrc::SentIllegalParameter, "server selected a compression method");
    }
    const CipherSuite* suite = findCipherSuite(sh.cipherSuite);
    if (!suite || !suite->isTls13() || !hello_->offersCipherSuite(sh.cipherSuite)) {
      return tlsError(TlsErrc::SentIllegalParameter, "server chose an unconfigured cipher suite");
    }
    for (const auto& e : sh.extensions) {
      const bool allowed = e.type == extension::kSupportedVersions || e.type == extension::kKeyShare ||
                           (sh.isHelloRetryRequest && e.type == extension::kCookie);
      if (!hello_->sentExtension(e.type) && !(sh.isHelloRetryRequest && e.type == extension::kCookie)) {
        return tlsError(TlsErrc::SentUnsupportedExtension, "server sent an unrequested extension");
      }
      if (!allowed) {
        return tlsError(TlsErrc::SentIllegalParameter, "extension not allowed in ServerHello");
      }
    }
    return sh.isHelloRetryRequest ? onHelloRetryRequest(m, sh, *suite)
                                  : onRealServerHello(m, sh, *suite);
  }

  Result<void> onHelloRetryRequest(const HandshakeMessage& m, const ServerHello& hrr,
                                   const CipherSuite& suite) {
    if (hello_->answeredHelloRetryRequest()) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "second HelloRetryRequest");
    }
    retrySuite_ = suite.id;
    retryGroup_ = hrr.selectedGroup;
    if (auto r = transcript_.restartAfterHelloRetry(suite.hash); !r) return r.error();
    if (auto r = transcript_.add(m.whole); !r) return r.error();
    const std::span<const uint8_t> cookie = hrr.cookie ? *hrr.cookie : std::span<const uint8_t>();
    if (auto r = hello_->rebuildForHelloRetryRequest(hrr.selectedGroup, cookie, *options_.random); !r) {
      return r.error();
    }
    if (auto r = transcript_.add(hello_->message()); !r) return r.error();
    // Middlebox compatibility: the change_cipher_spec goes right before the
    // client's second flight, here the second ClientHello.
    records_.writeChangeCipherSpec(output_);
    changeCipherSpecSent_ = true;
    if (auto r = records_.write(ContentType::Handshake, hello_->message(), output_); !r) return r;
    negotiated_.helloRetried = true;
    return {};
  }

  Result<void> onRealServerHello(const HandshakeMessage& m, const ServerHello& sh,
                                 const CipherSuite& suite) {
    if (hello_->answeredHelloRetryRequest() && suite.id != retrySuite_) {
      return tlsError(TlsErrc::SentIllegalParameter, "cipher suite changed after HelloRetryRequest");
    }
    if (!sh.keyShare) return tlsError(TlsErrc::SentMissingExtension, "ServerHello without key_share");
    KeyExchange* exchange = hello_->keyExchange(sh.keyShare->group);
    if (!exchange || (retryGroup_ && sh.keyShare->group != *retryGroup_)) {
      return tlsError(TlsErrc::SentIllegalParameter, "server selected a group without our key share");
    }
    auto shared = exchange->finish(sh.keyShare->share);
    if (!shared) return shared.error();

    if (auto r = transcript_.selectHash(suite.hash); !r) return r;
    if (auto r = transcript_.add(m.whole); !r) return r;
    auto schedule = KeySchedule::create(suite.hash);
    if (!schedule) return schedule.error();
    schedule_.emplace(std::move(*schedule));
    if (auto r = schedule_->enterHandshakeStage(shared->span()); !r) return r;
    auto helloHash = transcript_.current();
    if (!helloHash) return helloHash.error();
    auto clientSecret = schedule_->clientHandshakeTrafficSecret(helloHash->bytes());
    if (!clientSecret) return clientSecret.error();
    auto serverSecret = schedule_->serverHandshakeTrafficSecret(helloHash->bytes());
    if (!serverSecret) return serverSecret.error();
    clientHandshakeSecret_ = std::move(*clientSecret);
    serverHandshakeSecret_ = std::move(*serverSecret);

    if (!assembler_.empty()) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "handshake message spans a key change");
    }
    auto opener = tls13Opener(suite, serverHandshakeSecret_.bytes());
    if (!opener) return opener.error();
    records_.setOpener(std::move(*opener));
    // The client's handshake keys protect what it sends from here on, so an
    // alert about the server's encrypted flight is not sent in the clear.
    // The compatibility change_cipher_spec still goes out plain, first in
    // the second flight.
    auto sealer = tls13Sealer(suite, clientHandshakeSecret_.bytes());
    if (!sealer) return sealer.error();
    records_.setSealer(std::move(*sealer));

    suite_ = &suite;
    negotiated_.version = kTls13;
    negotiated_.cipherSuite = suite.id;
    negotiated_.group = sh.keyShare->group;
    state_ = State::WaitEncryptedExtensions;
    return {};
  }

  Result<void> onEncryptedExtensions(const HandshakeMessage& m) {
    auto ee = parseEncryptedExtensions(m.body);
    if (!ee) return ee.error();
    std::optional<std::span<const uint8_t>> settings;
    for (const auto& e : ee->extensions) {
      if (!hello_->sentExtension(e.type)) {
        return tlsError(TlsErrc::SentUnsupportedExtension, "server sent an unrequested extension");
      }
      switch (e.type) {
        case extension::kServerName:
          if (!e.body.empty()) return tlsError(TlsErrc::SentDecodeError, "malformed server_name");
          break;
        case extension::kSupportedGroups:  // the server's preferences, for later connections
        case extension::kEncryptedClientHello:  // retry configs, syntax checked; unused with GREASE
        case extension::kAlpn:
          break;
        case extension::kApplicationSettings:
        case extension::kApplicationSettingsOld:
          if (hello_->applicationSettingsType() != e.type) {
            return tlsError(TlsErrc::SentUnsupportedExtension, "server sent an unrequested extension");
          }
          settings = e.body;
          break;
        default:
          return tlsError(TlsErrc::SentIllegalParameter, "extension not allowed in EncryptedExtensions");
      }
    }
    if (ee->alpn) {
      const std::string protocol(ee->alpn->begin(), ee->alpn->end());
      const auto& offered = hello_->alpnProtocols();
      if (std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
        return tlsError(TlsErrc::SentIllegalParameter, "server selected an unoffered protocol");
      }
      negotiated_.alpn = protocol;
    }
    if (settings) {
      // Application settings belong to the protocol ALPN selected, and only
      // to one the client has settings for.
      const auto& protocols = hello_->applicationSettingsProtocols();
      if (negotiated_.alpn.empty() ||
          std::find(protocols.begin(), protocols.end(), negotiated_.alpn) == protocols.end()) {
        return tlsError(TlsErrc::SentIllegalParameter, "application settings without a matching protocol");
      }
      negotiated_.applicationSettings = true;
    }
    if (auto r = transcript_.add(m.whole); !r) return r;
    state_ = State::WaitCertificateOrRequest;
    return {};
  }

  Result<void> onCertificateRequest(const HandshakeMessage& m) {
    auto request = parseCertificateRequest(m.body);
    if (!request) return request.error();
    // A context is for post-handshake authentication only (RFC 8446
    // section 4.3.2), which this client does not offer.
    if (!request->context.empty()) {
      return tlsError(TlsErrc::SentIllegalParameter,
                      "CertificateRequest with a non-empty context in the handshake");
    }
    certificateRequestContext_.assign(request->context.begin(), request->context.end());
    certificateRequested_ = true;
    if (auto r = transcript_.add(m.whole); !r) return r;
    state_ = State::WaitCertificate;
    return {};
  }

  Result<void> onCertificate(const HandshakeMessage& m) {
    std::vector<uint8_t> decompressed;
    std::span<const uint8_t> body = m.body;
    if (m.type == handshake_type::kCompressedCertificate) {
      const auto& offered = hello_->certificateCompressionAlgorithms();
      if (offered.empty()) {
        return tlsError(TlsErrc::SentUnexpectedMessage, "compressed certificate that was not offered");
      }
      auto plain = decompressCertificateMessage(m.body);
      if (!plain) return plain.error();
      decompressed = std::move(*plain);
      body = decompressed;
    }
    std::vector<uint16_t> requested;
    for (uint16_t type : {extension::kStatusRequest, extension::kSignedCertificateTimestamp}) {
      if (hello_->sentExtension(type)) requested.push_back(type);
    }
    auto chain = parseTls13Certificate(body, requested);
    if (!chain) return chain.error();
#if !defined(VEXA_INSECURE_FUZZER_MODE)
    if (auto r = options_.verifier->verify(*chain, options_.serverName); !r) return r;
    if (auto r = checkCertificatePin(chain->leafDer(), options_.certificatePin); !r) return r;
    // The key signs the CertificateVerify next.
    if (auto r = checkLeafKeyUsage(chain->leaf(), LeafKeyUse::Signature); !r) return r;
#endif
    negotiated_.leafCertificate.assign(chain->leafDer().begin(), chain->leafDer().end());
    chain_.emplace(std::move(*chain));
    // The transcript takes the message as sent, compressed or not (RFC 8879
    // section 4).
    if (auto r = transcript_.add(m.whole); !r) return r;
    state_ = State::WaitCertificateVerify;
    return {};
  }

  Result<void> onCertificateVerify(const HandshakeMessage& m) {
    auto verify = parseCertificateVerify(m.body);
    if (!verify) return verify.error();
    auto hash = transcript_.current();
    if (!hash) return hash.error();
#if !defined(VEXA_INSECURE_FUZZER_MODE)
    if (auto r = verifyTls13CertificateVerify(verify->scheme, hello_->signatureAlgorithms(),
                                              chain_->leaf(), hash->bytes(), verify->signature);
        !r) {
      return r;
    }
#endif
    negotiated_.signatureScheme = verify->scheme;
    if (auto r = transcript_.add(m.whole); !r) return r;
    state_ = State::WaitFinished;
    return {};
  }

  Result<void> onFinished(const HandshakeMessage& m) {
    auto hash = transcript_.current();
    if (!hash) return hash.error();
#if defined(VEXA_INSECURE_FUZZER_MODE)
    if (m.body.size() != hashLength(suite_->hash)) {
      return tlsError(TlsErrc::SentDecryptError, "the server's Finished does not verify");
    }
#else
    if (auto r = checkFinished(suite_->hash, serverHandshakeSecret_.bytes(), hash->bytes(), m.body); !r) {
      return r;
    }
#endif
    if (auto r = transcript_.add(m.whole); !r) return r;
    if (!assembler_.empty()) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "handshake message spans a key change");
    }
    records_.endChangeCipherSpecCompatibility();

    auto finishedHash = transcript_.current();
    if (!finishedHash) return finishedHash.error();
    if (auto r = schedule_->enterMasterStage(); !r) return r;
    auto clientApp = schedule_->clientApplicationTrafficSecret(finishedHash->bytes());
    if (!clientApp) return clientApp.error();
    auto serverApp = schedule_->serverApplicationTrafficSecret(finishedHash->bytes());
    if (!serverApp) return serverApp.error();

    if (auto r = sendClientFlight(); !r) return r;

    clientApplicationSecret_ = std::move(*clientApp);
    serverApplicationSecret_ = std::move(*serverApp);
    auto sealer = tls13Sealer(*suite_, clientApplicationSecret_.bytes());
    if (!sealer) return sealer.error();
    auto opener = tls13Opener(*suite_, serverApplicationSecret_.bytes());
    if (!opener) return opener.error();
    records_.setSealer(std::move(*sealer));
    records_.setOpener(std::move(*opener));
    state_ = State::Connected;
    return {};
  }

  // The client's second flight under the handshake keys: its
  // EncryptedExtensions when application settings were accepted (with empty
  // settings: the callers speak HTTP/1.1 and have none to announce), an
  // empty Certificate when one was requested, and Finished.
  Result<void> sendClientFlight() {
    if (!changeCipherSpecSent_) {
      records_.writeChangeCipherSpec(output_);
      changeCipherSpecSent_ = true;
    }

    std::vector<uint8_t> flight;
    auto addMessage = [&](std::size_t start) -> Result<void> {
      return transcript_.add(std::span(flight).subspan(start));
    };
    if (negotiated_.applicationSettings) {
      const std::size_t start = flight.size();
      const uint16_t type = *hello_->applicationSettingsType();
      appendHandshakeMessage(flight, handshake_type::kEncryptedExtensions, [&](ByteWriter& body) {
        body.u16Prefixed([&](ByteWriter& list) {
          list.u16(type);
          list.u16Prefixed([](ByteWriter&) {});
        });
      });
      if (auto r = addMessage(start); !r) return r;
    }
    if (certificateRequested_) {
      const std::size_t start = flight.size();
      appendHandshakeMessage(flight, handshake_type::kCertificate, [&](ByteWriter& body) {
        body.u8Prefixed([&](ByteWriter& context) { context.bytes(certificateRequestContext_); });
        body.u24Prefixed([](ByteWriter&) {});
      });
      if (auto r = addMessage(start); !r) return r;
    }
    auto hash = transcript_.current();
    if (!hash) return hash.error();
    auto verifyData = finishedVerifyData(suite_->hash, clientHandshakeSecret_.bytes(), hash->bytes());
    if (!verifyData) return verifyData.error();
    const std::size_t start = flight.size();
    appendHandshakeMessage(flight, handshake_type::kFinished,
                           [&](ByteWriter& body) { body.bytes(verifyData->bytes()); });
    if (auto r = addMessage(start); !r) return r;
    return records_.write(ContentType::Handshake, flight, output_);
  }

  // --- After the handshake.

  Result<void> handlePostHandshakeMessage(const HandshakeMessage& m) {
    if (negotiated_.version != kTls13) {
      if (auto r = Tls12Handshake::checkPostHandshakeMessage(m); !r) return r;
      // A HelloRequest: renegotiation is refused with a warning; the
      // connection goes on.
      if (closeSent_ || !mayAnswer()) return {};
      if (auto r = records_.writeAlert(AlertLevel::Warning, AlertDescription::NoRenegotiation,
                                       output_);
          !r) {
        return r;
      }
      answerQueued();
      return {};
    }
    switch (m.type) {
      case handshake_type::kNewSessionTicket:
        return checkNewSessionTicket(m.body);  // no resumption: the ticket is dropped
      case handshake_type::kKeyUpdate: {
        auto requested = parseKeyUpdate(m.body);
        if (!requested) return requested.error();
        if (!assembler_.empty()) {
          return tlsError(TlsErrc::SentUnexpectedMessage, "handshake message spans a key change");
        }
        auto next = nextApplicationTrafficSecret(suite_->hash, serverApplicationSecret_.bytes());
        if (!next) return next.error();
        serverApplicationSecret_ = std::move(*next);
        auto opener = tls13Opener(*suite_, serverApplicationSecret_.bytes());
        if (!opener) return opener.error();
        records_.setOpener(std::move(*opener));
        if (*requested && !closeSent_ && mayAnswer()) return sendKeyUpdate();
        return {};
      }
      default:
        return tlsError(TlsErrc::SentUnexpectedMessage,
                        fmt::format("unexpected handshake message {} after the handshake", m.type));
    }
  }

  // Answers a KeyUpdate that asked for one: update_not_requested under the
  // current keys, then the next client secret (RFC 8446 section 4.6.3).
  Result<void> sendKeyUpdate() {
    std::vector<uint8_t> message;
    appendHandshakeMessage(message, handshake_type::kKeyUpdate, [](ByteWriter& body) { body.u8(0); });
    if (auto r = records_.write(ContentType::Handshake, message, output_); !r) return r;
    answerQueued();
    auto next = nextApplicationTrafficSecret(suite_->hash, clientApplicationSecret_.bytes());
    if (!next) return next.error();
    clientApplicationSecret_ = std::move(*next);
    auto sealer = tls13Sealer(*suite_, clientApplicationSecret_.bytes());
    if (!sealer) return sealer.error();
    records_.setSealer(std::move(*sealer));
    return {};
  }

  TlsClientOptions options_;
  State state_ = State::Idle;
  RecordLayer records_;
  HandshakeAssembler assembler_;
  TranscriptHash transcript_;
  std::optional<ClientHelloState> hello_;
  std::optional<KeySchedule> schedule_;
  std::unique_ptr<Tls12Handshake> tls12_;
  const CipherSuite* suite_ = nullptr;
  uint16_t retrySuite_ = 0;
  std::optional<uint16_t> retryGroup_;
  bool changeCipherSpecSent_ = false;
  bool certificateRequested_ = false;
  std::vector<uint8_t> certificateRequestContext_;
  std::optional<CertificateChain> chain_;
  Secret clientHandshakeSecret_;
  Secret serverHandshakeSecret_;
  Secret clientApplicationSecret_;
  Secret serverApplicationSecret_;
  NegotiatedParameters negotiated_;
  RecordBuffer output_;
  std::size_t outputStart_ = 0;
  // Bytes of output consumed since the start, and where the last answer of
  // the connection's own ends in that count (mayAnswer()).
  uint64_t outputConsumed_ = 0;
  uint64_t answerQueuedUntil_ = 0;
  // Handshake messages read after the handshake since the last application
  // data (kMaxHandshakeMessagesWithoutData).
  int handshakeMessagesWithoutData_ = 0;
  bool closeSent_ = false;
  std::optional<Error> error_;
};

TlsClient::TlsClient(TlsClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TlsClient::~TlsClient() = default;
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;

Result<void> TlsClient::start() { return impl_->start(); }
std::span<const uint8_t> TlsClient::pendingOutput() const { return impl_->pendingOutput(); }
void TlsClient::consumeOutput(std::size_t n) { impl_->consumeOutput(n); }
void TlsClient::takeOutput(RecordBuffer& into) { impl_->takeOutput(into); }
std::span<uint8_t> TlsClient::receiveBuffer(std::size_t n) { return impl_->receiveBuffer(n); }
void TlsClient::commitReceived(std::size_t n) { impl_->commitReceived(n); }
bool TlsClient::atRecordBoundary() const { return impl_->atRecordBoundary(); }
Result<TlsClient::Progress> TlsClient::advanceHandshake() { return impl_->advanceHandshake(); }
bool TlsClient::handshakeComplete() const { return impl_->handshakeComplete(); }
const NegotiatedParameters& TlsClient::negotiated() const { return impl_->negotiated(); }
bool TlsClient::holdsHandshakeState() const { return impl_->holdsHandshakeState(); }
Result<std::size_t> TlsClient::readApplicationData(std::span<uint8_t> out) {
  return impl_->readApplicationData(out);
}
std::size_t TlsClient::bufferedApplicationData() const { return impl_->bufferedApplicationData(); }
void TlsClient::releaseIdleBuffers() { impl_->releaseIdleBuffers(); }
std::size_t TlsClient::bufferCapacity() const { return impl_->bufferCapacity(); }
Result<void> TlsClient::writeApplicationData(std::span<const uint8_t> data) {
  return impl_->writeApplicationData(data);
}
Result<void> TlsClient::writeApplicationDataGathered(
    std::span<const std::span<const uint8_t>> pieces) {
  return impl_->writeApplicationDataGathered(pieces);
}
void TlsClient::writeCloseNotify() { impl_->writeCloseNotify(); }

}  // namespace vexa::tls
