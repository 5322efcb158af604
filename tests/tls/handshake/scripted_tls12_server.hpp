// A TLS 1.2 server for tests, driven in-process like the TLS 1.3 one
// (scripted_tls_server.hpp, whose message helpers it shares): the client's
// bytes in, the server's bytes out, no socket and no thread.
//
// It completes a full TLS 1.2 handshake with the engine: ECDHE (x25519,
// P-256, P-384) with an ECDSA or RSA leaf, or RSA key transport; extended
// master secret, session_ticket, status_request and ALPN answered when the
// script says so; a CertificateRequest on request. Record protection, the
// PRF and the transcript are the engine's own (tls12_*), the key share, the
// signature and the RSA decryption OpenSSL's.
//
// Its purpose is misbehaviour: each message passes through the script's
// hooks once its body is computed (and signed), then the records of each
// flight through a last hook, so a test changes exactly one thing. The
// client's alert, in the clear or protected, is kept for the test to read.
#pragma once

#include "scripted_tls_server.hpp"
#include "tls/crypto/tls12_prf.hpp"
#include "tls/handshake/tls12_server_messages.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <openssl/rand.h>

namespace vexa::tls::test {

// Plays the server side of a TLS 1.2 handshake from a script, so a test can steer or distort
// single steps. Client bytes enter through receive(), are cut into records, decrypted once keys
// are active, joined into handshake messages and dispatched by phase; the answer to a message is
// appended to one output buffer. The handshake messages of both sides go into a shared transcript
// in the order they are handled, and the master secret and both Finished values depend on it. Keys
// are made at the ClientKeyExchange but wait as pending: the reading key starts at the client's
// change_cipher_spec, the writing key after its Finished verifies.
struct Tls12ServerScript {
  // The certificate chain, leaf first (DER), and the leaf's private key,
  // which the caller keeps alive.
  std::vector<Bytes> certificates;
  EVP_PKEY* key = nullptr;

  uint16_t cipherSuite = 0xC02B;  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
  uint16_t group = group::kX25519;
  uint16_t signatureScheme = 0;   // 0: naturalSignatureScheme(key)
  bool extendedMasterSecret = true;  // answered when the client offers it
  bool sessionTicket = false;     // answered when offered, then a NewSessionTicket
  bool stapleOcsp = false;        // status_request answered, then CertificateStatus
  bool requestCertificate = false;
  std::string alpn;               // selected in the ServerHello; empty: none
  bool echoSessionId = false;     // claim to resume the client's session

  // Runs before the server random is saved and before the extended master secret and ticket
  // answers are read back, so edits to those fields also change the keys and the messages that
  // follow.
  std::function<void(ServerHelloFields&)> editServerHello;
  // Certificate, CertificateStatus, ServerKeyExchange (signed),
  // CertificateRequest, ServerHelloDone, NewSessionTicket and Finished, each
  // once its body is computed.
  std::function<void(HandshakeOut&)> editMessage;
  // The records of the first flight (ServerHello to ServerHelloDone, one
  // plain record per message) and of the last one ([NewSessionTicket],
  // change_cipher_spec, Finished protected).
  std::function<void(std::vector<RecordOut>&)> editFirstFlight;
  // Runs after the messages are in the transcript and before protection. A record dropped or
  // changed here therefore still counts, in its old form, in the server's hashes.
  std::function<void(std::vector<RecordOut>&)> editLastFlight;
};

class ScriptedTls12Server {
 public:
  explicit ScriptedTls12Server(Tls12ServerScript script) : script_(std::move(script)) {}

  // Takes bytes the client sent, in any pieces, and returns the server's
  // answer (empty while it waits for more). Fails when the client's bytes
  // are wrong in a way a server would refuse.
  Result<Bytes> receive(std::span<const uint8_t> fromClient) {
    // The first failure sticks: later calls return the same error without looking at the new
    // bytes. Errors from send() are not stored.
    if (failed_) return *failed_;
    auto out = receiveImpl(fromClient);
    if (!out) failed_ = out.error();
    return out;
  }

