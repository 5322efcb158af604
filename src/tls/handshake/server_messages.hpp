// The server's TLS 1.3 handshake messages: framing out of handshake records,
// and one parser per message that checks the wire format and returns a small
// struct of views (parse, then act: the handshake changes no state before a
// message parsed whole).
//
// Parsers check what the bytes alone can tell: lengths, trailing bytes,
// duplicate extensions. What depends on the ClientHello (an extension that
// was not offered, a suite or group not offered) is the handshake's check.
// Failures are tls errors naming the alert to send (decode_error unless said
// otherwise).
#pragma once

#include "common/byte_reader.hpp"
#include "common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa::tls {

namespace handshake_type {
inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kEncryptedExtensions = 8;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kCertificateVerify = 15;
inline constexpr uint8_t kFinished = 20;
inline constexpr uint8_t kKeyUpdate = 24;
inline constexpr uint8_t kCompressedCertificate = 25;
}  // namespace handshake_type

// ServerHello.random of a HelloRetryRequest: SHA-256("HelloRetryRequest")
// (RFC 8446 section 4.1.3).
inline constexpr std::array<uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// One handshake message: its type, body, and the whole message (header and
// body) as the transcript takes it. Views into the assembler's buffer, valid
// until its next call.
struct HandshakeMessage {
  uint8_t type;
  std::span<const uint8_t> body;
  std::span<const uint8_t> whole;
};

// Collects handshake record contents and cuts them into messages, which may
// span records or share one. A message longer than its type allows fails
// from its header on (illegal_parameter), before its body is buffered.
class HandshakeAssembler {
 public:
  void add(std::span<const uint8_t> content);
  // The next complete message, or nothing until more content is added.
  Result<std::optional<HandshakeMessage>> next();
  // No partial message is buffered: a key change may happen now (RFC 8446
  // section 5.1 forbids a message spanning one).
  bool empty() const { return begin_ == buffer_.size(); }

  // The largest body accepted for a message of `type`.
  static std::size_t maxBodySize(uint8_t type);

 private:
  std::vector<uint8_t> buffer_;
  std::size_t begin_ = 0;
};

// One extension as received.
struct ReceivedExtension {
  uint16_t type;
  std::span<const uint8_t> body;
};

// Parses an extension block's contents (without its outer length). The same
// type twice fails with illegal_parameter.
Result<std::vector<ReceivedExtension>> parseExtensionList(ByteReader list);

struct ServerHello {
  uint16_t legacyVersion = 0;
  std::span<const uint8_t> random;
  std::span<const uint8_t> sessionIdEcho;
  uint16_t cipherSuite = 0;
  uint8_t compressionMethod = 0;
  bool isHelloRetryRequest = false;
  std::vector<ReceivedExtension> extensions;

  // Decoded from the extensions; see parseServerHello.
  std::optional<uint16_t> selectedVersion;  // supported_versions
  struct KeyShare {
    uint16_t group;
    std::span<const uint8_t> share;
  };
  std::optional<KeyShare> keyShare;          // ServerHello's key_share
  std::optional<uint16_t> selectedGroup;     // HelloRetryRequest's key_share
  std::optional<std::span<const uint8_t>> cookie;  // HelloRetryRequest's cookie
};

// Parses a ServerHello or HelloRetryRequest body. An extension block may be
// absent (a TLS 1.2 or older server without extensions). supported_versions,
// key_share and cookie are decoded by their form in this message kind; a
// malformed one fails with decode_error, an empty cookie too.
Result<ServerHello> parseServerHello(std::span<const uint8_t> body);

// EncryptedExtensions: the extension list, with ALPN decoded.
struct EncryptedExtensions {
  std::vector<ReceivedExtension> extensions;
  std::optional<std::span<const uint8_t>> alpn;  // the one protocol selected
};

// Parses an EncryptedExtensions body; an ALPN answer must name exactly one
// non-empty protocol (RFC 7301 section 3.1).
Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const uint8_t> body);

struct CertificateRequest {
  std::span<const uint8_t> context;
  std::vector<ReceivedExtension> extensions;
};

// Parses a TLS 1.3 CertificateRequest; signature_algorithms must be present
// (missing_extension otherwise, RFC 8446 section 4.3.2).
Result<CertificateRequest> parseCertificateRequest(std::span<const uint8_t> body);

struct CertificateVerify {
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
};

Result<CertificateVerify> parseCertificateVerify(std::span<const uint8_t> body);

// Checks a TLS 1.3 NewSessionTicket's format; the ticket is not kept.
Result<void> checkNewSessionTicket(std::span<const uint8_t> body);

// KeyUpdate: true when the server asks for an update in return. A value
// other than 0 and 1 fails with illegal_parameter.
Result<bool> parseKeyUpdate(std::span<const uint8_t> body);

}  // namespace vexa::tls
