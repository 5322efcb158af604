// The TLS 1.3 key schedule without PSK (RFC 8446 section 7.1), the Finished
// computation (4.4.4), traffic keys (7.3) and the KeyUpdate step (7.2).
//
//   Early Secret     = HKDF-Extract(salt 0, IKM 0)                 stage Early
//   Handshake Secret = HKDF-Extract(Derive-Secret(Early, "derived", ""),
//                                   (EC)DHE shared secret)          stage Handshake
//     client/server handshake traffic secrets from Hash(ClientHello..ServerHello)
//   Master Secret    = HKDF-Extract(Derive-Secret(Handshake, "derived", ""), 0)
//                                                                   stage Master
//     client/server application traffic secrets from
//     Hash(ClientHello..server Finished)
//
// The caller passes transcript hashes (TranscriptHash::current()), not
// messages. Each stage's secret is wiped when the next stage is entered.
// Calling a function in the wrong stage is a fault of the caller and fails
// with TlsErrc::SentInternalError, as do failures of OpenSSL.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/hkdf.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <cstdint>
#include <span>

namespace vexa::tls {

// The key and IV of one direction (RFC 8446 section 7.3).
struct TrafficKeys {
  Secret key;
  Secret iv;
};

class KeySchedule {
 public:
  enum class Stage { Early, Handshake, Master };

  // The schedule for a suite's hash, in stage Early.
  static Result<KeySchedule> create(HashAlgorithm hash);

  HashAlgorithm hash() const { return hash_; }
  Stage stage() const { return stage_; }
  // The secret of the current stage (Early, Handshake or Master Secret).
  const Secret& currentSecret() const { return secret_; }

  // Early -> Handshake, with the key exchange's shared secret.
  Result<void> enterHandshakeStage(std::span<const uint8_t> sharedSecret);

  // In stage Handshake; `helloHash` = Hash(ClientHello..ServerHello).
  Result<Secret> clientHandshakeTrafficSecret(std::span<const uint8_t> helloHash) const;
  Result<Secret> serverHandshakeTrafficSecret(std::span<const uint8_t> helloHash) const;

  // Handshake -> Master.
  Result<void> enterMasterStage();

  // In stage Master; `finishedHash` = Hash(ClientHello..server Finished).
  Result<Secret> clientApplicationTrafficSecret(std::span<const uint8_t> finishedHash) const;
  Result<Secret> serverApplicationTrafficSecret(std::span<const uint8_t> finishedHash) const;
  Result<Secret> exporterMasterSecret(std::span<const uint8_t> finishedHash) const;

 private:
  explicit KeySchedule(HashAlgorithm hash) : hash_(hash) {}
  Result<Secret> derive(Stage needed, std::string_view label,
                        std::span<const uint8_t> transcriptHash) const;
  Result<void> advance(Stage from, std::span<const uint8_t> ikm);

  HashAlgorithm hash_;
  Stage stage_ = Stage::Early;
  Secret secret_;
};

// finished_key = HKDF-Expand-Label(baseKey, "finished", "", Hash.length),
// `baseKey` being the sender's handshake traffic secret.
Result<Secret> finishedKey(HashAlgorithm hash, std::span<const uint8_t> baseKey);

// verify_data = HMAC(finished_key, transcriptHash); `transcriptHash` covers
// the messages before the Finished (up to CertificateVerify for the server).
Result<Secret> finishedVerifyData(HashAlgorithm hash, std::span<const uint8_t> baseKey,
                                  std::span<const uint8_t> transcriptHash);

// Checks a received Finished body against the expected verify_data, in
// constant time. Fails with decrypt_error on a mismatch (RFC 8446 4.4.4).
Result<void> checkFinished(HashAlgorithm hash, std::span<const uint8_t> baseKey,
                           std::span<const uint8_t> transcriptHash,
                           std::span<const uint8_t> received);

// The write key and IV for `suite` from a traffic secret:
//   key = HKDF-Expand-Label(secret, "key", "", key_length)
//   iv  = HKDF-Expand-Label(secret, "iv", "", iv_length)
Result<TrafficKeys> deriveTrafficKeys(const CipherSuite& suite,
                                      std::span<const uint8_t> trafficSecret);

// application_traffic_secret_N+1 =
//   HKDF-Expand-Label(application_traffic_secret_N, "traffic upd", "", Hash.length)
Result<Secret> nextApplicationTrafficSecret(HashAlgorithm hash,
                                            std::span<const uint8_t> current);

}  // namespace vexa::tls