  // Records after the handshake, protected ones under the server's keys.
  Result<Bytes> send(const std::vector<RecordOut>& records) { return encode(records); }

  // The whole text goes into one record, with no splitting, so it has to fit one. Before the
  // client's Finished has verified there is no sealer and the call fails.
  Result<Bytes> applicationData(std::string_view text) {
    return send({{static_cast<uint8_t>(ContentType::ApplicationData), Bytes(text.begin(), text.end()),
                  RecordOut::Form::Protected}});
  }

  // Bypasses the editMessage hook and the transcript; the caller supplies the body exactly as it
  // should be sent.
  Result<Bytes> postHandshakeMessage(uint8_t type, std::span<const uint8_t> body) {
    return send({{static_cast<uint8_t>(ContentType::Handshake), handshakeMessage(type, body),
                  RecordOut::Form::Protected}});
  }

  bool handshakeComplete() const { return phase_ == Phase::Connected; }
  const std::optional<ReceivedClientHello>& clientHello() const { return hello_; }
  const std::optional<ReceivedAlert>& clientAlert() const { return clientAlert_; }
  // Alerts after the first one (a warning followed by more data, say).
  const std::vector<ReceivedAlert>& clientAlerts() const { return alerts_; }
  const std::string& receivedData() const { return received_; }
  bool clientSentCertificate() const { return clientCertificate_; }
  // Reflects the ServerHello after its hook, not the script's flag.
  bool extendedMasterSecretUsed() const { return ems_; }

 private:
  // The phases advance in this order and never go back. The client's optional Certificate is taken
  // while waiting for the ClientKeyExchange, and its change_cipher_spec has no phase of its own: a
  // set opener_ shows it has arrived.
  enum class Phase { WaitClientHello, WaitClientKeyExchange, WaitClientFinished, Connected };

  static constexpr uint8_t kHandshake = static_cast<uint8_t>(ContentType::Handshake);

