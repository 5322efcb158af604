// The tests' own TLS 1.0-1.2 record writer: each record built straight from
// the record formats (GCM with its explicit nonce, ChaCha20-Poly1305 with the
// XORed IV, CBC with MAC, padding and IV, RC4 with MAC), on EVP and EVP_Q_mac
// one-shots, sharing no code with src/tls. It makes records the engine's
// sealer never would (any padding length, wrong padding bytes, a bad MAC,
// content over 2^14) and the exact bytes the sealer must produce.
//
// Also: key material for a suite (a key block of known bytes cut by the
// engine's layout), and the record splitting every test needs.
#pragma once

#include "tls/record/record_protection.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::test {

// RC4 lives in OpenSSL's legacy provider; the tests load it into a library
// context of their own (nullptr when it cannot be loaded).
inline OSSL_LIB_CTX* legacyTestContext() {
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr ||
        OSSL_PROVIDER_load(c, "default") == nullptr) {
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// A key block of layout.total() bytes: byte i is `seed` + i (mod 256), so
// every piece differs from the others and from other seeds' pieces.
struct SuiteKeys {
  std::vector<uint8_t> block;
  Tls12KeyBlock keys;

  SuiteKeys(const CipherSuite& suite, uint16_t version, uint8_t seed = 1) {
    const Tls12KeyBlockLayout layout = tls12KeyBlockLayout(suite, version);
    block.resize(layout.total());
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed + i);
    keys = splitTls12KeyBlock(block, layout);
  }
  SuiteKeys(const SuiteKeys&) = delete;
  SuiteKeys& operator=(const SuiteKeys&) = delete;
};

// One record as it travels: header and fragment.
struct WireRecord {
  RecordHeader header;
  std::vector<uint8_t> fragment;

  std::vector<uint8_t> bytes() const {
    const auto h = header.encode();
    std::vector<uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
  }
};

// Splits a byte stream into whole records; throws on a partial one.
inline std::vector<WireRecord> splitRecords(std::span<const uint8_t> bytes) {
  std::vector<WireRecord> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kRecordHeaderLength) throw std::runtime_error("partial record header");
    const auto header = RecordHeader::decode(
        std::span<const uint8_t, kRecordHeaderLength>(bytes.data() + at, kRecordHeaderLength));
    at += kRecordHeaderLength;
    if (bytes.size() - at < header.length) throw std::runtime_error("partial record");
    out.push_back(
        {header, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + header.length)});
    at += header.length;
  }
  return out;
}

// Opens `record` (a copy of its fragment), returning the result and, on
// success, the content copied out.
struct OpenResult {
  std::optional<Error> error;
  ContentType type = ContentType::ApplicationData;
  std::vector<uint8_t> content;

  bool ok() const { return !error.has_value(); }
  std::error_code code() const { return error ? error->code() : std::error_code{}; }
};
inline OpenResult openWire(RecordOpener& opener, const WireRecord& record) {
  std::vector<uint8_t> fragment = record.fragment;
  auto opened = opener.open(record.header, fragment);
  OpenResult out;
  if (!opened.ok()) {
    out.error = opened.error();
    return out;
  }
  out.type = opened->type;
  out.content.assign(opened->content.begin(), opened->content.end());
  return out;
}

inline std::vector<uint8_t> randomBytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// How a reference record departs from what a sealer writes. The default is
// the sealer's own record (minimal padding; a random explicit CBC IV).
struct RecordShape {
  // CBC: the padding length byte's value (the padding is one byte more);
  // nothing: the least that fills the last block.
  std::optional<std::size_t> paddingLength;
  // CBC from TLS 1.1: the explicit IV; empty: random.
  std::vector<uint8_t> explicitIv;
  // Changes the plaintext (content || MAC || padding for CBC, content ||
  // MAC for RC4) after it is built and before it is encrypted.
  std::function<void(std::vector<uint8_t>&)> alterPlaintext;
  // The type and version of the header; the MAC or additional data covers
  // them too. Nothing: the writer's own.
  std::optional<uint16_t> version;
};

class ReferenceWriter {
 public:
  // `keys` is the direction's key material, as the sealer gets it.
  ReferenceWriter(const CipherSuite& suite, uint16_t version, const Tls12DirectionKeys& keys)
      : suite_(suite),
        version_(version),
        macKey_(keys.macKey.begin(), keys.macKey.end()),
        key_(keys.key.begin(), keys.key.end()),
        iv_(keys.iv.begin(), keys.iv.end()) {
    if (suite.cipher == BulkCipher::Rc4) {
      if (legacyTestContext() == nullptr) throw std::runtime_error("no legacy provider");
      rc4_.reset(EVP_CIPHER_fetch(legacyTestContext(), "RC4", nullptr));
      stream_.reset(EVP_CIPHER_CTX_new());
      if (!rc4_ || !stream_ ||
          EVP_EncryptInit_ex(stream_.get(), rc4_.get(), nullptr, key_.data(), nullptr) != 1) {
        throw std::runtime_error("RC4 setup failed");
      }
    }
  }

  uint64_t sequence = 0;

  std::vector<uint8_t> record(ContentType type, std::span<const uint8_t> content,
                              const RecordShape& shape = {}) {
    const uint16_t version = shape.version.value_or(version_);
    std::vector<uint8_t> fragment;
    switch (suite_.cipher) {
      case BulkCipher::Aes128Gcm:
      case BulkCipher::Aes256Gcm:
      case BulkCipher::ChaCha20Poly1305:
        fragment = aead(type, version, content);
        break;
      case BulkCipher::Aes128Cbc:
      case BulkCipher::Aes256Cbc:
      case BulkCipher::TripleDesCbc:
        fragment = cbc(type, version, content, shape);
        break;
      case BulkCipher::Rc4:
        fragment = rc4(type, version, content, shape);
        break;
    }
    ++sequence;
    std::vector<uint8_t> out = {static_cast<uint8_t>(type), static_cast<uint8_t>(version >> 8),
                                static_cast<uint8_t>(version),
                                static_cast<uint8_t>(fragment.size() >> 8),
                                static_cast<uint8_t>(fragment.size())};
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
  }

