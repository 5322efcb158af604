#include "tls/handshake/server_messages.hpp"

#include "tls/hello/extensions.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/protocol/tls_error.hpp"

#include <algorithm>

namespace vexa::tls {
namespace {

constexpr std::size_t kHandshakeHeaderLength = 4;
// Messages other than the certificate ones are small; a server that claims
// more is refused before its bytes are buffered.
constexpr std::size_t kMaxOrdinaryMessageBody = 1 << 16;

}  // namespace

std::size_t HandshakeAssembler::maxBodySize(uint8_t type) {
  switch (type) {
    case handshake_type::kCertificate:
    case handshake_type::kCompressedCertificate:
      return kMaxCertificateMessageSize;
    default:
      return kMaxOrdinaryMessageBody;
  }
}

void HandshakeAssembler::add(std::span<const uint8_t> content) {
  if (begin_ > 0 && begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
  }
  buffer_.insert(buffer_.end(), content.begin(), content.end());
}

Result<std::optional<HandshakeMessage>> HandshakeAssembler::next() {
  // Compact once the consumed part outweighs what is left, so a long
  // handshake does not keep every message it ever held.
  if (begin_ > 0 && begin_ >= buffer_.size() - begin_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  const std::span<const uint8_t> pending(buffer_.data() + begin_, buffer_.size() - begin_);
  if (pending.size() < kHandshakeHeaderLength) return std::optional<HandshakeMessage>();
  const uint8_t type = pending[0];
  const std::size_t length = std::size_t{pending[1]} << 16 | std::size_t{pending[2]} << 8 | pending[3];
  if (length > maxBodySize(type)) {
    return tlsError(TlsErrc::SentIllegalParameter, "handshake message too large");
  }
  if (pending.size() < kHandshakeHeaderLength + length) return std::optional<HandshakeMessage>();
  HandshakeMessage message{type, pending.subspan(kHandshakeHeaderLength, length),
                           pending.first(kHandshakeHeaderLength + length)};
  begin_ += kHandshakeHeaderLength + length;
  return std::optional<HandshakeMessage>(message);
}

Result<std::vector<ReceivedExtension>> parseExtensionList(ByteReader list) {
  std::vector<ReceivedExtension> extensions;
  while (!list.empty()) {
    uint16_t type = 0;
    ByteReader body;
    if (!list.readU16(type) || !list.readU16LengthPrefixed(body)) {
      return decodeError("malformed extension list");
    }
    const bool duplicate = std::any_of(extensions.begin(), extensions.end(),
                                       [type](const ReceivedExtension& e) { return e.type == type; });
    if (duplicate) {
      return tlsError(TlsErrc::SentIllegalParameter, "duplicate extension in server message");
    }
    extensions.push_back({type, body.rest()});
  }
  return extensions;
}

Result<ServerHello> parseServerHello(std::span<const uint8_t> body) {
  ByteReader r(body);
  ServerHello hello;
  ByteReader sessionId;
  if (!r.readU16(hello.legacyVersion) || !r.readBytes(32, hello.random) ||
      !r.readU8LengthPrefixed(sessionId) || sessionId.remaining() > 32 ||
      !r.readU16(hello.cipherSuite) || !r.readU8(hello.compressionMethod)) {
    return decodeError("malformed ServerHello");
  }
  hello.sessionIdEcho = sessionId.rest();
  hello.isHelloRetryRequest =
      std::equal(hello.random.begin(), hello.random.end(), kHelloRetryRequestRandom.begin());
  if (r.empty()) return hello;  // no extension block

  ByteReader list;
  if (!r.readU16LengthPrefixed(list) || !r.empty()) return decodeError("malformed ServerHello");
  auto extensions = parseExtensionList(list);
  if (!extensions) return extensions.error();
  hello.extensions = std::move(*extensions);

  for (const auto& e : hello.extensions) {
    ByteReader x(e.body);
    switch (e.type) {
      case extension::kSupportedVersions: {
        uint16_t version = 0;
        if (!x.readU16(version) || !x.empty()) return decodeError("malformed supported_versions");
        hello.selectedVersion = version;
        break;
      }
      case extension::kKeyShare: {
        if (hello.isHelloRetryRequest) {
          uint16_t group = 0;
          if (!x.readU16(group) || !x.empty()) return decodeError("malformed key_share");
          hello.selectedGroup = group;
        } else {
          uint16_t group = 0;
          ByteReader share;
          if (!x.readU16(group) || !x.readU16LengthPrefixed(share) || share.empty() || !x.empty()) {
            return decodeError("malformed key_share");
          }
          hello.keyShare = ServerHello::KeyShare{group, share.rest()};
        }
        break;
      }
      case extension::kCookie: {
        ByteReader cookie;
        if (!x.readU16LengthPrefixed(cookie) || cookie.empty() || !x.empty()) {
          return decodeError("malformed cookie");
        }
        hello.cookie = cookie.rest();
        break;
      }
      default:
        break;  // judged by the handshake against what was offered
    }
  }
  return hello;
}

namespace {

// The server's retry configurations, an ECHConfigList: a 2-byte length, then
// at least one ECHConfig (a version and a 2-byte length before its
// contents), nothing behind. A client that sent GREASE uses none of them but
// checks their syntax all the same.
bool isEchConfigList(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader list;
  if (!r.readU16LengthPrefixed(list) || !r.empty() || list.empty()) return false;
  while (!list.empty()) {
    uint16_t version = 0;
    ByteReader contents;
    if (!list.readU16(version) || !list.readU16LengthPrefixed(contents)) return false;
  }
  return true;
}

}  // namespace

Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader list;
  if (!r.readU16LengthPrefixed(list) || !r.empty()) {
    return decodeError("malformed EncryptedExtensions");
  }
  auto extensions = parseExtensionList(list);
  if (!extensions) return extensions.error();
  EncryptedExtensions ee;
  ee.extensions = std::move(*extensions);
  for (const auto& e : ee.extensions) {
    if (e.type == extension::kEncryptedClientHello && !isEchConfigList(e.body)) {
      return decodeError("malformed encrypted_client_hello");
    }
    if (e.type != extension::kAlpn) continue;
    ByteReader x(e.body);
    ByteReader names;
    ByteReader name;
    if (!x.readU16LengthPrefixed(names) || !x.empty() || !names.readU8LengthPrefixed(name) ||
        name.empty() || !names.empty()) {
      return decodeError("malformed application_layer_protocol_negotiation");
    }
    ee.alpn = name.rest();
  }
  return ee;
}

Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader context;
  ByteReader list;
  if (!r.readU8LengthPrefixed(context) || !r.readU16LengthPrefixed(list) || !r.empty()) {
    return decodeError("malformed CertificateRequest");
  }
  auto extensions = parseExtensionList(list);
  if (!extensions) return extensions.error();
  const bool hasSignatureAlgorithms =
      std::any_of(extensions->begin(), extensions->end(), [](const ReceivedExtension& e) {
        return e.type == extension::kSignatureAlgorithms;
      });
  if (!hasSignatureAlgorithms) {
    return tlsError(TlsErrc::SentMissingExtension,
                    "CertificateRequest without signature_algorithms");
  }
  return CertificateRequest{context.rest(), std::move(*extensions)};
}

