#include "tls/record/record_protection.hpp"

#include "tls/protocol/tls_error.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <string_view>

namespace vexa::tls {
namespace {

}  // namespace

const EVP_CIPHER* aeadCipher(BulkCipher cipher) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (cipher) {
    case BulkCipher::Aes128Gcm:
      return aes128;
    case BulkCipher::Aes256Gcm:
      return aes256;
    case BulkCipher::ChaCha20Poly1305:
      return chacha;
    default:
      return nullptr;
  }
}

// --- RecordHeader

std::array<uint8_t, kRecordHeaderLength> RecordHeader::encode() const {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(version >> 8),
          static_cast<uint8_t>(version), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

RecordHeader RecordHeader::decode(std::span<const uint8_t, kRecordHeaderLength> bytes) {
  return {static_cast<ContentType>(bytes[0]), static_cast<uint16_t>(bytes[1] << 8 | bytes[2]),
          static_cast<uint16_t>(bytes[3] << 8 | bytes[4])};
}

// --- RecordSealer

Result<void> RecordSealer::seal(ContentType type, std::span<const uint8_t> content,
                                std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + content.size() + maxOverhead());
  auto length = sealInto(type, content, std::span(out).subspan(start));
  if (!length) {
    out.resize(start);
    return length.error();
  }
  out.resize(start + *length);
  return {};
}

// --- Tls13Aead

void Tls13Aead::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Tls13Aead::Tls13Aead(Tls13Aead&&) noexcept = default;
Tls13Aead& Tls13Aead::operator=(Tls13Aead&&) noexcept = default;
Tls13Aead::~Tls13Aead() = default;

Result<Tls13Aead> Tls13Aead::create(const CipherSuite& suite, std::span<const uint8_t> key,
                                    std::span<const uint8_t> iv, bool encrypt) {
  const EVP_CIPHER* cipher = aeadCipher(suite.cipher);
  if (!suite.isTls13() || cipher == nullptr) {
    return internalError("record protection: not a TLS 1.3 AEAD suite");
  }
  if (key.size() != suite.keyLength || iv.size() != suite.ivLength ||
      static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher) ||
      static_cast<int>(iv.size()) != EVP_CIPHER_get_iv_length(cipher)) {
    return internalError("record protection: key or IV of the wrong length");
  }
  Tls13Aead aead;
  aead.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!aead.ctx_ ||
      EVP_CipherInit_ex(aead.ctx_.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) !=
          1) {
    return internalError("record protection: cannot key the cipher");
  }
  aead.iv_ = Secret(iv);
  aead.encrypt_ = encrypt;
  aead.tagLength_ = suite.tagLength;
  return aead;
}

void Tls13Aead::setSequenceNumber(uint64_t sequence) {
  sequence_ = sequence;
  exhausted_ = false;
}

Result<void> Tls13Aead::checkSequence() const {
  if (exhausted_) {
    return tlsError(TlsErrc::SequenceNumberExhausted,
                    "record sequence number exhausted; the connection must end");
  }
  return {};
}

void Tls13Aead::advance() {
  if (sequence_ == std::numeric_limits<uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++sequence_;
  }
}

Result<void> Tls13Aead::startRecord() {
  // nonce = iv XOR (sequence number, big-endian, left-padded with zeros)
  std::array<uint8_t, 12> nonce;
  const auto iv = iv_.bytes();
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = iv[i];
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
  }
  const int ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(),
                                   encrypt_ ? 1 : 0);
  OPENSSL_cleanse(nonce.data(), nonce.size());
  if (ok != 1) return internalError("record protection: cannot set the nonce");
  return {};
}

// --- Tls13RecordSealer

Result<std::unique_ptr<Tls13RecordSealer>> Tls13RecordSealer::create(const CipherSuite& suite,
                                                                     const TrafficKeys& keys) {
  auto aead = Tls13Aead::create(suite, keys.key, keys.iv, true);
  if (!aead) return aead.error();
  return std::unique_ptr<Tls13RecordSealer>(new Tls13RecordSealer(std::move(*aead)));
}

Result<std::unique_ptr<Tls13RecordSealer>> Tls13RecordSealer::fromSecret(
    const CipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  auto keys = deriveTrafficKeys(suite, trafficSecret);
  if (!keys) return keys.error();
  return create(suite, *keys);
}

std::size_t Tls13RecordSealer::maxOverhead() const {
  return kRecordHeaderLength + 1 + aead_.tagLength();
}

