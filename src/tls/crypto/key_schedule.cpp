/*
 * Runs the TLS 1.3 secret chain as a small state machine, then turns its output into Finished
 * values and record keys. A KeySchedule holds one secret and the stage it belongs to; advance()
 * replaces both, and derive() reads them without changing them. Handshake traffic secrets must
 * therefore be taken before enterMasterStage(), which discards the secret they come from. The free
 * functions at the end keep no state and work on traffic secrets the caller passes in.
 */
#include "tls/crypto/key_schedule.hpp"

#include "tls/protocol/tls_error.hpp"

#include <array>

namespace vexa::tls {
namespace {

Error stageError(std::string_view what) { return tlsError(TlsErrc::SentInternalError, what); }

// The "derived" step between stages: Derive-Secret(secret, "derived", "").
Result<Secret> derivedSalt(HashAlgorithm hash, const Secret& secret) {
  // deriveSecret takes a transcript hash, not messages, so the empty message list is passed as the
  // hash of no bytes.
  auto emptyHash = digest(hash, {});
  if (!emptyHash) return emptyHash.error();
  return deriveSecret(hash, secret, "derived", *emptyHash);
}

}  // namespace

Result<KeySchedule> KeySchedule::create(HashAlgorithm hash) {
  KeySchedule schedule(hash);
  // Without a PSK both the salt and the input key material are a string of
  // Hash.length zeros; an empty salt means the same to HKDF-Extract.
  const std::array<uint8_t, kMaxHashLength> zeros{};
  // Only the first Hash.length zeros are used, e.g. 32 of the array for SHA-256.
  auto early = hkdfExtract(hash, {}, std::span(zeros).first(hashLength(hash)));
  if (!early) return early.error();
  schedule.secret_ = std::move(*early);
  return schedule;
}

// Secret and stage are written only after both HKDF steps have succeeded, so a failed call leaves
// the schedule in its old, still usable stage.
Result<void> KeySchedule::advance(Stage from, std::span<const uint8_t> ikm) {
  if (stage_ != from) return stageError("key schedule: stage entered out of order");
  auto salt = derivedSalt(hash_, secret_);
  if (!salt) return salt.error();
  auto next = hkdfExtract(hash_, *salt, ikm);
  if (!next) return next.error();
  secret_ = std::move(*next);  // the assignment wipes the previous stage's secret
  // Relies on the declaration order of Stage: Early (0) becomes Handshake (1), Handshake becomes
  // Master (2). No caller passes Master, so the value stays within the enum.
  stage_ = static_cast<Stage>(static_cast<int>(from) + 1);
  return {};
}

Result<void> KeySchedule::enterHandshakeStage(std::span<const uint8_t> sharedSecret) {
  // The Early Secret here is built from constants alone, so without this input every later secret
  // would be computable by anyone.
  if (sharedSecret.empty()) return stageError("key schedule: empty shared secret");
  return advance(Stage::Early, sharedSecret);
}

Result<void> KeySchedule::enterMasterStage() {
  const std::array<uint8_t, kMaxHashLength> zeros{};
  return advance(Stage::Handshake, std::span(zeros).first(hashLength(hash_)));
}

Result<Secret> KeySchedule::derive(Stage needed, std::string_view label,
                                   std::span<const uint8_t> transcriptHash) const {
  if (stage_ != needed) return stageError("key schedule: secret derived in the wrong stage");
  // Catches a hash made with another algorithm, e.g. 48 bytes of SHA-384 in a SHA-256 schedule.
  if (transcriptHash.size() != hashLength(hash_)) {
    return stageError("key schedule: transcript hash of the wrong length");
  }
  return deriveSecret(hash_, secret_, label, transcriptHash);
}

Result<Secret> KeySchedule::clientHandshakeTrafficSecret(
    std::span<const uint8_t> helloHash) const {
  return derive(Stage::Handshake, "c hs traffic", helloHash);
}

Result<Secret> KeySchedule::serverHandshakeTrafficSecret(
    std::span<const uint8_t> helloHash) const {
  return derive(Stage::Handshake, "s hs traffic", helloHash);
}

Result<Secret> KeySchedule::clientApplicationTrafficSecret(
    std::span<const uint8_t> finishedHash) const {
  return derive(Stage::Master, "c ap traffic", finishedHash);
}

Result<Secret> KeySchedule::serverApplicationTrafficSecret(
    std::span<const uint8_t> finishedHash) const {
  return derive(Stage::Master, "s ap traffic", finishedHash);
}

Result<Secret> KeySchedule::exporterMasterSecret(std::span<const uint8_t> finishedHash) const {
  return derive(Stage::Master, "exp master", finishedHash);
}

Result<Secret> finishedKey(HashAlgorithm hash, std::span<const uint8_t> baseKey) {
  return hkdfExpandLabel(hash, baseKey, "finished", {}, hashLength(hash));
}

Result<Secret> finishedVerifyData(HashAlgorithm hash, std::span<const uint8_t> baseKey,
                                  std::span<const uint8_t> transcriptHash) {
  auto key = finishedKey(hash, baseKey);
  if (!key) return key.error();
  return hmac(hash, *key, transcriptHash);
}

Result<void> checkFinished(HashAlgorithm hash, std::span<const uint8_t> baseKey,
                           std::span<const uint8_t> transcriptHash,
                           std::span<const uint8_t> received) {
  auto expected = finishedVerifyData(hash, baseKey, transcriptHash);
  if (!expected) return expected.error();
  // A mismatch gets its own error code; a failure to compute the expected value was already
  // returned above as it came.
  if (!expected->equals(received)) {
    return tlsError(TlsErrc::SentDecryptError, "the server's Finished does not verify");
  }
  return {};
}

// Both values come from the same secret and differ only by label and length; if either expansion
// fails, no partial pair is returned.
Result<TrafficKeys> deriveTrafficKeys(const CipherSuite& suite,
                                      std::span<const uint8_t> trafficSecret) {
  auto key = hkdfExpandLabel(suite.hash, trafficSecret, "key", {}, suite.keyLength);
  if (!key) return key.error();
  auto iv = hkdfExpandLabel(suite.hash, trafficSecret, "iv", {}, suite.ivLength);
  if (!iv) return iv.error();
  return TrafficKeys{std::move(*key), std::move(*iv)};
}

// The result is again Hash.length bytes, so it can serve as `current` for the following update;
// the new key and IV still have to be derived from it with deriveTrafficKeys.
Result<Secret> nextApplicationTrafficSecret(HashAlgorithm hash,
                                            std::span<const uint8_t> current) {
  return hkdfExpandLabel(hash, current, "traffic upd", {}, hashLength(hash));
}

}  // namespace vexa::tls
