#include "tls/record/tls12_aead_protection.hpp"

#include "tls/crypto/hkdf.hpp"
#include "tls/record/tls12_record_common.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace vexa::tls::tls12 {
namespace {

constexpr std::size_t kTagLength = 16;
constexpr std::size_t kNonceLength = 12;
// GCM: the salt from the key block, then the explicit part from the record.
constexpr std::size_t kGcmSaltLength = 4;
constexpr std::size_t kGcmExplicitLength = 8;

// One direction's AEAD: keyed context, the key block's IV (GCM salt or
// ChaCha20 IV), the sequence number and the record version.
class AeadState {
 public:
  static Result<AeadState> create(const CipherSuite& suite, uint16_t version,
                                  const Tls12DirectionKeys& keys, bool encrypt) {
    const bool gcm = suite.cipher == BulkCipher::Aes128Gcm || suite.cipher == BulkCipher::Aes256Gcm;
    if (keys.iv.size() != (gcm ? kGcmSaltLength : kNonceLength)) {
      return internalError("record protection: IV of the wrong length");
    }
    auto ctx = keyedCipher(aeadCipher(suite.cipher), keys.key, encrypt);
    if (!ctx) return ctx.error();
    AeadState state;
    state.ctx_ = std::move(*ctx);
    state.iv_ = Secret(keys.iv);
    state.explicitNonce_ = gcm;
    state.encrypt_ = encrypt;
    state.version_ = version;
    return state;
  }

  // Bytes in front of the ciphertext: the explicit nonce (GCM) or none.
  std::size_t explicitLength() const { return explicitNonce_ ? kGcmExplicitLength : 0; }

  // Starts a record: for GCM, `explicitPart` is the record's 8-byte explicit
  // nonce; for ChaCha20-Poly1305 the sequence number makes the nonce.
  Result<void> startRecord(const uint8_t* explicitPart) {
    std::array<uint8_t, kNonceLength> nonce{};
    const auto iv = iv_.bytes();
    if (explicitNonce_) {
      std::copy(iv.begin(), iv.end(), nonce.begin());
      std::copy(explicitPart, explicitPart + kGcmExplicitLength, nonce.begin() + kGcmSaltLength);
    } else {
      std::copy(iv.begin(), iv.end(), nonce.begin());
      const uint64_t sequence = sequence_.next();
      for (std::size_t i = 0; i < 8; ++i) {
        nonce[kNonceLength - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
      }
    }
    const int ok =
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt_ ? 1 : 0);
    OPENSSL_cleanse(nonce.data(), nonce.size());
    if (ok != 1) return internalError("record protection: cannot set the nonce");
    return {};
  }

  EVP_CIPHER_CTX* context() const { return ctx_.get(); }
  RecordSequence& sequence() { return sequence_; }
  const RecordSequence& sequence() const { return sequence_; }
  uint16_t version() const { return version_; }

 private:
  AeadState() = default;

