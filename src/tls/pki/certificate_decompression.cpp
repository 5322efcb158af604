#include "tls/pki/certificate_decompression.hpp"

#include "common/byte_reader.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/protocol/tls_error.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <memory>

namespace vexa::tls {
namespace {

struct BrotliDecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using BrotliDecoderPtr = std::unique_ptr<BrotliDecoderState, BrotliDecoderFree>;

Error badCertificate(std::string_view detail) {
  return tlsError(sentAlert(AlertDescription::BadCertificate),
                  fmt::format("failed to decompress certificate: {}", detail));
}

// Decompresses `stream` into `out`, whose size is the length the server
// claimed. The decoder never gets more room than `out`: once it has filled
// `out` and still has bytes to give, the stream is longer than the claim.
Result<void> brotliDecompressExactly(std::span<const uint8_t> stream, std::span<uint8_t> out) {
  BrotliDecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) {
    return tlsError(sentAlert(AlertDescription::InternalError),
                    "failed to decompress certificate: cannot create the brotli decoder");
  }
  std::size_t availableIn = stream.size();
  const uint8_t* nextIn = stream.data();
  std::size_t availableOut = out.size();
  uint8_t* nextOut = out.data();
  const auto result = BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn,
                                                    &availableOut, &nextOut, nullptr);
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (availableOut != 0) {
        return badCertificate(fmt::format("stream holds {} bytes, not the {} claimed",
                                          out.size() - availableOut, out.size()));
      }
      if (availableIn != 0) return badCertificate("bytes after the end of the brotli stream");
      return {};
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      // The whole stream was given: it ends before its last meta-block.
      return badCertificate("truncated brotli stream");
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      // The call returns for more room only once `out` is full.
      return badCertificate(fmt::format("stream holds more than the {} bytes claimed", out.size()));
    case BROTLI_DECODER_RESULT_ERROR:
    default:
      return badCertificate(
          fmt::format("corrupt brotli stream ({})",
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
  }
}

}  // namespace

Result<std::vector<uint8_t>> decompressCertificateMessage(std::span<const uint8_t> body) {
  ByteReader reader(body);
  uint16_t algorithm;
  uint32_t uncompressedLength;
  ByteReader compressed;
  if (!reader.readU16(algorithm) || !reader.readU24(uncompressedLength) ||
      !reader.readU24LengthPrefixed(compressed) || compressed.empty() || !reader.empty()) {
    return tlsError(sentAlert(AlertDescription::DecodeError),
                    "malformed compressed certificate message");
  }
  // RFC 8879 section 4: the algorithm must be one the client offered.
  if (algorithm != kCertificateCompressionBrotli) {
    return tlsError(sentAlert(AlertDescription::IllegalParameter),
                    fmt::format("server compressed its certificate with algorithm {}, which "
                                "was not offered",
                                algorithm));
  }
  if (uncompressedLength == 0) return badCertificate("claimed length is zero");
  if (uncompressedLength > kMaxCertificateMessageSize) {
    return badCertificate(fmt::format("claimed length {} exceeds the limit of {} bytes",
                                      uncompressedLength, kMaxCertificateMessageSize));
  }
  std::vector<uint8_t> message(uncompressedLength);
  if (auto done = brotliDecompressExactly(compressed.rest(), message); !done) {
    return done.error();
  }
  return message;
}

}  // namespace vexa::tls
