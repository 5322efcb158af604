#include "tls/handshake/tls12_server_messages.hpp"

#include "common/byte_reader.hpp"
#include "tls/protocol/tls_error.hpp"

#include <fmt/format.h>

namespace vexa::tls {
namespace {

constexpr uint8_t kStatusTypeOcsp = 1;

}  // namespace

Result<Tls12ServerKeyExchange> parseTls12ServerKeyExchange(std::span<const uint8_t> body,
                                                           bool withScheme) {
  ByteReader r(body);
  uint8_t curveType = 0;
  if (!r.readU8(curveType)) return decodeError("malformed ServerKeyExchange");
  if (curveType != kEcCurveTypeNamedCurve) {
    return tlsError(TlsErrc::SentIllegalParameter,
                    fmt::format("ServerKeyExchange with curve type {}, not a named curve",
                                curveType));
  }
  Tls12ServerKeyExchange ske;
  ByteReader point;
  if (!r.readU16(ske.group) || !r.readU8LengthPrefixed(point) || point.empty()) {
    return decodeError("malformed ServerKeyExchange");
  }
  ske.point = point.rest();
  ske.params = body.first(body.size() - r.remaining());
  if (withScheme) {
    uint16_t scheme = 0;
    if (!r.readU16(scheme)) return decodeError("malformed ServerKeyExchange");
    ske.scheme = scheme;
  }
  ByteReader signature;
  if (!r.readU16LengthPrefixed(signature) || signature.empty() || !r.empty()) {
    return decodeError("malformed ServerKeyExchange");
  }
  ske.signature = signature.rest();
  return ske;
}

Result<void> checkTls12CertificateRequest(std::span<const uint8_t> body, bool withSchemes) {
  ByteReader r(body);
  ByteReader types;
  if (!r.readU8LengthPrefixed(types) || types.empty()) {
    return decodeError("malformed CertificateRequest");
  }
  if (withSchemes) {
    ByteReader schemes;
    if (!r.readU16LengthPrefixed(schemes) || schemes.empty() || schemes.remaining() % 2 != 0) {
      return decodeError("malformed CertificateRequest");
    }
  }
  ByteReader authorities;
  if (!r.readU16LengthPrefixed(authorities) || !r.empty()) {
    return decodeError("malformed CertificateRequest");
  }
  while (!authorities.empty()) {
    ByteReader name;
    if (!authorities.readU16LengthPrefixed(name) || name.empty()) {
      return decodeError("malformed CertificateRequest");
    }
  }
  return {};
}

Result<void> checkCertificateStatus(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t type = 0;
  ByteReader response;
  if (!r.readU8(type)) return decodeError("malformed CertificateStatus");
  if (type != kStatusTypeOcsp) {
    return tlsError(TlsErrc::SentIllegalParameter,
                    fmt::format("CertificateStatus of status type {}", type));
  }
  if (!r.readU24LengthPrefixed(response) || response.empty() || !r.empty()) {
    return decodeError("malformed CertificateStatus");
  }
  return {};
}

Result<void> checkEmptyBody(std::span<const uint8_t> body, const char* message) {
  if (!body.empty()) return decodeError(fmt::format("malformed {}", message));
  return {};
}

Result<void> checkTls12NewSessionTicket(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint32_t lifetimeHint = 0;
  ByteReader ticket;
  if (!r.readU32(lifetimeHint) || !r.readU16LengthPrefixed(ticket) || !r.empty()) {
    return decodeError("malformed NewSessionTicket");
  }
  return {};
}

Result<bool> ecPointFormatsAllowUncompressed(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader formats;
  if (!r.readU8LengthPrefixed(formats) || formats.empty() || !r.empty()) {
    return decodeError("malformed ec_point_formats");
  }
  bool uncompressed = false;
  uint8_t format = 0;
  while (formats.readU8(format)) uncompressed = uncompressed || format == 0;
  return uncompressed;
}

Result<std::span<const uint8_t>> parseSelectedAlpn(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader names;
  ByteReader name;
  if (!r.readU16LengthPrefixed(names) || !r.empty() || !names.readU8LengthPrefixed(name) ||
      name.empty() || !names.empty()) {
    return decodeError("malformed application_layer_protocol_negotiation");
  }
  return name.rest();
}

Result<bool> isEmptyRenegotiationInfo(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader renegotiated;
  if (!r.readU8LengthPrefixed(renegotiated) || !r.empty()) {
    return decodeError("malformed renegotiation_info");
  }
  return renegotiated.empty();
}

}  // namespace vexa::tls