  CipherCtxPtr ctx_;
  Secret iv_;
  RecordSequence sequence_;
  bool explicitNonce_ = true;
  bool encrypt_ = true;
  uint16_t version_ = kTls12;
};

class AeadSealer final : public Tls12RecordSealer {
 public:
  explicit AeadSealer(AeadState state) : state_(std::move(state)) {}

  Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                               std::span<uint8_t> record) override {
    if (content.size() > kMaxPlaintextLength) return contentTooLong();
    const std::size_t explicitLength = state_.explicitLength();
    const std::size_t length = kRecordHeaderLength + explicitLength + content.size() + kTagLength;
    if (record.size() < length) return internalError("record protection: no room for the record");
    if (auto ok = state_.sequence().check(); !ok) return ok.error();

    const uint64_t sequence = state_.sequence().next();
    const RecordHeader header{type, state_.version(),
                              static_cast<uint16_t>(explicitLength + content.size() + kTagLength)};
    const auto headerBytes = header.encode();
    std::copy(headerBytes.begin(), headerBytes.end(), record.data());
    uint8_t* explicitPart = record.data() + kRecordHeaderLength;
    // GCM's explicit nonce: the sequence number, big-endian.
    for (std::size_t i = 0; i < explicitLength; ++i) {
      explicitPart[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
    }
    uint8_t* body = explicitPart + explicitLength;

    // The content is encrypted where it lies when it is in place already.
    const auto aad = macHeader(sequence, type, state_.version(), content.size());
    EVP_CIPHER_CTX* ctx = state_.context();
    int n = 0;
    int written = 0;
    bool ok = state_.startRecord(explicitPart).ok() &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !content.empty()) {
      ok = EVP_EncryptUpdate(ctx, body, &n, content.data(), static_cast<int>(content.size())) == 1;
      written += n;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx, body + written, &n) == 1;
    written += n;
    ok = ok && static_cast<std::size_t>(written) == content.size() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                             body + content.size()) == 1;
    if (!ok) {
      OPENSSL_cleanse(record.data(), length);
      return internalError("record protection: encryption failed");
    }
    state_.sequence().advance();
    return length;
  }

  std::size_t contentOffset() const override {
    return kRecordHeaderLength + state_.explicitLength();
  }
  std::size_t maxOverhead() const override {
    return kRecordHeaderLength + state_.explicitLength() + kTagLength;
  }
  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  AeadState state_;
};

class AeadOpener final : public Tls12RecordOpener {
 public:
  explicit AeadOpener(AeadState state) : state_(std::move(state)) {}

  std::size_t maxFragmentLength() const override { return kMaxTls12CiphertextLength; }

  Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) override {
    if (fragment.size() > kMaxTls12CiphertextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "protected record over 2^14 + 2048 bytes");
    }
    const std::size_t explicitLength = state_.explicitLength();
    if (fragment.size() < explicitLength + kTagLength) return badRecordMac();
    if (auto ok = state_.sequence().check(); !ok) return ok.error();

    const std::size_t cipherLength = fragment.size() - explicitLength - kTagLength;
    uint8_t* data = fragment.data() + explicitLength;
    const auto aad = macHeader(state_.sequence().next(), header.type, header.version, cipherLength);
    EVP_CIPHER_CTX* ctx = state_.context();
    if (auto ok = state_.startRecord(fragment.data()); !ok) return ok.error();
    int n = 0;
    bool ok = EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && cipherLength != 0) {
      ok = EVP_DecryptUpdate(ctx, data, &n, data, static_cast<int>(cipherLength)) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                                   data + cipherLength) == 1;
    int last = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx, data + cipherLength, &last) == 1;
    if (!ok) {
      // The unauthenticated plaintext does not leave this function.
      OPENSSL_cleanse(data, cipherLength);
      return badRecordMac();
    }
    state_.sequence().advance();
    if (cipherLength > kMaxPlaintextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "record content over 2^14 bytes");
    }
    return OpenedRecord{header.type, fragment.subspan(explicitLength, cipherLength)};
  }

  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  AeadState state_;
};

}  // namespace

bool aeadAvailable(BulkCipher cipher) { return aeadCipher(cipher) != nullptr; }

Result<std::unique_ptr<Tls12RecordSealer>> makeAeadSealer(const CipherSuite& suite,
                                                          uint16_t version,
                                                          const Tls12DirectionKeys& keys) {
  auto state = AeadState::create(suite, version, keys, true);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordSealer>(new AeadSealer(std::move(*state)));
}

Result<std::unique_ptr<Tls12RecordOpener>> makeAeadOpener(const CipherSuite& suite,
                                                          uint16_t version,
                                                          const Tls12DirectionKeys& keys) {
  auto state = AeadState::create(suite, version, keys, false);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordOpener>(new AeadOpener(std::move(*state)));
}

}  // namespace vexa::tls::tls12
