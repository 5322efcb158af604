// The cipher suites the engine knows, as one constant table sorted by id.
//
// A row describes everything the engine derives from a suite id: how the key
// is exchanged and authenticated, the record cipher and MAC, the hash of the
// key schedule (TLS 1.3) or of the PRF (TLS 1.2), the key and IV sizes, and
// the protocol versions the suite may be used with. TLS 1.3 suites leave key
// exchange and authentication to extensions (SuiteKeyExchange::Tls13) and always
// use an AEAD (MacAlgorithm::Aead). The TLS 1.0-1.2 suites share the table: the
// AEAD ones (AES-GCM, ChaCha20-Poly1305) and the *_SHA256 / *_SHA384 CBC ones
// are TLS 1.2 only, the *_SHA CBC, 3DES and RC4 ones run from TLS 1.0 to 1.2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tls/protocol/protocol_version.hpp"

namespace vexa::tls {

enum class SuiteKeyExchange : uint8_t {
  Tls13,       // negotiated by supported_groups / key_share and signature_algorithms
  EcdheRsa,    // TLS 1.2 ephemeral ECDH, RSA-signed ServerKeyExchange
  EcdheEcdsa,  // TLS 1.2 ephemeral ECDH, ECDSA-signed ServerKeyExchange
  Rsa,         // TLS 1.2 RSA key transport
};

enum class BulkCipher : uint8_t {
  Aes128Gcm,
  Aes256Gcm,
  ChaCha20Poly1305,
  Aes128Cbc,
  Aes256Cbc,
  TripleDesCbc,
  Rc4,
};

enum class MacAlgorithm : uint8_t {
  Aead,  // the cipher authenticates the record itself
  HmacSha1,
  HmacSha256,
  HmacSha384,
};

// The hash of the TLS 1.3 key schedule and transcript, or of the TLS 1.2 PRF
// (TLS 1.0 and 1.1 use their MD5 / SHA-1 PRF whatever the suite says).
enum class HashAlgorithm : uint8_t {
  Sha256,
  Sha384,
};

struct CipherSuite {
  uint16_t id;
  std::string_view name;  // IANA name
  SuiteKeyExchange keyExchange;
  BulkCipher cipher;
  MacAlgorithm mac;
  HashAlgorithm hash;
  uint8_t keyLength;     // bytes of cipher key
  uint8_t ivLength;      // bytes of IV derived from the key schedule (TLS 1.3 and
                         // TLS 1.2 ChaCha20-Poly1305: the per-record nonce's base,
                         // 12; TLS 1.2 GCM: the 4-byte salt; CBC: one cipher block,
                         // 16 or 8; RC4: 0)
  uint8_t tagLength;     // bytes of AEAD tag, 0 for MAC-then-encrypt suites; their
                         // MAC length follows from `mac` (macLength())
  uint16_t minVersion;   // lowest protocol version the suite may be used with
  uint16_t maxVersion;   // highest one

