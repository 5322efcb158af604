/*
 * Checks decompressCertificateMessage, which turns a body of algorithm, claimed length and brotli
 * stream back into a certificate message. The helpers compress an input and wrap the stream in a
 * body whose claim the caller chooses, so a test can make the claim and the stream disagree.
 * Results are judged by the bytes returned, or by the error text and the alert the error maps to.
 * The bomb test also compares the process's peak memory before and after the call, so what it
 * allocates earlier counts towards the baseline.
 */
#include "tls/pki/certificate_decompression.hpp"

#include "common/byte_writer.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#if defined(_WIN32)
#include <windows.h>

#include <psapi.h>  // after windows.h, whose types it uses
#else
#include <sys/resource.h>
#endif

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

std::vector<uint8_t> brotli(std::span<const uint8_t> input, int quality = 11) {
  // The output is sized for brotli's worst case, since incompressible input grows a little when
  // compressed.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  // In and out: the capacity before the call, the number of bytes written after it.
  std::size_t length = out.size();
  test::check(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    input.size(), input.data(), &length, out.data()) == BROTLI_TRUE,
              "brotli compression failed");
  out.resize(length);
  return out;
}

// `zeros` zero bytes compressed by streaming from a small buffer, with the
// largest window: a few hundred bytes that expand without end in sight.
std::vector<uint8_t> brotliZeros(std::size_t zeros) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  // Brotli takes parameters only before the first call that compresses.
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_MAX_WINDOW_BITS);
  const std::vector<uint8_t> chunk(1 << 20, 0);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(1 << 16);
  std::size_t fed = 0;
  for (;;) {
    // The stream is finished in a pass of its own that carries no input. For 256 MiB, 256 passes
    // feed 1 MiB each and the 257th finishes; for zero bytes the first pass already does.
    const bool finishing = fed >= zeros;
    std::size_t availableIn = finishing ? 0 : std::min(chunk.size(), zeros - fed);
    fed += availableIn;
    // Each pass reads from the start of the same chunk, since the input is zeros throughout.
    const uint8_t* nextIn = chunk.data();
    // The encoder may stop with input left or output pending, and must then be called again with
    // the same operation. The body runs at least once because the finishing pass has no input and
    // would otherwise be skipped.
    do {
      std::size_t availableOut = buffer.size();
      uint8_t* nextOut = buffer.data();
      test::check(BrotliEncoderCompressStream(
                      encoder.get(), finishing ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                      &availableIn, &nextIn, &availableOut, &nextOut, nullptr) == BROTLI_TRUE,
                  "brotli stream compression failed");
      // The encoder moved nextOut past the last byte it wrote, so this appends just the output of
      // this call, which may be none.
      out.insert(out.end(), buffer.data(), nextOut);
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder.get()));
    if (finishing && BrotliEncoderIsFinished(encoder.get())) return out;
  }
}

// A CompressedCertificate body.
std::vector<uint8_t> compressedMessage(uint16_t algorithm, uint32_t uncompressedLength,
                                       std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  // The body is two bytes of algorithm, three of claimed length, three of stream length, then the
  // stream. The claim is written as given and not compared with the stream, which lets the tests
  // lie about it.
  w.u16(algorithm);
  w.u24(uncompressedLength);
  w.u24Prefixed([&](ByteWriter& b) { b.bytes(stream); });
  test::check(w.ok(), "message too long");
  return out;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated.
std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

// A success gives nullopt, which equals no alert, so comparing the result with an expected alert
// fails cleanly instead of reading an error that is not there.
std::optional<AlertDescription> alertOf(const Result<std::vector<uint8_t>>& result) {
  if (result.ok()) return std::nullopt;
  return alertToSend(result.error().code());
}

// Goes from issued certificates through compression and decompression to a parsed chain, so the
// output is proven usable as well as equal.
TEST(CertificateDecompression, RoundTripsACertificateMessage) {
  const auto ca = test::issueCertificate({.commonName = "ca", .isCa = true},
                                         test::makeKey(test::KeyType::P256), nullptr);
  const auto leaf =
      test::issueCertificate({.commonName = "leaf"}, test::makeKey(test::KeyType::Rsa2048), &ca);
  const auto body = test::tls13CertificateBody({leaf.der(), ca.der()});
  const auto result = decompressCertificateMessage(
      compressedMessage(kCertificateCompressionBrotli, body.size(), brotli(body)));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, body);
  const auto chain = parseTls13Certificate(*result, {});
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(chain->der[0], leaf.der());
}

