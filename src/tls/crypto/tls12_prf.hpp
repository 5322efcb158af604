// The pseudorandom function of TLS 1.0, 1.1 and 1.2 and the secrets the
// handshake derives with it: the master secret (RFC 5246 section 8.1), the
// extended master secret (RFC 7627 section 4), the key block (RFC 5246
// section 6.3) and the Finished verify_data (RFC 5246 section 7.4.9).
//
//   TLS 1.2:      PRF(secret, label, seed) = P_<hash>(secret, label + seed),
//                 <hash> the suite's PRF hash (SHA-256 or SHA-384);
//   TLS 1.0/1.1:  PRF = P_MD5(S1, label + seed) XOR P_SHA-1(S2, label + seed),
//                 S1 and S2 the first and second halves of the secret (they
//                 share the middle byte when its length is odd), RFC 2246
//                 section 5.
//   P_hash(secret, seed) = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) +
//                 seed) + ..., A(0) = seed, A(i) = HMAC(secret, A(i-1)).
//
// The handshake hash that Finished and the extended master secret take is the
// PRF hash of the messages in TLS 1.2, and MD5(messages) + SHA-1(messages)
// (36 bytes) in TLS 1.0 and 1.1.
//
// Failures are OpenSSL failures: SentInternalError.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/key_exchange.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::tls {

// Which PRF a connection uses.
enum class Tls12PrfKind : uint8_t {
  Md5Sha1,  // TLS 1.0 and 1.1, whatever the suite
  Sha256,
  Sha384,
};

// The PRF of `suite` at `version` (kTls10 ... kTls12).
Tls12PrfKind tls12PrfKind(uint16_t version, const CipherSuite& suite);

// The length of the handshake hash under `kind`: 36, 32 or 48 bytes.
std::size_t tls12HandshakeHashLength(Tls12PrfKind kind);

// Fills `out` with PRF(secret, label, seed), where the seed is the
// concatenation of `seedParts`. Any output length.
Result<void> tls12Prf(Tls12PrfKind kind, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const std::span<const uint8_t>> seedParts, std::span<uint8_t> out);

// The hash of the handshake messages `messages` (whole, as sent and
// received, one after another) under `kind`.
Result<std::vector<uint8_t>> tls12HandshakeHash(Tls12PrfKind kind,
                                                std::span<const uint8_t> messages);

inline constexpr std::size_t kTls12MasterSecretLength = 48;
inline constexpr std::size_t kTls12VerifyDataLength = 12;

// master_secret = PRF(pre_master_secret, "master secret", client_random +
// server_random)[0..47].
Result<SecretBuffer> tls12MasterSecret(Tls12PrfKind kind, std::span<const uint8_t> preMasterSecret,
                                       std::span<const uint8_t> clientRandom,
                                       std::span<const uint8_t> serverRandom);

// master_secret = PRF(pre_master_secret, "extended master secret",
// session_hash)[0..47], `sessionHash` being the handshake hash of the
// messages up to and including the ClientKeyExchange.
Result<SecretBuffer> tls12ExtendedMasterSecret(Tls12PrfKind kind,
                                               std::span<const uint8_t> preMasterSecret,
                                               std::span<const uint8_t> sessionHash);

// key_block = PRF(master_secret, "key expansion", server_random +
// client_random), `length` bytes.
Result<SecretBuffer> tls12KeyBlock(Tls12PrfKind kind, std::span<const uint8_t> masterSecret,
                                   std::span<const uint8_t> serverRandom,
                                   std::span<const uint8_t> clientRandom, std::size_t length);

// Which side's Finished.
enum class FinishedSender : uint8_t { Client, Server };

// verify_data = PRF(master_secret, "client finished" or "server finished",
// handshake_hash)[0..11].
Result<std::array<uint8_t, kTls12VerifyDataLength>> tls12FinishedVerifyData(
    Tls12PrfKind kind, std::span<const uint8_t> masterSecret, FinishedSender sender,
    std::span<const uint8_t> handshakeHash);

}  // namespace vexa::tls
