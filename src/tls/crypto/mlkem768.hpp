// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 at
// security category 3 (k = 3, eta1 = eta2 = 2, du = 10, dv = 4).
//
// The client uses it inside the hybrid TLS group X25519MLKEM768: it generates
// a key pair per handshake, sends the encapsulation key and decapsulates the
// server's ciphertext. Encapsulation is here too, for tests, benchmarks and
// test peers.
//
// Everything that touches secret data runs in constant time: no branch and no
// memory index depends on a secret (the rejection sampling of the public
// matrix depends only on the public seed rho). Secret keys and shared secrets
// live in SecretBytes, which wipes its bytes when destroyed; intermediate
// secrets are wiped before the functions return.
#pragma once

#include "common/error.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::tls {

// N bytes of secret material, wiped (OPENSSL_cleanse) when destroyed. Copies
// are independent and wiped in turn. There is deliberately no operator==:
// compare secrets with CRYPTO_memcmp where the comparison matters.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), N); }

  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_{};
};

namespace mlkem768 {

inline constexpr std::size_t kSeedSize = 64;  // d || z, 32 bytes each
inline constexpr std::size_t kMessageSize = 32;
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using DecapsulationKey = SecretBytes<kDecapsulationKeySize>;
using SharedSecret = SecretBytes<kSharedSecretSize>;

struct KeyPair {
  EncapsulationKey encapsulationKey;
  DecapsulationKey decapsulationKey;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret sharedSecret;
};

// Derives a key pair from the 64-byte seed d || z (ML-KEM.KeyGen_internal).
// The same seed always gives the same pair; only tests and callers that hold
// a stored seed should use this form.
KeyPair generateKeyPair(std::span<const uint8_t, kSeedSize> seed);

// Generates a key pair from a fresh seed drawn with RAND_bytes. Fails only
// when the random source does.
Result<KeyPair> generateKeyPair();

// Checks an encapsulation key received from elsewhere (the modulus check of
// FIPS 203 section 7.2): each of its 768 12-bit coefficients must be below
// q = 3329. The length is fixed by the type.
Result<void> checkEncapsulationKey(std::span<const uint8_t, kEncapsulationKeySize> ek);

// Encapsulates to `ek` with the 32-byte message `m` (ML-KEM.Encaps_internal)
// after the modulus check; fails with that check's error. Deterministic: for
// tests and test peers.
Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                  std::span<const uint8_t, kMessageSize> m);

// Encapsulates to `ek` with a message drawn with RAND_bytes. Fails on a
// malformed key or when the random source fails.
Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek);

// Takes a decapsulation key from bytes stored or received elsewhere: checks
// the length and that the hash of the embedded encapsulation key matches the
// one stored beside it (the hash check of FIPS 203 section 7.3). Keys made by
// generateKeyPair need no such check.
Result<DecapsulationKey> decapsulationKeyFromBytes(std::span<const uint8_t> bytes);

// Decapsulates `ct` with `dk` (ML-KEM.Decaps_internal). Never fails: a
// ciphertext that does not re-encrypt to itself yields the implicit-rejection
// secret J(z || ct), chosen in constant time, so a forged ciphertext only
// leads to a handshake whose keys do not match the peer's.
SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> ct);

// The modular arithmetic underneath, exposed so that tests can check it over
// its whole input range. Not for other callers.
namespace detail {
inline constexpr uint16_t kQ = 3329;
// a * b * 2^-16 mod q, for a, b < q; the result is below q.
uint16_t montgomeryMultiply(uint16_t a, uint16_t b);
// round(2^d / q * x) mod 2^d for x < q and 1 <= d <= 11.
uint16_t compress(uint16_t x, unsigned d);
// round(q / 2^d * y) for y < 2^d and 1 <= d <= 11.
uint16_t decompress(uint16_t y, unsigned d);
}  // namespace detail

}  // namespace mlkem768
}  // namespace vexa::tls