// Sizes around the ends of the range and of brotli's blocks, compressible
// and not: the output buffer is exactly the claimed size, so a stream that
// ends exactly at its end must still be taken whole.
TEST(CertificateDecompression, RoundTripsEverySizeUpToTheLimit) {
  // The last two sizes are the limit less one and the limit itself, 1048576 bytes; one byte more
  // is refused in the test of mismatched claims.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{2}, std::size_t{4095}, std::size_t{65536}, std::size_t{65537},
        kMaxCertificateMessageSize - 1, kMaxCertificateMessageSize}) {
    for (const bool compressible : {true, false}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, compressible ? "repetitive" : "random"));
      auto input = randomBytes(size, static_cast<uint32_t>(size));
      if (compressible) {
        // Runs of 700 equal bytes that cycle through 0 to 6: bytes 0 to 699 are 0, byte 700 is 1,
        // and byte 4900 starts again at 0.
        for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<uint8_t>(i / 700 % 7);
      }
      const auto result = decompressCertificateMessage(
          compressedMessage(kCertificateCompressionBrotli, size, brotli(input, 5)));
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_TRUE(*result == input);
    }
  }
}

// One valid stream of 3000 bytes is paired with wrong claims, or damaged under the right one.
// Every case must end in BadCertificate, because the message itself is well formed and only its
// content is bad.
TEST(CertificateDecompression, RefusesStreamsThatDoNotMatchTheClaim) {
  const auto input = randomBytes(3000, 7);
  auto stream = brotli(input);
  // A view into stream, which must therefore stay unchanged; the variant with an extra byte is
  // made on a copy.
  auto truncated = std::span(stream).first(stream.size() - 1);
  auto withTrailingByte = stream;
  withTrailingByte.push_back(0);
  const auto garbage = randomBytes(200, 1);
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    // Empty where only the alert is checked and the wording is left open.
    std::string message;
  };
  const std::string prefix = "tls: failed to decompress certificate: ";
  const std::vector<Case> cases = {
      {"stream one byte longer than the claim",
       compressedMessage(kCertificateCompressionBrotli, 2999, stream),
       prefix + "stream holds more than the 2999 bytes claimed"},
      {"stream one byte shorter than the claim",
       compressedMessage(kCertificateCompressionBrotli, 3001, stream),
       prefix + "stream holds 3000 bytes, not the 3001 claimed"},
      {"truncated stream", compressedMessage(kCertificateCompressionBrotli, 3000, truncated), ""},
      {"bytes after the stream",
       compressedMessage(kCertificateCompressionBrotli, 3000, withTrailingByte),
       prefix + "bytes after the end of the brotli stream"},
      {"not a brotli stream", compressedMessage(kCertificateCompressionBrotli, 3000, garbage), ""},
      {"claim of zero bytes", compressedMessage(kCertificateCompressionBrotli, 0, stream),
       prefix + "claimed length is zero"},
      // Refused before any decompression: the stream is garbage, and the error
      // is the claim's.
      {"claim over the limit",
       compressedMessage(kCertificateCompressionBrotli, kMaxCertificateMessageSize + 1, garbage),
       prefix + "claimed length 1048577 exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decompressCertificateMessage(c.body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(alertOf(result), AlertDescription::BadCertificate) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // No cut of the stream decompresses.
  for (std::size_t n = 1; n < stream.size(); ++n) {
    const auto result = decompressCertificateMessage(
        compressedMessage(kCertificateCompressionBrotli, 3000, std::span(stream).first(n)));
    ASSERT_EQ(alertOf(result), AlertDescription::BadCertificate) << n;
  }
}

// Two failures that come before any decompression result matters: an algorithm other than brotli
// is an IllegalParameter, and a body whose lengths do not add up is a DecodeError.
TEST(CertificateDecompression, RefusesOtherAlgorithmsAndMalformedMessages) {
  const std::vector<uint8_t> input(100, 'a');
  const auto stream = brotli(input);
  for (const uint16_t algorithm : {0, 1, 3, 0xffff}) {  // none, zlib, zstd, unassigned
    SCOPED_TRACE(algorithm);
    const auto result = decompressCertificateMessage(compressedMessage(algorithm, 100, stream));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(alertOf(result), AlertDescription::IllegalParameter);
    EXPECT_EQ(result.error().message(),
              fmt::format("tls: server compressed its certificate with algorithm {}, which was "
                          "not offered",
                          algorithm));
  }
  const auto good = compressedMessage(kCertificateCompressionBrotli, 100, stream);
  auto withTrailingByte = good;
  withTrailingByte.push_back(0);
  // In order: nothing at all, a body that ends before the stream's length, an empty stream, a
  // stream one byte shorter than its length says, and a byte after the message. That last byte
  // lies outside the stream's length; inside it, the same byte gave BadCertificate above.
  for (const auto& body : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 2, 0, 0, 100},
                           std::vector<uint8_t>{0, 2, 0, 0, 100, 0, 0, 0},  // empty stream
                           std::vector<uint8_t>(good.begin(), good.end() - 1), withTrailingByte}) {
    const auto result = decompressCertificateMessage(body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(alertOf(result), AlertDescription::DecodeError) << result.error().message();
  }
}

