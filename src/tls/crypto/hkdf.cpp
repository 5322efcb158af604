#include "tls/crypto/hkdf.hpp"

#include "common/byte_writer.hpp"
#include "tls/crypto/openssl_objects.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

constexpr std::string_view kLabelPrefix = "tls13 ";

// HKDF, fetched once per process: an implicit fetch on every use would
// search the provider tables each time. It lives until the process ends.
EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL's parameter constructors take non-const pointers but only read
// through them for input parameters.
OSSL_PARAM octets(const char* key, std::span<const uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(bytes.data()),
                                           bytes.size());
}
OSSL_PARAM digestName(HashAlgorithm hash) {
  return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                          const_cast<char*>(hashOpenSslName(hash)), 0);
}

// One HKDF run in `mode` (extract only or expand only); `salt` and `info`
// are left out of the parameters when empty.
Result<void> runHkdf(int mode, HashAlgorithm hash, std::span<const uint8_t> key,
                     std::span<const uint8_t> salt, std::span<const uint8_t> info,
                     std::span<uint8_t> out) {
  EVP_KDF* kdf = hkdfAlgorithm();
  if (kdf == nullptr) return internalError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return internalError("cannot create an HKDF context");
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = digestName(hash);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return internalError("HKDF failed");
  }
  return {};
}

}  // namespace

// --- Secret

Secret::Secret(std::span<const uint8_t> bytes) {
  if (bytes.size() > kCapacity) throw std::length_error("Secret: more than 64 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  size_ = bytes.size();
}

Secret Secret::zeros(std::size_t size) {
  if (size > kCapacity) throw std::length_error("Secret: more than 64 bytes");
  Secret s;
  s.size_ = size;
  return s;
}

Secret::Secret(const Secret& other) : bytes_(other.bytes_), size_(other.size_) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    size_ = other.size_;
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
  other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    size_ = other.size_;
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  size_ = 0;
}

bool Secret::equals(std::span<const uint8_t> other) const {
  return other.size() == size_ && CRYPTO_memcmp(bytes_.data(), other.data(), size_) == 0;
}

// --- primitives

const EVP_MD* messageDigest(HashAlgorithm hash) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return hash == HashAlgorithm::Sha384 ? sha384 : sha256;
}

Result<Secret> digest(HashAlgorithm hash, std::span<const uint8_t> data) {
  const EVP_MD* md = messageDigest(hash);
  if (md == nullptr) return internalError("hash is not available");
  Secret out = Secret::zeros(hashLength(hash));
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.writable().data(), &length, md, nullptr) != 1 ||
      length != out.size()) {
    return internalError("hash failed");
  }
  return out;
}

Result<Secret> hmac(HashAlgorithm hash, std::span<const uint8_t> key,
                    std::span<const uint8_t> data) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return internalError("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return internalError("cannot create an HMAC context");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(hashOpenSslName(hash)), 0),
      OSSL_PARAM_construct_end()};
  Secret out = Secret::zeros(hashLength(hash));
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.writable().data(), &length, out.size()) != 1 ||
      length != out.size()) {
    return internalError("HMAC failed");
  }
  return out;
}

Result<Secret> hkdfExtract(HashAlgorithm hash, std::span<const uint8_t> salt,
                           std::span<const uint8_t> ikm) {
  if (ikm.empty()) return internalError("HKDF-Extract without input key material");
  Secret out = Secret::zeros(hashLength(hash));
  auto done = runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, hash, ikm, salt, {}, out.writable());
  if (!done) return done.error();
  return out;
}

Result<void> hkdfExpand(HashAlgorithm hash, std::span<const uint8_t> prk,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.size() > 255 * hashLength(hash)) return internalError("HKDF-Expand output too long");
  if (prk.size() < hashLength(hash)) return internalError("HKDF-Expand key too short");
  return runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, hash, prk, {}, info, out);
}

Result<Secret> hkdfExpandLabel(HashAlgorithm hash, std::span<const uint8_t> secret,
                               std::string_view label, std::span<const uint8_t> context,
                               std::size_t length) {
  if (length > Secret::kCapacity) return internalError("HKDF-Expand-Label output too long");
  if (kLabelPrefix.size() + label.size() > 255 || context.size() > 255) {
    return internalError("HKDF-Expand-Label label or context too long");
  }
  // struct {
  //   uint16 length;
  //   opaque label<7..255> = "tls13 " + Label;
  //   opaque context<0..255> = Context;
  // } HkdfLabel;
  std::vector<uint8_t> info;
  info.reserve(4 + kLabelPrefix.size() + label.size() + context.size());
  ByteWriter w(info);
  w.u16(static_cast<uint16_t>(length));
  w.u8Prefixed([&](ByteWriter& l) {
    l.bytes(kLabelPrefix);
    l.bytes(label);
  });
  w.u8Prefixed([&](ByteWriter& c) { c.bytes(context); });
  if (!w.ok()) return internalError("HKDF-Expand-Label label does not encode");
  Secret out = Secret::zeros(length);
  auto done = hkdfExpand(hash, secret, info, out.writable());
  if (!done) return done.error();
  return out;
}

Result<Secret> deriveSecret(HashAlgorithm hash, std::span<const uint8_t> secret,
                            std::string_view label, std::span<const uint8_t> transcriptHash) {
  return hkdfExpandLabel(hash, secret, label, transcriptHash, hashLength(hash));
}

}  // namespace vexa::tls
