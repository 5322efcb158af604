// HKDF (RFC 5869) and the TLS 1.3 labels built on it (RFC 8446 section 7.1),
// over SHA-256 or SHA-384, through OpenSSL 3's EVP_KDF and EVP_MAC.
//
// Every function fails only when an OpenSSL primitive fails, or when an
// argument is outside what the construction allows (a label or context over
// 255 bytes, an output longer than Secret holds or HKDF permits); the error
// carries TlsErrc::SentInternalError, since either way the fault is ours.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::tls {

// Up to 64 bytes of key material: a secret, a traffic key or IV, or a hash
// value computed next to them. The bytes are wiped (OPENSSL_cleanse) when the
// object is destroyed or overwritten, and a moved-from Secret is left empty.
class Secret {
 public:
  static constexpr std::size_t kCapacity = 64;

  Secret() = default;
  // A copy of `bytes`; throws std::length_error over kCapacity bytes.
  explicit Secret(std::span<const uint8_t> bytes);
  // `size` zero bytes, to be filled through writable().
  static Secret zeros(std::size_t size);

  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  std::span<uint8_t> writable() { return {bytes_.data(), size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const uint8_t> other) const;

 private:
  void wipe();

  std::array<uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

// OpenSSL's digest for `hash`, fetched once per process and never freed.
// Returns nullptr only when the default provider lacks it.
const EVP_MD* messageDigest(HashAlgorithm hash);

// Hash(data).
Result<Secret> digest(HashAlgorithm hash, std::span<const uint8_t> data);

// HMAC-Hash(key, data).
Result<Secret> hmac(HashAlgorithm hash, std::span<const uint8_t> key,
                    std::span<const uint8_t> data);

// HKDF-Extract(salt, IKM): a pseudorandom key of the hash's length. An empty
// salt stands for a string of hash-length zeros (RFC 5869 section 2.2);
// `ikm` must not be empty.
Result<Secret> hkdfExtract(HashAlgorithm hash, std::span<const uint8_t> salt,
                           std::span<const uint8_t> ikm);

// HKDF-Expand(PRK, info, out.size()) into `out`.
Result<void> hkdfExpand(HashAlgorithm hash, std::span<const uint8_t> prk,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

// HKDF-Expand-Label(Secret, Label, Context, Length) of RFC 8446 section 7.1:
// `label` is given without the "tls13 " prefix, which is added here.
Result<Secret> hkdfExpandLabel(HashAlgorithm hash, std::span<const uint8_t> secret,
                               std::string_view label, std::span<const uint8_t> context,
                               std::size_t length);

// Derive-Secret(Secret, Label, Messages), taking the transcript hash of the
// messages rather than the messages: HKDF-Expand-Label(secret, label,
// transcriptHash, hash length).
Result<Secret> deriveSecret(HashAlgorithm hash, std::span<const uint8_t> secret,
                            std::string_view label, std::span<const uint8_t> transcriptHash);

}  // namespace vexa::tls