  WireRecord wire(ContentType type, std::span<const uint8_t> content,
                  const RecordShape& shape = {}) {
    return splitRecords(record(type, content, shape)).at(0);
  }

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };

  // seq_num || type || version || length
  std::vector<uint8_t> pseudoHeader(ContentType type, uint16_t version, std::size_t length) const {
    std::vector<uint8_t> out;
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(sequence >> shift));
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    return out;
  }

  std::vector<uint8_t> mac(ContentType type, uint16_t version,
                           std::span<const uint8_t> content) const {
    std::vector<uint8_t> input = pseudoHeader(type, version, content.size());
    input.insert(input.end(), content.begin(), content.end());
    const char* digest = suite_.mac == MacAlgorithm::HmacSha1     ? "SHA1"
                         : suite_.mac == MacAlgorithm::HmacSha256 ? "SHA256"
                                                                  : "SHA384";
    std::vector<uint8_t> out(64);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, macKey_.data(), macKey_.size(),
                  input.data(), input.size(), out.data(), out.size(), &length) == nullptr) {
      throw std::runtime_error("HMAC failed");
    }
    out.resize(length);
    return out;
  }

  std::vector<uint8_t> aead(ContentType type, uint16_t version,
                            std::span<const uint8_t> content) const {
    const bool gcm = suite_.cipher != BulkCipher::ChaCha20Poly1305;
    std::vector<uint8_t> nonce(12);
    std::vector<uint8_t> fragment;
    if (gcm) {
      // salt || explicit part, the explicit part being the sequence number
      std::copy(iv_.begin(), iv_.end(), nonce.begin());
      for (int i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
        fragment.push_back(nonce[4 + i]);
      }
    } else {
      nonce = iv_;
      for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
    }
    const EVP_CIPHER* cipher = suite_.cipher == BulkCipher::Aes128Gcm   ? EVP_aes_128_gcm()
                               : suite_.cipher == BulkCipher::Aes256Gcm ? EVP_aes_256_gcm()
                                                                        : EVP_chacha20_poly1305();
    const auto aad = pseudoHeader(type, version, content.size());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> body(content.size() + 16);
    int n = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key_.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !content.empty()) {
      ok = EVP_EncryptUpdate(ctx.get(), body.data(), &n, content.data(),
                             static_cast<int>(content.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), body.data() + content.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, body.data() + content.size()) ==
             1;
    if (!ok) throw std::runtime_error("AEAD encryption failed");
    fragment.insert(fragment.end(), body.begin(), body.end());
    return fragment;
  }

  std::vector<uint8_t> cbc(ContentType type, uint16_t version, std::span<const uint8_t> content,
                           const RecordShape& shape) {
    const EVP_CIPHER* cipher = suite_.cipher == BulkCipher::Aes128Cbc   ? EVP_aes_128_cbc()
                               : suite_.cipher == BulkCipher::Aes256Cbc ? EVP_aes_256_cbc()
                                                                        : EVP_des_ede3_cbc();
    const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    std::vector<uint8_t> plain(content.begin(), content.end());
    const auto tag = mac(type, version, content);
    plain.insert(plain.end(), tag.begin(), tag.end());
    const std::size_t padding =
        shape.paddingLength.value_or((block - (plain.size() + 1) % block) % block);
    plain.insert(plain.end(), padding + 1, static_cast<uint8_t>(padding));
    if (shape.alterPlaintext) shape.alterPlaintext(plain);

    std::vector<uint8_t> fragment;
    std::vector<uint8_t> iv;
    if (version_ == kTls10) {
      iv = chain_.empty() ? iv_ : chain_;
    } else {
      iv = shape.explicitIv.empty() ? randomBytes(block) : shape.explicitIv;
      fragment = iv;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> encrypted(plain.size());
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key_.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), encrypted.data(), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        static_cast<std::size_t>(n) != plain.size() - plain.size() % block) {
      throw std::runtime_error("CBC encryption failed");
    }
    // A plaintext altered to a length off the block grid keeps its tail
    // unencrypted: the record is malformed either way.
    std::copy(plain.begin() + n, plain.end(), encrypted.begin() + n);
    if (version_ == kTls10 && encrypted.size() >= block) {
      chain_.assign(encrypted.begin() + n - static_cast<long>(block), encrypted.begin() + n);
    }
    fragment.insert(fragment.end(), encrypted.begin(), encrypted.end());
    return fragment;
  }

  std::vector<uint8_t> rc4(ContentType type, uint16_t version, std::span<const uint8_t> content,
                           const RecordShape& shape) {
    std::vector<uint8_t> plain(content.begin(), content.end());
    const auto tag = mac(type, version, content);
    plain.insert(plain.end(), tag.begin(), tag.end());
    if (shape.alterPlaintext) shape.alterPlaintext(plain);
    std::vector<uint8_t> out(plain.size());
    int n = 0;
    if (EVP_EncryptUpdate(stream_.get(), out.data(), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1) {
      throw std::runtime_error("RC4 encryption failed");
    }
    return out;
  }

  CipherSuite suite_;
  uint16_t version_;
  std::vector<uint8_t> macKey_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> iv_;
  std::vector<uint8_t> chain_;  // TLS 1.0 CBC: the last ciphertext block
  std::unique_ptr<EVP_CIPHER, CipherFree> rc4_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> stream_;
};

}  // namespace vexa::tls::test
