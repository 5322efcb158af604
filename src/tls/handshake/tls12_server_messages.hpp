// The server's handshake messages of TLS 1.0, 1.1 and 1.2 that TLS 1.3 does
// not have, or has in another form: CertificateStatus (RFC 6066 section 8),
// ServerKeyExchange for ECDHE (RFC 8422 section 5.4), CertificateRequest
// (RFC 5246 section 7.4.4), ServerHelloDone, NewSessionTicket (RFC 5077
// section 3.3) and HelloRequest. Framing (HandshakeAssembler) and the
// ServerHello parser are shared with TLS 1.3 (server_messages.hpp).
//
// As there: parse, then act. Each parser checks the wire format alone and
// returns views into the body; what depends on the ClientHello (a curve or a
// signature scheme that was not offered) is the handshake's check. Failures
// are tls errors naming the alert, decode_error unless said otherwise.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexa::tls {

namespace handshake_type {
inline constexpr uint8_t kHelloRequest = 0;
inline constexpr uint8_t kServerKeyExchange = 12;
inline constexpr uint8_t kServerHelloDone = 14;
inline constexpr uint8_t kClientKeyExchange = 16;
inline constexpr uint8_t kCertificateStatus = 22;
}  // namespace handshake_type

// ECCurveType named_curve: the only form this client accepts.
inline constexpr uint8_t kEcCurveTypeNamedCurve = 3;

// An ECDHE ServerKeyExchange.
struct Tls12ServerKeyExchange {
  uint16_t group = 0;
  std::span<const uint8_t> point;   // the server's public point as sent
  // The ServerECDHParams as sent (curve type, group, point): what the
  // signature covers after the two randoms.
  std::span<const uint8_t> params;
  // The signature scheme: TLS 1.2 only; TLS 1.0 and 1.1 name none.
  std::optional<uint16_t> scheme;
  std::span<const uint8_t> signature;
};

// Parses an ECDHE ServerKeyExchange body; `withScheme` for TLS 1.2. A curve
// type other than named_curve (explicit curves) fails with
// illegal_parameter; an empty point or signature with decode_error.
Result<Tls12ServerKeyExchange> parseTls12ServerKeyExchange(std::span<const uint8_t> body,
                                                           bool withScheme);

// A CertificateRequest of TLS 1.0-1.2. Only its form is checked: this client
// answers any request with an empty Certificate.
// certificate_types must not be empty; supported_signature_algorithms (TLS
// 1.2, `withSchemes`) must hold at least one whole scheme; each
// distinguished name must be non-empty.
Result<void> checkTls12CertificateRequest(std::span<const uint8_t> body, bool withSchemes);

// CertificateStatus: status_type ocsp (1) and a non-empty OCSPResponse,
// which is not examined. Another status type fails with illegal_parameter.
Result<void> checkCertificateStatus(std::span<const uint8_t> body);

// ServerHelloDone and HelloRequest have empty bodies.
Result<void> checkEmptyBody(std::span<const uint8_t> body, const char* message);

// A TLS 1.2 NewSessionTicket: lifetime hint and ticket (possibly empty, a
// server that changed its mind, RFC 5077 section 3.3). Not kept.
Result<void> checkTls12NewSessionTicket(std::span<const uint8_t> body);

// A ServerHello's ec_point_formats: true when the list offers uncompressed
// points (0). A malformed or empty list fails with decode_error.
Result<bool> ecPointFormatsAllowUncompressed(std::span<const uint8_t> body);

// A ServerHello's application_layer_protocol_negotiation: the one protocol
// selected (RFC 7301 section 3.1); any other form fails with decode_error.
Result<std::span<const uint8_t>> parseSelectedAlpn(std::span<const uint8_t> body);

// A ServerHello's renegotiation_info on an initial handshake: true when it is
// the empty renegotiated_connection (the single byte 0). A malformed body
// fails with decode_error.
Result<bool> isEmptyRenegotiationInfo(std::span<const uint8_t> body);

}  // namespace vexa::tls
