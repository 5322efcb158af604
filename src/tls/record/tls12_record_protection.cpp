/*
 * Turns a TLS 1.0-1.2 suite and its key block into record sealers and openers. The layout function
 * gives the piece sizes, the splitter cuts the block by them, and the two factories check one
 * direction's keys against the same layout before they choose a scheme by the suite's cipher.
 * Nothing is kept between calls, and the split keys are views, so the key block must outlive their
 * use.
 */
#include "tls/record/tls12_record_protection.hpp"

#include "tls/record/cbc_record_protection.hpp"
#include "tls/record/stream_record_protection.hpp"
#include "tls/record/tls12_aead_protection.hpp"
#include "tls/record/tls12_record_common.hpp"

namespace vexa::tls {
namespace {

// The refusals every factory shares: a suite outside TLS 1.0-1.2 or not
// usable at `version`, and keys of other sizes than the layout's.
Result<void> checkSuiteAndKeys(const CipherSuite& suite, uint16_t version,
                               const Tls12DirectionKeys& keys) {
  if (suite.isTls13() || version < kTls10 || version > kTls12) {
    return tls12::internalError("record protection: not a TLS 1.0-1.2 suite");
  }
  if (!suite.usableWith(version)) {
    return tls12::internalError("record protection: suite not usable with this version");
  }
  // Recomputed here instead of trusting the caller's split, so a missing piece, or a MAC key given
  // to a suite whose layout has none, is refused before any scheme sees it.
  const Tls12KeyBlockLayout layout = tls12KeyBlockLayout(suite, version);
  if (keys.macKey.size() != layout.macKeyLength || keys.key.size() != layout.keyLength ||
      keys.iv.size() != layout.ivLength) {
    return tls12::internalError("record protection: key material of the wrong length");
  }
  return {};
}

// Moves ownership from the scheme's own pointer type to the interface named by T, and passes an
// error through unchanged. T must be spelled out at the call, since it cannot be deduced from the
// argument.
template <typename T>
Result<std::unique_ptr<T>> widen(auto made) {
  if (!made) return made.error();
  return std::unique_ptr<T>(std::move(*made));
}

}  // namespace

Tls12KeyBlockLayout tls12KeyBlockLayout(const CipherSuite& suite, uint16_t /*version*/) {
  // The same pieces in every version: a CBC suite's IV is taken from the key
  // block from TLS 1.1 on too (it is the last piece, so the others do not
  // move), it is just not used there.
  return {macLength(suite.mac), suite.keyLength, suite.ivLength};
}

Tls12KeyBlock splitTls12KeyBlock(std::span<const uint8_t> keyBlock,
                                 const Tls12KeyBlockLayout& layout) {
  std::size_t at = 0;
  // A piece past the end of a short block is empty; the factories refuse it.
  auto take = [&](std::size_t n) {
    std::span<const uint8_t> piece;
    if (at + n <= keyBlock.size()) piece = keyBlock.subspan(at, n);
    // The offset advances even when a piece did not fit, so every later piece comes out empty too
    // instead of being cut from the wrong place.
    at += n;
    return piece;
  };
  Tls12KeyBlock out;
  // These calls share one offset, so their order is the key block's order. With lengths 20, 16 and
  // 16, the MAC keys start at 0 and 20, the keys at 40 and 56, the IVs at 72 and 88, ending at
  // 104. Swapping client and server would pass the length checks and still give wrong keys.
  out.client.macKey = take(layout.macKeyLength);
  out.server.macKey = take(layout.macKeyLength);
  out.client.key = take(layout.keyLength);
  out.server.key = take(layout.keyLength);
  out.client.iv = take(layout.ivLength);
  out.server.iv = take(layout.ivLength);
  return out;
}

Result<std::unique_ptr<RecordSealer>> makeTls12Sealer(const CipherSuite& suite, uint16_t version,
                                                      const Tls12DirectionKeys& keys) {
  if (auto ok = checkSuiteAndKeys(suite, version, keys); !ok) return ok.error();
  switch (suite.cipher) {
    case BulkCipher::Aes128Gcm:
    case BulkCipher::Aes256Gcm:
    case BulkCipher::ChaCha20Poly1305:
      return widen<RecordSealer>(tls12::makeAeadSealer(suite, version, keys));
    case BulkCipher::Aes128Cbc:
    case BulkCipher::Aes256Cbc:
    case BulkCipher::TripleDesCbc:
      return widen<RecordSealer>(tls12::makeCbcSealer(suite, version, keys));
    case BulkCipher::Rc4:
      return widen<RecordSealer>(tls12::makeStreamSealer(suite, version, keys));
  }
  return tls12::internalError("record protection: unknown cipher");
}

Result<std::unique_ptr<RecordOpener>> makeTls12Opener(const CipherSuite& suite, uint16_t version,
                                                      const Tls12DirectionKeys& keys) {
  if (auto ok = checkSuiteAndKeys(suite, version, keys); !ok) return ok.error();
  switch (suite.cipher) {
    case BulkCipher::Aes128Gcm:
    case BulkCipher::Aes256Gcm:
    case BulkCipher::ChaCha20Poly1305:
      return widen<RecordOpener>(tls12::makeAeadOpener(suite, version, keys));
    case BulkCipher::Aes128Cbc:
    case BulkCipher::Aes256Cbc:
    case BulkCipher::TripleDesCbc:
      return widen<RecordOpener>(tls12::makeCbcOpener(suite, version, keys));
    case BulkCipher::Rc4:
      return widen<RecordOpener>(tls12::makeStreamOpener(suite, version, keys));
  }
  return tls12::internalError("record protection: unknown cipher");
}

// Looks at the cipher alone, so true does not promise that a factory accepts the suite for a given
// version or keys.
bool recordCipherAvailable(const CipherSuite& suite) {
  switch (suite.cipher) {
    case BulkCipher::Aes128Gcm:
    case BulkCipher::Aes256Gcm:
    case BulkCipher::ChaCha20Poly1305:
      return tls12::aeadAvailable(suite.cipher);
    case BulkCipher::Aes128Cbc:
    case BulkCipher::Aes256Cbc:
    case BulkCipher::TripleDesCbc:
      return tls12::cbcAvailable(suite.cipher);
    case BulkCipher::Rc4:
      return tls12::legacyRc4() != nullptr;
  }
  return false;
}

}  // namespace vexa::tls