Result<CertificateVerify> parseCertificateVerify(std::span<const uint8_t> body) {
  ByteReader r(body);
  CertificateVerify verify;
  ByteReader signature;
  if (!r.readU16(verify.scheme) || !r.readU16LengthPrefixed(signature) || signature.empty() ||
      !r.empty()) {
    return decodeError("malformed CertificateVerify");
  }
  verify.signature = signature.rest();
  return verify;
}

Result<void> checkNewSessionTicket(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint32_t lifetime = 0;
  uint32_t ageAdd = 0;
  ByteReader nonce;
  ByteReader ticket;
  ByteReader extensions;
  if (!r.readU32(lifetime) || !r.readU32(ageAdd) || !r.readU8LengthPrefixed(nonce) ||
      !r.readU16LengthPrefixed(ticket) || ticket.empty() || !r.readU16LengthPrefixed(extensions) ||
      !r.empty()) {
    return decodeError("malformed NewSessionTicket");
  }
  auto list = parseExtensionList(extensions);
  if (!list) return list.error();
  return {};
}

Result<bool> parseKeyUpdate(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t request = 0;
  if (!r.readU8(request) || !r.empty()) return decodeError("malformed KeyUpdate");
  if (request > 1) return tlsError(TlsErrc::SentIllegalParameter, "invalid KeyUpdate request");
  return request == 1;
}

}  // namespace vexa::tls