  constexpr bool isTls13() const { return keyExchange == SuiteKeyExchange::Tls13; }
  constexpr bool isAead() const { return mac == MacAlgorithm::Aead; }
  constexpr bool usableWith(uint16_t version) const {
    return version >= minVersion && version <= maxVersion;
  }
};

// Every suite the engine can negotiate, sorted by id (checked at compile time).
inline constexpr std::array kCipherSuites = {
    CipherSuite{0x0005, "TLS_RSA_WITH_RC4_128_SHA", SuiteKeyExchange::Rsa,
                BulkCipher::Rc4, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 0, 0,
                kTls10, kTls12},
    CipherSuite{0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", SuiteKeyExchange::Rsa,
                BulkCipher::TripleDesCbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 24, 8, 0,
                kTls10, kTls12},
    CipherSuite{0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", SuiteKeyExchange::Rsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 16, 0,
                kTls10, kTls12},
    CipherSuite{0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", SuiteKeyExchange::Rsa,
                BulkCipher::Aes256Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 32, 16, 0,
                kTls10, kTls12},
    CipherSuite{0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", SuiteKeyExchange::Rsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha256, HashAlgorithm::Sha256, 16, 16, 0,
                kTls12, kTls12},
    CipherSuite{0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", SuiteKeyExchange::Rsa,
                BulkCipher::Aes128Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha256, 16, 4, 16,
                kTls12, kTls12},
    CipherSuite{0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", SuiteKeyExchange::Rsa,
                BulkCipher::Aes256Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha384, 32, 4, 16,
                kTls12, kTls12},
    CipherSuite{0x1301, "TLS_AES_128_GCM_SHA256", SuiteKeyExchange::Tls13, BulkCipher::Aes128Gcm,
                MacAlgorithm::Aead, HashAlgorithm::Sha256, 16, 12, 16, kTls13, kTls13},
    CipherSuite{0x1302, "TLS_AES_256_GCM_SHA384", SuiteKeyExchange::Tls13, BulkCipher::Aes256Gcm,
                MacAlgorithm::Aead, HashAlgorithm::Sha384, 32, 12, 16, kTls13, kTls13},
    CipherSuite{0x1303, "TLS_CHACHA20_POLY1305_SHA256", SuiteKeyExchange::Tls13,
                BulkCipher::ChaCha20Poly1305, MacAlgorithm::Aead, HashAlgorithm::Sha256, 32, 12,
                16, kTls13, kTls13},
    CipherSuite{0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Rc4, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 0, 0,
                kTls10, kTls12},
    CipherSuite{0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 16, 0,
                kTls10, kTls12},
    CipherSuite{0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Aes256Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 32, 16, 0,
                kTls10, kTls12},
    CipherSuite{0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Rc4, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 0, 0,
                kTls10, kTls12},
    CipherSuite{0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", SuiteKeyExchange::EcdheRsa,
                BulkCipher::TripleDesCbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 24, 8, 0,
                kTls10, kTls12},
    CipherSuite{0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 16, 16, 0,
                kTls10, kTls12},
    CipherSuite{0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Aes256Cbc, MacAlgorithm::HmacSha1, HashAlgorithm::Sha256, 32, 16, 0,
                kTls10, kTls12},
    CipherSuite{0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha256, HashAlgorithm::Sha256, 16, 16, 0,
                kTls12, kTls12},
    CipherSuite{0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Aes128Cbc, MacAlgorithm::HmacSha256, HashAlgorithm::Sha256, 16, 16, 0,
                kTls12, kTls12},
    CipherSuite{0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Aes128Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha256, 16, 4, 16,
                kTls12, kTls12},
    CipherSuite{0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", SuiteKeyExchange::EcdheEcdsa,
                BulkCipher::Aes256Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha384, 32, 4, 16,
                kTls12, kTls12},
    CipherSuite{0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Aes128Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha256, 16, 4, 16,
                kTls12, kTls12},
    CipherSuite{0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", SuiteKeyExchange::EcdheRsa,
                BulkCipher::Aes256Gcm, MacAlgorithm::Aead, HashAlgorithm::Sha384, 32, 4, 16,
                kTls12, kTls12},
    CipherSuite{0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", SuiteKeyExchange::EcdheRsa,
                BulkCipher::ChaCha20Poly1305, MacAlgorithm::Aead, HashAlgorithm::Sha256, 32, 12, 16,
                kTls12, kTls12},
    CipherSuite{0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                SuiteKeyExchange::EcdheEcdsa, BulkCipher::ChaCha20Poly1305, MacAlgorithm::Aead,
                HashAlgorithm::Sha256, 32, 12, 16, kTls12, kTls12},
};

namespace detail {
constexpr bool sortedById(std::span<const CipherSuite> suites) {
  for (std::size_t i = 1; i < suites.size(); ++i) {
    if (suites[i - 1].id >= suites[i].id) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::sortedById(kCipherSuites), "kCipherSuites must be sorted by id, no repeats");

// The row for `id`, or nullptr when the engine does not know the suite.
constexpr const CipherSuite* findCipherSuite(uint16_t id) {
  std::size_t low = 0;
  std::size_t high = kCipherSuites.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (kCipherSuites[mid].id == id) return &kCipherSuites[mid];
    if (kCipherSuites[mid].id < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return nullptr;
}

// Output length in bytes of the hash (32 or 48).
constexpr std::size_t hashLength(HashAlgorithm hash) {
  return hash == HashAlgorithm::Sha384 ? 48 : 32;
}

// Output length in bytes of a MAC-then-encrypt suite's HMAC (20, 32 or 48),
// which is also the length of its MAC key; 0 for an AEAD.
constexpr std::size_t macLength(MacAlgorithm mac) {
  switch (mac) {
    case MacAlgorithm::Aead:
      return 0;
    case MacAlgorithm::HmacSha1:
      return 20;
    case MacAlgorithm::HmacSha256:
      return 32;
    case MacAlgorithm::HmacSha384:
      return 48;
  }
  return 0;
}

// OpenSSL's name of the hash ("SHA256", "SHA384"), for EVP fetches.
const char* hashOpenSslName(HashAlgorithm hash);

// The largest hash output of any suite; sizes fixed buffers for secrets.
inline constexpr std::size_t kMaxHashLength = 48;

}  // namespace vexa::tls