  Result<Bytes> receiveImpl(std::span<const uint8_t> fromClient) {
    in_.insert(in_.end(), fromClient.begin(), fromClient.end());
    Bytes out;
    // One call may bring part of a record or several. If a header announces 70 bytes and 40 are
    // here, the loop stops, in_ keeps everything, and the header is decoded again on the next
    // call.
    while (in_.size() >= kRecordHeaderLength) {
      const auto header = RecordHeader::decode(
          std::span<const uint8_t, kRecordHeaderLength>(in_.data(), kRecordHeaderLength));
      if (in_.size() < kRecordHeaderLength + header.length) break;
      // Copied out before the erase below, which shifts the bytes left in in_.
      Bytes fragment(in_.begin() + kRecordHeaderLength,
                     in_.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderLength + header.length));
      in_.erase(in_.begin(),
                in_.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderLength + header.length));
      if (auto r = onRecord(header, fragment, out); !r) return r.error();
    }
    return out;
  }

  Result<void> onRecord(const RecordHeader& header, Bytes& fragment, Bytes& out) {
    ContentType type = header.type;
    Bytes content = fragment;
    // Handled ahead of decryption because this record is what switches decryption on.
    if (header.type == ContentType::ChangeCipherSpec) {
      if (fragment != Bytes{1}) return serverError("malformed change_cipher_spec from the client");
      // Moving pendingOpener_ into opener_ leaves it null, so a second change_cipher_spec is
      // refused here as well as one that comes before the ClientKeyExchange.
      if (phase_ != Phase::WaitClientFinished || !pendingOpener_) {
        return serverError("change_cipher_spec from the client out of place");
      }
      opener_ = std::move(pendingOpener_);
      return {};
    }
    // From the change_cipher_spec on, each record must open under the client's key; one that does
    // not ends the exchange with an error.
    if (opener_) {
      auto opened = opener_->open(header, fragment);
      if (!opened) return serverError(fmt::format("client record: {}", opened.error().message()));
      type = opened->type;
      content.assign(opened->content.begin(), opened->content.end());
    }
    switch (type) {
      case ContentType::Alert:
        if (content.size() != 2) return serverError("malformed alert from the client");
        // An alert is recorded, not treated as a failure, so receive() succeeds and the test can
        // inspect it. Whether it was protected follows from the reading key being active.
        alerts_.push_back(ReceivedAlert{content[0], content[1], opener_ != nullptr});
        if (!clientAlert_) clientAlert_ = alerts_.back();
        return {};
      case ContentType::Handshake:
        // Message and record boundaries are independent: a message may span records and a record
        // may hold several messages, so the bytes are pooled before they are cut.
        handshakeIn_.insert(handshakeIn_.end(), content.begin(), content.end());
        return onHandshakeBytes(out);
      case ContentType::ApplicationData:
        if (phase_ != Phase::Connected) return serverError("application data before the handshake ended");
        received_.append(content.begin(), content.end());
        return {};
      default:
        return serverError("unknown record type from the client");
    }
  }

  Result<void> onHandshakeBytes(Bytes& out) {
    while (handshakeIn_.size() >= 4) {
      // The length is 24 bits, big-endian, and leaves out the four header bytes: 01 00 01 2C is a
      // type 1 message with a 300-byte body, 304 bytes in all.
      const std::size_t length =
          std::size_t{handshakeIn_[1]} << 16 | std::size_t{handshakeIn_[2]} << 8 | handshakeIn_[3];
      if (handshakeIn_.size() < 4 + length) break;
      const Bytes message(handshakeIn_.begin(),
                          handshakeIn_.begin() + static_cast<std::ptrdiff_t>(4 + length));
      handshakeIn_.erase(handshakeIn_.begin(),
                         handshakeIn_.begin() + static_cast<std::ptrdiff_t>(4 + length));
      if (auto r = onHandshakeMessage(message, out); !r) return r;
    }
    return {};
  }

  // Takes the message with its header, since that is what the transcript needs; body is a view
  // into it and lives no longer than it does.
  Result<void> onHandshakeMessage(const Bytes& message, Bytes& out) {
    const uint8_t type = message[0];
    const std::span<const uint8_t> body = std::span(message).subspan(4);
    switch (phase_) {
      case Phase::WaitClientHello:
        if (type != handshake_type::kClientHello) return serverError("expected a ClientHello");
        return onClientHello(message, body, out);
      case Phase::WaitClientKeyExchange:
        // Accepted once and only when requested; a second Certificate falls through to the
        // ClientKeyExchange check and is refused. The body must be three zero bytes, the 24-bit
        // length of an empty list.
        if (type == handshake_type::kCertificate && script_.requestCertificate && !clientCertificate_) {
          if (body.size() != 3 || body[0] != 0 || body[1] != 0 || body[2] != 0) {
            return serverError("the client's Certificate is not empty");
          }
          clientCertificate_ = true;
          add(message);
          return {};
        }
        if (type != handshake_type::kClientKeyExchange) return serverError("expected a ClientKeyExchange");
        if (script_.requestCertificate && !clientCertificate_) {
          return serverError("no Certificate before the ClientKeyExchange");
        }
        return onClientKeyExchange(message, body);
      case Phase::WaitClientFinished:
        // Requiring opener_ refuses a Finished sent in the clear, before the change_cipher_spec.
        if (type != handshake_type::kFinished || !opener_) {
          return serverError("expected the client's Finished under the new keys");
        }
        return onClientFinished(message, body, out);
      case Phase::Connected:
        return serverError("handshake message from the client after the handshake");
    }
    return {};
  }

  // Whole messages are kept rather than a running hash; each hash is computed over all the bytes
  // so far, with the PRF kind that is set at the ClientKeyExchange.
  void add(std::span<const uint8_t> message) {
    transcript_.insert(transcript_.end(), message.begin(), message.end());
  }

  // Reads hello_, so it may only be called once the ClientHello has been stored.
  bool offered(uint16_t extensionType) const {
    return std::find(hello_->extensionTypes.begin(), hello_->extensionTypes.end(), extensionType) !=
           hello_->extensionTypes.end();
  }

  Result<void> onClientHello(const Bytes& message, std::span<const uint8_t> body, Bytes& out) {
    auto hello = parseClientHello(body);
    if (!hello) return hello.error();
    hello_ = std::move(*hello);
    add(message);
    // The suite only has to be in the engine's table. Whether the client offered it is not
    // checked, so a script can pick one it did not.
    suite_ = findCipherSuite(script_.cipherSuite);
    if (!suite_) return serverError("the script's suite is unknown");

    ServerHelloFields sh;
    sh.legacyVersion = kTls12;
    RAND_bytes(sh.random.data(), static_cast<int>(sh.random.size()));
    // A fresh id differs from the client's, which tells it that this is a full handshake. With
    // echoSessionId the client's own id goes back instead, yet the full flight still follows.
    sh.sessionId.resize(32);
    RAND_bytes(sh.sessionId.data(), 32);
    if (script_.echoSessionId) sh.sessionId = hello_->sessionId;
    sh.cipherSuite = script_.cipherSuite;
    if (offered(extension::kRenegotiationInfo)) sh.extensions.push_back({extension::kRenegotiationInfo, {0}});
    ems_ = script_.extendedMasterSecret && offered(extension::kExtendedMasterSecret);
    if (ems_) sh.extensions.push_back({extension::kExtendedMasterSecret, {}});
    if (offered(extension::kEcPointFormats)) sh.extensions.push_back({extension::kEcPointFormats, {1, 0}});
    // Sent whenever the script names a protocol, even if the client offered no ALPN, unlike the
    // extensions tied to offered().
    if (!script_.alpn.empty()) sh.extensions.push_back({extension::kAlpn, alpnBody({script_.alpn})});
    // Fixed before the hook runs: removing status_request from the ServerHello there does not stop
    // the CertificateStatus message.
    const bool staple = script_.stapleOcsp && offered(extension::kStatusRequest);
    if (staple) sh.extensions.push_back({extension::kStatusRequest, {}});
    const bool ticket = script_.sessionTicket && offered(extension::kSessionTicket);
    if (ticket) sh.extensions.push_back({extension::kSessionTicket, {}});
    if (script_.editServerHello) script_.editServerHello(sh);
    // The randoms the keys come from are the ones sent.
    std::copy(sh.random.begin(), sh.random.end(), serverRandom_.begin());
    // Read back from the edited list, so a hook that adds or removes the extension also switches
    // the master secret derivation.
    ems_ = std::any_of(sh.extensions.begin(), sh.extensions.end(), [](const ExtensionOut& e) {
      return e.type == extension::kExtendedMasterSecret;
    });
    ticketAnswered_ = std::any_of(sh.extensions.begin(), sh.extensions.end(), [](const ExtensionOut& e) {
      return e.type == extension::kSessionTicket;
    });

    std::vector<RecordOut> flight;
    // The order matters: the hook edits the body, the header is written from the result, and those
    // same bytes go into both the transcript and the flight. An edited message thus has a matching
    // length and hash.
    auto queue = [&](HandshakeOut m) {
      if (script_.editMessage) script_.editMessage(m);
      const Bytes whole = handshakeMessage(m.type, m.body);
      add(whole);
      flight.push_back({kHandshake, whole, RecordOut::Form::Plain});
    };
    // The ServerHello does not pass through queue, as it had its own hook above; editMessage never
    // sees it.
    const Bytes serverHello = encodeServerHello(sh);
    add(serverHello);
    flight.push_back({kHandshake, serverHello, RecordOut::Form::Plain});
    queue({handshake_type::kCertificate, tls12CertificateBodyOf(script_.certificates)});
    if (staple) {
      Bytes status = {1, 0, 0, 5, 0x30, 0x03, 0x0a, 0x01, 0x00};
      queue({handshake_type::kCertificateStatus, std::move(status)});
    }
    // With RSA key transport the client encrypts the premaster secret to the certificate's key, so
    // there is no server share to send.
    if (suite_->keyExchange != SuiteKeyExchange::Rsa) {
      auto ske = serverKeyExchange();
      if (!ske) return ske.error();
      queue({handshake_type::kServerKeyExchange, std::move(*ske)});
    }
    if (script_.requestCertificate) {
      Bytes request;
      ByteWriter w(request);
      // Three lists in wire order: certificate types behind a one-byte length, signature schemes
      // behind a two-byte one, and an empty list of authority names.
      w.u8Prefixed([](ByteWriter& types) { types.u8(1); types.u8(64); });
      w.u16Prefixed([](ByteWriter& schemes) { schemes.u16(0x0403); schemes.u16(0x0804); });
      w.u16Prefixed([](ByteWriter&) {});
      queue({handshake_type::kCertificateRequest, std::move(request)});
    }
    queue({handshake_type::kServerHelloDone, {}});
    // The transcript already holds these messages, so record edits change what the client sees but
    // not what the server hashes. No sealer exists yet, so a record marked Protected makes
    // encode() fail.
    if (script_.editFirstFlight) script_.editFirstFlight(flight);
    auto encoded = encode(flight);
    if (!encoded) return encoded.error();
    out.insert(out.end(), encoded->begin(), encoded->end());
    phase_ = Phase::WaitClientKeyExchange;
    return {};
  }

  // The TLS 1.2 form: a 24-bit list length, then each certificate behind its own, without the
  // request context and entry extensions of TLS 1.3. An empty chain gives three zero bytes.
  static Bytes tls12CertificateBodyOf(const std::vector<Bytes>& ders) {
    Bytes out;
    ByteWriter w(out);
    w.u24Prefixed([&](ByteWriter& list) {
      for (const auto& der : ders) list.u24Prefixed([&](ByteWriter& d) { d.bytes(der); });
    });
    return out;
  }

  // Needs the final serverRandom_, so it runs after the ServerHello hook. The share is sent before
  // the client's point is known, so the group must be one whose public share is complete after
  // generate(), which rules out the hybrid one.
  Result<Bytes> serverKeyExchange() {
    auto share = ServerKeyShare::generate(script_.group);
    if (!share) return share.error();
    share_.emplace(std::move(*share));
    Bytes params;
    ByteWriter p(params);
    p.u8(kEcCurveTypeNamedCurve);
    p.u16(script_.group);
    p.u8Prefixed([&](ByteWriter& point) { point.bytes(share_->publicShare()); });
    // The signature covers client random, server random and the parameters, binding the share to
    // this handshake. For x25519 that is 32 + 32 + 36 bytes, the 36 being curve type, group,
    // length byte and a 32-byte key.
    Bytes signedBytes(hello_->random.begin(), hello_->random.end());
    signedBytes.insert(signedBytes.end(), serverRandom_.begin(), serverRandom_.end());
    signedBytes.insert(signedBytes.end(), params.begin(), params.end());
    const uint16_t scheme =
        script_.signatureScheme != 0 ? script_.signatureScheme : naturalSignatureScheme(script_.key);
    auto signature = signAs(script_.key, scheme, signedBytes);
    if (!signature) return signature.error();
    Bytes body = params;
    ByteWriter w(body);
    w.u16(scheme);
    w.u16Prefixed([&](ByteWriter& s) { s.bytes(*signature); });
    return body;
  }

  Result<void> onClientKeyExchange(const Bytes& message, std::span<const uint8_t> body) {
    ByteReader r(body);
    Bytes preMaster;
    if (suite_->keyExchange == SuiteKeyExchange::Rsa) {
      ByteReader encrypted;
      if (!r.readU16LengthPrefixed(encrypted) || !r.empty()) {
        return serverError("malformed ClientKeyExchange");
      }
      auto plain = rsaDecrypt(encrypted.rest());
      if (!plain) return plain.error();
      // The first two bytes must repeat the version in the ClientHello, not the negotiated one:
      // for 0x0303 they are 03 03.
      if (plain->size() != 48 || (*plain)[0] != (hello_->legacyVersion >> 8) ||
          (*plain)[1] != (hello_->legacyVersion & 0xff)) {
        return serverError("bad RSA premaster secret");
      }
      preMaster = std::move(*plain);
    } else {
      ByteReader point;
      if (!r.readU8LengthPrefixed(point) || !r.empty()) return serverError("malformed ClientKeyExchange");
      // share_ is set here, because the first flight made a ServerKeyExchange under the same test
      // of the suite.
      auto shared = share_->sharedSecret(point.rest());
      if (!shared) return shared.error();
      preMaster = std::move(*shared);
    }
    // Must come before the hash below: the extended master secret covers the messages up to and
    // including the ClientKeyExchange.
    add(message);
    prf_ = tls12PrfKind(kTls12, *suite_);
    auto sessionHash = tls12HandshakeHash(prf_, transcript_);
    if (!sessionHash) return sessionHash.error();
    auto master = ems_ ? tls12ExtendedMasterSecret(prf_, preMaster, *sessionHash)
                       : tls12MasterSecret(prf_, preMaster, hello_->random, serverRandom_);
    if (!master) return master.error();
    master_.assign(master->span().begin(), master->span().end());
    const auto layout = tls12KeyBlockLayout(*suite_, kTls12);
    // Server random first here, client random first in the master secret above; swapping either
    // gives keys the client does not share.
    auto block = tls12KeyBlock(prf_, master_, serverRandom_, hello_->random, layout.total());
    if (!block) return block.error();
    const auto keys = splitTls12KeyBlock(block->span(), layout);
    auto sealer = makeTls12Sealer(*suite_, kTls12, keys.server);
    if (!sealer) return sealer.error();
    auto opener = makeTls12Opener(*suite_, kTls12, keys.client);
    if (!opener) return opener.error();
    // Held back because neither direction is protected yet: the client's change_cipher_spec is
    // still to come in the clear, as are the server's ticket and change_cipher_spec.
    pendingSealer_ = std::move(*sealer);
    pendingOpener_ = std::move(*opener);
    phase_ = Phase::WaitClientFinished;
    return {};
  }

  Result<Bytes> rsaDecrypt(std::span<const uint8_t> encrypted) {
    ServerPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, script_.key, nullptr));
    std::size_t length = 0;
    // The call with a null output only reports a buffer size, at most the key's size. The second
    // call sets the real length, and the buffer is cut to it: 256 bytes down to 48, say, for a
    // 2048-bit key.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, encrypted.data(), encrypted.size()) != 1) {
      return serverError("RSA decryption failed");
    }
    Bytes plain(length);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, encrypted.data(), encrypted.size()) != 1) {
      return serverError("RSA decryption failed");
    }
    plain.resize(length);
    return plain;
  }

  Result<void> onClientFinished(const Bytes& message, std::span<const uint8_t> body, Bytes& out) {
    // Taken before this message is added, since a Finished covers what precedes it and not itself.
    auto hash = tls12HandshakeHash(prf_, transcript_);
    if (!hash) return hash.error();
    auto expected = tls12FinishedVerifyData(prf_, master_, FinishedSender::Client, *hash);
    if (!expected) return expected.error();
    // Comparing with both end iterators makes a body of the wrong length fail too, without reading
    // past it.
    if (!std::equal(body.begin(), body.end(), expected->begin(), expected->end())) {
      return serverError("the client's Finished does not verify");
    }
    // The server's Finished covers the client's, so it has to be in the transcript before hashNow
    // is computed.
    add(message);

    std::vector<RecordOut> flight;
    auto queue = [&](HandshakeOut m, RecordOut::Form form) {
      if (script_.editMessage) script_.editMessage(m);
      const Bytes whole = handshakeMessage(m.type, m.body);
      add(whole);
      flight.push_back({kHandshake, whole, form});
    };
    // Follows the ServerHello that was sent, hook included. The ticket is a lifetime hint of 7200
    // seconds and 48 filler bytes, goes out in the clear and is hashed before the server's
    // Finished.
    if (ticketAnswered_) {
      Bytes ticket;
      ByteWriter w(ticket);
      w.u32(7200);
      w.u16Prefixed([](ByteWriter& t) { t.bytes(Bytes(48, 0x7C)); });
      queue({handshake_type::kNewSessionTicket, std::move(ticket)}, RecordOut::Form::Plain);
    }
    // Put straight into the flight: change_cipher_spec is not a handshake message and must stay
    // out of the transcript.
    flight.push_back({static_cast<uint8_t>(ContentType::ChangeCipherSpec), {1}, RecordOut::Form::Plain});
    auto hashNow = tls12HandshakeHash(prf_, transcript_);
    if (!hashNow) return hashNow.error();
    auto verifyData = tls12FinishedVerifyData(prf_, master_, FinishedSender::Server, *hashNow);
    if (!verifyData) return verifyData.error();
    queue({handshake_type::kFinished, Bytes(verifyData->begin(), verifyData->end())},
          RecordOut::Form::Protected);
    if (script_.editLastFlight) script_.editLastFlight(flight);
    // Activated for the whole flight at once. Each record's form decides whether it is used, so
    // the ticket and change_cipher_spec stay plain unless a hook marks them Protected.
    sealer_ = std::move(pendingSealer_);
    auto encoded = encode(flight);
    if (!encoded) return encoded.error();
    out.insert(out.end(), encoded->begin(), encoded->end());
    phase_ = Phase::Connected;
    return {};
  }

  // Writes the records in order and stops at the first that fails, returning no bytes at all.
  Result<Bytes> encode(const std::vector<RecordOut>& records) {
    Bytes out;
    for (const auto& record : records) {
      switch (record.form) {
        case RecordOut::Form::Plain: {
          ByteWriter w(out);
          w.u8(record.type);
          w.u16(kTls12);
          w.u16Prefixed([&](ByteWriter& c) { c.bytes(record.content); });
          // Fails when the content does not fit the 16-bit length. The smaller TLS limit on a
          // record is not enforced here, so a test can send an oversized one.
          if (!w.ok()) return serverError("plaintext record too long");
          break;
        }
        case RecordOut::Form::Protected:
          if (!sealer_) return serverError("no keys to protect a record");
          if (auto r = sealer_->seal(static_cast<ContentType>(record.type), record.content, out); !r) {
            return r.error();
          }
          break;
        // No header is added and nothing is checked, which lets a script send malformed records.
        case RecordOut::Form::Raw:
          out.insert(out.end(), record.content.begin(), record.content.end());
          break;
      }
    }
    return out;
  }

  Tls12ServerScript script_;
  Phase phase_ = Phase::WaitClientHello;
  std::optional<Error> failed_;
  Bytes in_;
  // Handshake bytes, already decrypted, that do not yet make a whole message.
  Bytes handshakeIn_;
  Bytes transcript_;
  std::optional<ReceivedClientHello> hello_;
  const CipherSuite* suite_ = nullptr;
  // The random as sent, after the hook; the signature and the key derivations read this copy.
  std::array<uint8_t, 32> serverRandom_{};
  std::optional<ServerKeyShare> share_;
  bool ems_ = false;
  bool ticketAnswered_ = false;
  Tls12PrfKind prf_ = Tls12PrfKind::Sha256;
  Bytes master_;
  // Set together at the ClientKeyExchange and emptied one at a time as each direction switches to
  // its key.
  std::unique_ptr<RecordSealer> pendingSealer_;
  std::unique_ptr<RecordOpener> pendingOpener_;
  // Null until the client's Finished has verified; while it is null, sending a Protected record is
  // an error.
  std::unique_ptr<RecordSealer> sealer_;
  std::unique_ptr<RecordOpener> opener_;
  std::optional<ReceivedAlert> clientAlert_;
  std::vector<ReceivedAlert> alerts_;
  std::string received_;
  bool clientCertificate_ = false;
};

}  // namespace vexa::tls::test
