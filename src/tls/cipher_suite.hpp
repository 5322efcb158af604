// The cipher suites the engine knows, as one constant table sorted by id.
//
// A row describes everything the engine derives from a suite id: how the key
// is exchanged and authenticated, the record cipher and MAC, the hash of the
// key schedule (TLS 1.3) or of the PRF (TLS 1.2), the key and IV sizes, and
// the protocol versions the suite may be used with. TLS 1.3 suites leave key
// exchange and authentication to extensions (SuiteKeyExchange::Tls13) and always
// use an AEAD (MacAlgorithm::Aead). TLS 1.2 suites go into the same table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tls/protocol_version.hpp"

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

// The hash of the TLS 1.3 key schedule and transcript, or of the TLS 1.2 PRF.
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
  uint8_t ivLength;      // bytes of IV derived from the key schedule (TLS 1.3: the
                         // per-record nonce's base; TLS 1.2 GCM: the 4-byte salt)
  uint8_t tagLength;     // bytes of AEAD tag, 0 for MAC-then-encrypt suites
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
    CipherSuite{0x1301, "TLS_AES_128_GCM_SHA256", SuiteKeyExchange::Tls13, BulkCipher::Aes128Gcm,
                MacAlgorithm::Aead, HashAlgorithm::Sha256, 16, 12, 16, kTls13, kTls13},
    CipherSuite{0x1302, "TLS_AES_256_GCM_SHA384", SuiteKeyExchange::Tls13, BulkCipher::Aes256Gcm,
                MacAlgorithm::Aead, HashAlgorithm::Sha384, 32, 12, 16, kTls13, kTls13},
    CipherSuite{0x1303, "TLS_CHACHA20_POLY1305_SHA256", SuiteKeyExchange::Tls13,
                BulkCipher::ChaCha20Poly1305, MacAlgorithm::Aead, HashAlgorithm::Sha256, 32, 12,
                16, kTls13, kTls13},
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

// OpenSSL's name of the hash ("SHA256", "SHA384"), for EVP fetches.
const char* hashOpenSslName(HashAlgorithm hash);

// The largest hash output of any suite; sizes fixed buffers for secrets.
inline constexpr std::size_t kMaxHashLength = 48;

}  // namespace vexa::tls
