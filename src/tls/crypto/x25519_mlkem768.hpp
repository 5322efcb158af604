// The client side of the hybrid TLS 1.3 group X25519MLKEM768 (0x11EC).
//
// On the wire the ML-KEM part comes first in every field:
//   client key share = ML-KEM-768 encapsulation key (1184) || X25519 public key (32)
//   server key share = ML-KEM-768 ciphertext (1088)        || X25519 public key (32)
//   shared secret    = ML-KEM-768 shared secret (32)       || X25519 shared secret (32)
// The 64-byte shared secret is the (EC)DHE input of the TLS 1.3 key schedule.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/mlkem768.hpp"

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::tls {

class X25519MlKem768 {
 public:
  static constexpr uint16_t kGroupId = 0x11EC;
  static constexpr std::size_t kX25519KeySize = 32;
  static constexpr std::size_t kClientShareSize =
      mlkem768::kEncapsulationKeySize + kX25519KeySize;  // 1216
  static constexpr std::size_t kServerShareSize =
      mlkem768::kCiphertextSize + kX25519KeySize;  // 1120
  static constexpr std::size_t kSharedSecretSize =
      mlkem768::kSharedSecretSize + kX25519KeySize;  // 64

  // Fresh key pairs for one handshake, from the system random source. Fails
  // when the random source or OpenSSL's X25519 key generation fails.
  static Result<X25519MlKem768> generate();

  // Fixed key pairs, for tests: the ML-KEM pair from its 64-byte seed d || z,
  // the X25519 pair from its 32-byte private key. Fails only when OpenSSL
  // cannot take the X25519 key.
  static Result<X25519MlKem768> fromSeeds(std::span<const uint8_t, mlkem768::kSeedSize> mlkemSeed,
                                          std::span<const uint8_t, kX25519KeySize> x25519Private);

  // The key share to send in the ClientHello (1216 bytes).
  std::span<const uint8_t, kClientShareSize> clientShare() const { return clientShare_; }

  // Takes the server's key share and returns the 64-byte shared secret; the
  // caller owns it and should wipe it once the handshake secret is derived.
  // Fails when the share is not exactly 1120 bytes, when X25519 fails, or
  // when the X25519 result is all zeros (the server sent a small-order point).
  // A bad ML-KEM ciphertext does not fail here: it yields the implicit-
  // rejection secret, and the handshake then fails at the server's Finished.
  Result<std::vector<uint8_t>> finish(std::span<const uint8_t> serverShare) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

  // Assembles the object from a finished ML-KEM pair and an X25519 key.
  static Result<X25519MlKem768> assemble(const mlkem768::KeyPair& mlkem, PkeyPtr x25519);
  X25519MlKem768() = default;

  std::unique_ptr<mlkem768::DecapsulationKey> mlkemKey_;  // wipes itself when freed
  PkeyPtr x25519Key_;
  std::array<uint8_t, kClientShareSize> clientShare_{};
};

}  // namespace vexa::tls