// The peak of the process's resident memory so far, in KiB.
long maxResidentKilobytes() {
#if defined(_WIN32)
  // Zeroed first, so a failed query reads as 0, which the bomb test rejects before it measures.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

// 256 MiB of zeros in a few hundred bytes, claimed as 1000 bytes: refused as
// soon as the stream passes the claim. A decoder that decompressed the whole
// stream first would raise the peak memory of the process by 256 MiB.
TEST(CertificateDecompression, StopsABombAtTheClaimedLength) {
  // Streaming keeps the zeros from ever being in memory at once. Building them as one 256 MiB
  // buffer would raise the peak beforehand and hide the growth this test looks for.
  const auto bomb = brotliZeros(std::size_t{256} << 20);
  ASSERT_LT(bomb.size(), 4096u);
  // Taken after the bomb is built, so the encoder's own memory belongs to the baseline.
  const long before = maxResidentKilobytes();
  ASSERT_GT(before, 0) << "the system reports no peak memory";
  const auto result =
      decompressCertificateMessage(compressedMessage(kCertificateCompressionBrotli, 1000, bomb));
  // A peak never falls, so the difference is the new memory the call needed beyond the earlier
  // peak, and may be 0.
  const long growth = maxResidentKilobytes() - before;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "tls: failed to decompress certificate: stream holds more than the 1000 bytes claimed");
  EXPECT_EQ(alertOf(result), AlertDescription::BadCertificate);
  // The decoder's window (16 MiB at most) and nothing in proportion to the
  // stream's real size.
  EXPECT_LT(growth, 64L * 1024);

  // The same bomb claimed at the limit is refused the same way.
  const auto atLimit = decompressCertificateMessage(
      compressedMessage(kCertificateCompressionBrotli, kMaxCertificateMessageSize, bomb));
  // Here the decoder may fill the whole 1048576 bytes before the stream passes the claim.
  EXPECT_EQ(alertOf(atLimit), AlertDescription::BadCertificate);
}

}  // namespace
}  // namespace vexa::tls
