// The server's Certificate message: the TLS 1.3 form (RFC 8446 4.4.2) and
// the TLS 1.2 form (RFC 5246 7.4.2), parsed into the certificates' DER bytes
// and decoded by OpenSSL.
//
//   TLS 1.3: opaque certificate_request_context<0..2^8-1>;
//            CertificateEntry certificate_list<0..2^24-1>, each entry being
//              opaque cert_data<1..2^24-1>; Extension extensions<0..2^16-1>;
//   TLS 1.2: ASN.1Cert certificate_list<0..2^24-1>, each being
//              opaque ASN.1Cert<1..2^24-1>.
//
// The first certificate is the server's own (the leaf); the others are the
// intermediates it offers, which verification may use in any order.
#pragma once

#include "common/error.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::tls {

// At most this many certificates in one chain: real chains hold two to four,
// and each one costs a decode and a signature check.
inline constexpr std::size_t kMaxChainCertificates = 10;

// The largest Certificate message body accepted, plain or once decompressed.
inline constexpr std::size_t kMaxCertificateMessageSize = 1 << 20;

struct X509Free {
  void operator()(X509* certificate) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A parsed chain. `der[i]` and `certificates[i]` are the same certificate:
// the bytes as the server sent them (the pin is computed over the leaf's)
// and OpenSSL's decoding of them. Both hold at least one certificate.
struct CertificateChain {
  std::vector<std::vector<uint8_t>> der;
  std::vector<X509Ptr> certificates;

  std::span<const uint8_t> leafDer() const { return der.front(); }
  X509* leaf() const { return certificates.front().get(); }
};

// Parses a TLS 1.3 Certificate message body sent by the server.
// `requestedExtensions` lists the extension types the ClientHello offered
// that a CertificateEntry may answer: status_request (5) and
// signed_certificate_timestamp (18), when the profile sent them; their
// contents are not examined. Fails with the tls error of the alert to send:
//   decode_error         a length that does not fit, trailing bytes, an
//                        empty cert_data or an empty certificate list
//                        (RFC 8446 4.4.2.4), a body over the size limit;
//   illegal_parameter    a non-empty certificate_request_context, the same
//                        extension twice in one entry;
//   unsupported_extension an extension that was not requested, or one that
//                        does not belong in a CertificateEntry;
//   bad_certificate      more than kMaxChainCertificates certificates, a
//                        certificate OpenSSL cannot decode, or one with bytes
//                        after its DER encoding.
Result<CertificateChain> parseTls13Certificate(std::span<const uint8_t> body,
                                               std::span<const uint16_t> requestedExtensions);

// Parses a TLS 1.2 (or 1.0/1.1) Certificate message body sent by the
// server. Fails as above: decode_error for a malformed list or an empty one
// (a server that picked a certificate-based suite must send a certificate),
// bad_certificate for too many certificates or one that does not decode.
Result<CertificateChain> parseTls12Certificate(std::span<const uint8_t> body);

// Decodes one DER certificate, refusing bytes after its encoding. Fails with
// bad_certificate.
Result<X509Ptr> decodeCertificate(std::span<const uint8_t> der);

}  // namespace vexa::tls
