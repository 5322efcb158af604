// The CompressedCertificate message of RFC 8879, which a TLS 1.3 server may
// send in place of its Certificate message when the ClientHello offered
// compress_certificate:
//
//   CertificateCompressionAlgorithm algorithm;       (u16)
//   uint24 uncompressed_length;
//   opaque compressed_certificate_message<1..2^24-1>;
//
// The client offers brotli only, so that is the only algorithm accepted.
// The decompressed bytes are the body of a TLS 1.3 Certificate message
// (without the four-byte handshake header), for parseTls13Certificate.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vexa::tls {

inline constexpr uint16_t kCertificateCompressionBrotli = 2;

// Decodes a CompressedCertificate message body and returns the Certificate
// message body it carries, exactly uncompressed_length bytes long.
//
// The claimed length is checked against kMaxCertificateMessageSize before
// anything is decompressed, and the output buffer is allocated once with
// exactly that size: decompression stops as soon as the stream would write
// past it, so a small input that expands without bound costs no more memory
// than the claim (plus the decoder's own window).
//
// Fails with the tls error of the alert to send:
//   decode_error       the fields do not parse, or bytes follow them;
//   illegal_parameter  an algorithm other than brotli (one not offered);
//   bad_certificate    a claimed length of zero or over the limit, a
//                      corrupt or truncated stream, a stream longer or
//                      shorter than the claim, bytes after the stream's end
//                      (RFC 8879 section 4).
Result<std::vector<uint8_t>> decompressCertificateMessage(std::span<const uint8_t> body);

}  // namespace vexa::tls
