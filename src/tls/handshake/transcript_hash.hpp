// The running hash of the handshake messages (RFC 8446 section 4.4.1).
//
// Messages are added whole (4-byte header and body), in the order they are
// sent and received. The hash function is known only once the server has
// chosen a cipher suite, so until selectHash() the messages are kept as raw
// bytes; the choice hashes them and from then on every message goes straight
// into the hash. current() reads the hash of everything added so far without
// ending it.
//
// After a HelloRetryRequest, ClientHello1 is replaced by the synthetic
// message_hash message: call restartAfterHelloRetry() with the suite's hash
// after adding ClientHello1 and before adding the HelloRetryRequest.
//
// Misuse (reading before the choice, choosing twice with different hashes,
// a second restart) fails with TlsErrc::SentInternalError.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/hkdf.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vexa::tls {

class TranscriptHash {
 public:
  TranscriptHash();
  ~TranscriptHash();
  TranscriptHash(TranscriptHash&&) noexcept;
  TranscriptHash& operator=(TranscriptHash&&) noexcept;

  // Adds one handshake message. Fails only when the hash update fails.
  Result<void> add(std::span<const uint8_t> message);

  // Chooses the hash and hashes the messages kept so far. Choosing again the
  // hash already chosen does nothing (the ServerHello after a
  // HelloRetryRequest names the same suite); another hash fails.
  Result<void> selectHash(HashAlgorithm hash);

  // Chooses the hash and replaces the messages kept so far, which must be
  // ClientHello1 alone, by message_hash (type 254, a 3-byte length, and
  // Hash(ClientHello1)). Fails when the hash was already chosen.
  Result<void> restartAfterHelloRetry(HashAlgorithm hash);

  std::optional<HashAlgorithm> hash() const { return hash_; }

  // The hash of every message added so far; the transcript goes on.
  Result<Secret> current() const;

  // The bytes kept before the hash was chosen (empty afterwards).
  std::span<const uint8_t> pendingBytes() const { return pending_; }

 private:
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

  Result<void> start(HashAlgorithm hash);

  std::optional<HashAlgorithm> hash_;
  std::vector<uint8_t> pending_;
  MdCtxPtr running_;
  // current() finishes a copy of the running hash in this context, so that
  // reading the hash allocates nothing after the first time.
  MdCtxPtr scratch_;
};

}  // namespace vexa::tls
