#include "tls/pki/certificate_chain.hpp"

#include "common/byte_reader.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace vexa::tls {
namespace {

// The extensions a server may put in a CertificateEntry (RFC 8446 4.4.2.1
// and the table of 4.2): an OCSP response and a list of SCTs.
constexpr uint16_t kStatusRequest = 5;
constexpr uint16_t kSignedCertificateTimestamp = 18;

Error malformed() {
  return tlsError(sentAlert(AlertDescription::DecodeError), "malformed certificate message");
}

Result<void> checkBodySize(std::span<const uint8_t> body) {
  if (body.size() > kMaxCertificateMessageSize) {
    return tlsError(sentAlert(AlertDescription::DecodeError),
                    fmt::format("certificate message of {} bytes exceeds the limit of {} bytes",
                                body.size(), kMaxCertificateMessageSize));
  }
  return {};
}

// Appends one certificate (DER) to `chain` once it decodes; refuses the
// (kMaxChainCertificates + 1)-th.
Result<void> addCertificate(CertificateChain& chain, std::span<const uint8_t> der) {
  if (der.empty()) return malformed();  // ASN.1Cert and cert_data are <1..2^24-1>
  if (chain.der.size() == kMaxChainCertificates) {
    return tlsError(sentAlert(AlertDescription::BadCertificate),
                    fmt::format("server sent more than {} certificates", kMaxChainCertificates));
  }
  auto decoded = decodeCertificate(der);
  if (!decoded) return decoded.error();
  chain.der.emplace_back(der.begin(), der.end());
  chain.certificates.push_back(std::move(*decoded));
  return {};
}

// Checks the extensions of one CertificateEntry: each one requested, of a
// kind that belongs there, and none twice.
Result<void> checkEntryExtensions(ByteReader extensions,
                                  std::span<const uint16_t> requestedExtensions) {
  std::vector<uint16_t> seen;
  while (!extensions.empty()) {
    uint16_t type;
    ByteReader data;
    if (!extensions.readU16(type) || !extensions.readU16LengthPrefixed(data)) return malformed();
    const bool allowedHere = type == kStatusRequest || type == kSignedCertificateTimestamp;
    const bool requested = std::find(requestedExtensions.begin(), requestedExtensions.end(),
                                     type) != requestedExtensions.end();
    if (!allowedHere || !requested) {
      return tlsError(
          sentAlert(AlertDescription::UnsupportedExtension),
          fmt::format("server sent unrequested extension {} in a certificate entry", type));
    }
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
      return tlsError(sentAlert(AlertDescription::IllegalParameter),
                      fmt::format("server sent extension {} twice in a certificate entry", type));
    }
    seen.push_back(type);
  }
  return {};
}

Error emptyChain() {
  return tlsError(sentAlert(AlertDescription::DecodeError),
                  "server sent an empty certificate list");
}

}  // namespace

void X509Free::operator()(X509* certificate) const { X509_free(certificate); }

Result<X509Ptr> decodeCertificate(std::span<const uint8_t> der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return malformed();
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return tlsError(sentAlert(AlertDescription::BadCertificate),
                    fmt::format("failed to parse certificate from server: {}",
                                reason != nullptr ? reason : "not a DER certificate"));
  }
  if (cursor != der.data() + der.size()) {
    return tlsError(sentAlert(AlertDescription::BadCertificate),
                    "failed to parse certificate from server: trailing data");
  }
  return certificate;
}

Result<CertificateChain> parseTls13Certificate(std::span<const uint8_t> body,
                                               std::span<const uint16_t> requestedExtensions) {
  if (auto size = checkBodySize(body); !size) return size.error();
  ByteReader reader(body);
  ByteReader context;
  ByteReader list;
  if (!reader.readU8LengthPrefixed(context) || !reader.readU24LengthPrefixed(list) ||
      !reader.empty()) {
    return malformed();
  }
  // RFC 8446 4.4.2: the context echoes a CertificateRequest; in the server's
  // own Certificate it is empty.
  if (!context.empty()) {
    return tlsError(sentAlert(AlertDescription::IllegalParameter),
                    "server sent a non-empty certificate request context");
  }
  CertificateChain chain;
  while (!list.empty()) {
    ByteReader certData;
    ByteReader extensions;
    if (!list.readU24LengthPrefixed(certData) || !list.readU16LengthPrefixed(extensions)) {
      return malformed();
    }
    if (auto added = addCertificate(chain, certData.rest()); !added) return added.error();
    if (auto checked = checkEntryExtensions(extensions, requestedExtensions); !checked) {
      return checked.error();
    }
  }
  if (chain.der.empty()) return emptyChain();
  return chain;
}

Result<CertificateChain> parseTls12Certificate(std::span<const uint8_t> body) {
  if (auto size = checkBodySize(body); !size) return size.error();
  ByteReader reader(body);
  ByteReader list;
  if (!reader.readU24LengthPrefixed(list) || !reader.empty()) return malformed();
  CertificateChain chain;
  while (!list.empty()) {
    ByteReader certificate;
    if (!list.readU24LengthPrefixed(certificate)) return malformed();
    if (auto added = addCertificate(chain, certificate.rest()); !added) return added.error();
  }
  if (chain.der.empty()) return emptyChain();
  return chain;
}

}  // namespace vexa::tls