Result<std::size_t> Tls13RecordSealer::sealInto(ContentType type,
                                                std::span<const uint8_t> content,
                                                std::span<uint8_t> record) {
  if (content.size() > kMaxPlaintextLength) {
    return tlsError(TlsErrc::InvalidOutgoingRecord, "record content over 2^14 bytes");
  }
  const std::size_t tag = aead_.tagLength();
  const std::size_t length = kRecordHeaderLength + content.size() + 1 + tag;
  if (record.size() < length) return internalError("record protection: no room for the record");
  if (auto ok = aead_.checkSequence(); !ok) return ok.error();
  if (auto ok = aead_.startRecord(); !ok) return ok.error();

  const RecordHeader header{ContentType::ApplicationData, kTls13RecordVersion,
                            static_cast<uint16_t>(content.size() + 1 + tag)};
  const auto headerBytes = header.encode();
  std::copy(headerBytes.begin(), headerBytes.end(), record.data());
  uint8_t* body = record.data() + kRecordHeaderLength;

  // TLSInnerPlaintext = content || type, encrypted in two pieces of one
  // stream (the content where it lies when it is in place already); the
  // header is the additional data.
  EVP_CIPHER_CTX* ctx = aead_.context();
  const uint8_t typeByte = static_cast<uint8_t>(type);
  int n = 0;
  int written = 0;
  bool ok = EVP_EncryptUpdate(ctx, nullptr, &n, headerBytes.data(), kRecordHeaderLength) == 1;
  if (ok && !content.empty()) {
    ok = EVP_EncryptUpdate(ctx, body, &n, content.data(), static_cast<int>(content.size())) == 1;
    written += n;
  }
  ok = ok && EVP_EncryptUpdate(ctx, body + written, &n, &typeByte, 1) == 1;
  written += n;
  ok = ok && EVP_EncryptFinal_ex(ctx, body + written, &n) == 1;
  written += n;
  ok = ok && static_cast<std::size_t>(written) == content.size() + 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag),
                           body + content.size() + 1) == 1;
  if (!ok) {
    // Content that was in place must not go out in the clear by mistake.
    OPENSSL_cleanse(record.data(), length);
    return internalError("record protection: encryption failed");
  }
  aead_.advance();
  return length;
}

// --- Tls13RecordOpener

Result<std::unique_ptr<Tls13RecordOpener>> Tls13RecordOpener::create(const CipherSuite& suite,
                                                                     const TrafficKeys& keys) {
  auto aead = Tls13Aead::create(suite, keys.key, keys.iv, false);
  if (!aead) return aead.error();
  return std::unique_ptr<Tls13RecordOpener>(new Tls13RecordOpener(std::move(*aead)));
}

Result<std::unique_ptr<Tls13RecordOpener>> Tls13RecordOpener::fromSecret(
    const CipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  auto keys = deriveTrafficKeys(suite, trafficSecret);
  if (!keys) return keys.error();
  return create(suite, *keys);
}

Result<OpenedRecord> Tls13RecordOpener::open(const RecordHeader& header,
                                             std::span<uint8_t> fragment) {
  if (header.type != ContentType::ApplicationData) {
    return tlsError(TlsErrc::SentUnexpectedMessage, "unprotected record after keys were set");
  }
  if (fragment.size() > kMaxTls13CiphertextLength) {
    return tlsError(TlsErrc::SentRecordOverflow, "protected record over 2^14 + 256 bytes");
  }
  const std::size_t tag = aead_.tagLength();
  if (fragment.size() < tag + 1) {
    return tlsError(TlsErrc::SentBadRecordMac, "protected record shorter than its tag");
  }
  if (auto ok = aead_.checkSequence(); !ok) return ok.error();
  if (auto ok = aead_.startRecord(); !ok) return ok.error();

  const auto headerBytes = header.encode();
  const std::size_t cipherLength = fragment.size() - tag;
  uint8_t* data = fragment.data();
  EVP_CIPHER_CTX* ctx = aead_.context();
  int n = 0;
  bool ok = EVP_DecryptUpdate(ctx, nullptr, &n, headerBytes.data(), kRecordHeaderLength) == 1 &&
            EVP_DecryptUpdate(ctx, data, &n, data, static_cast<int>(cipherLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag),
                                data + cipherLength) == 1;
  int last = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, data + n, &last) == 1;
  if (!ok) {
    // Neither the failed plaintext nor the reason leaves this function.
    OPENSSL_cleanse(data, cipherLength);
    ERR_clear_error();
    return tlsError(TlsErrc::SentBadRecordMac, "record does not authenticate");
  }
  aead_.advance();

  if (cipherLength > kMaxPlaintextLength + 1) {
    return tlsError(TlsErrc::SentRecordOverflow, "inner plaintext over 2^14 + 1 bytes");
  }
  // TLSInnerPlaintext = content || type || zeros: the type is the last
  // non-zero byte.
  std::size_t end = cipherLength;
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) {
    return tlsError(TlsErrc::SentUnexpectedMessage, "protected record without content type");
  }
  return OpenedRecord{static_cast<ContentType>(data[end - 1]), fragment.first(end - 1)};
}

}  // namespace vexa::tls
