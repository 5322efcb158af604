// Handshake signatures made by the server's certificate key: the TLS 1.3
// CertificateVerify (RFC 8446 4.4.3), the TLS 1.2 ServerKeyExchange
// signature (RFC 5246 7.4.3 with the schemes of RFC 8446 4.2.3), and the
// TLS 1.0/1.1 ServerKeyExchange signature (RFC 4346 7.4.3, RFC 4492 5.4).
//
// The signature schemes form one constant table sorted by id. A row says
// which public key the scheme needs, which hash and padding it uses, and in
// which protocol versions the server may use it.
#pragma once

#include "common/error.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::tls {

// Signature scheme ids as on the wire (RFC 8446 4.2.3).
namespace sigscheme {
inline constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
inline constexpr uint16_t kEcdsaSha1 = 0x0203;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace sigscheme

enum class SignatureHash : uint8_t {
  None,  // Ed25519 signs the message itself
  Sha1,
  Sha256,
  Sha384,
  Sha512,
};

// The kind of public key a scheme needs.
enum class SignatureKey : uint8_t {
  Rsa,     // rsaEncryption key (PKCS#1 v1.5 and the rsa_pss_rsae schemes)
  RsaPss,  // id-RSASSA-PSS key (the rsa_pss_pss schemes)
  Ecdsa,   // id-ecPublicKey on P-256, P-384 or P-521
  Ed25519,
};

enum class SignaturePadding : uint8_t {
  None,   // ECDSA, Ed25519
  Pkcs1,  // RSASSA-PKCS1-v1_5
  Pss,    // RSASSA-PSS, MGF1 with the same hash, salt as long as the hash
};

// The curve TLS 1.3 binds an ECDSA scheme to; in TLS 1.2 the same schemes
// name only the hash.
enum class SignatureCurve : uint8_t {
  Any,
  P256,
  P384,
  P521,
};

struct SignatureScheme {
  uint16_t id;
  std::string_view name;  // IANA name
  SignatureHash hash;
  SignatureKey key;
  SignaturePadding padding;
  SignatureCurve curve;
  bool tls13;  // allowed in a TLS 1.3 CertificateVerify
  bool tls12;  // allowed in a TLS 1.2 ServerKeyExchange
};

inline constexpr SignatureScheme kSignatureSchemes[] = {
    // clang-format off
    {sigscheme::kRsaPkcs1Sha1, "rsa_pkcs1_sha1", SignatureHash::Sha1, SignatureKey::Rsa,
     SignaturePadding::Pkcs1, SignatureCurve::Any, false, true},
    {sigscheme::kEcdsaSha1, "ecdsa_sha1", SignatureHash::Sha1, SignatureKey::Ecdsa,
     SignaturePadding::None, SignatureCurve::Any, false, true},
    {sigscheme::kRsaPkcs1Sha256, "rsa_pkcs1_sha256", SignatureHash::Sha256, SignatureKey::Rsa,
     SignaturePadding::Pkcs1, SignatureCurve::Any, false, true},
    {sigscheme::kEcdsaSecp256r1Sha256, "ecdsa_secp256r1_sha256", SignatureHash::Sha256,
     SignatureKey::Ecdsa, SignaturePadding::None, SignatureCurve::P256, true, true},
    {sigscheme::kRsaPkcs1Sha384, "rsa_pkcs1_sha384", SignatureHash::Sha384, SignatureKey::Rsa,
     SignaturePadding::Pkcs1, SignatureCurve::Any, false, true},
    {sigscheme::kEcdsaSecp384r1Sha384, "ecdsa_secp384r1_sha384", SignatureHash::Sha384,
     SignatureKey::Ecdsa, SignaturePadding::None, SignatureCurve::P384, true, true},
    {sigscheme::kRsaPkcs1Sha512, "rsa_pkcs1_sha512", SignatureHash::Sha512, SignatureKey::Rsa,
     SignaturePadding::Pkcs1, SignatureCurve::Any, false, true},
    {sigscheme::kEcdsaSecp521r1Sha512, "ecdsa_secp521r1_sha512", SignatureHash::Sha512,
     SignatureKey::Ecdsa, SignaturePadding::None, SignatureCurve::P521, true, true},
    {sigscheme::kRsaPssRsaeSha256, "rsa_pss_rsae_sha256", SignatureHash::Sha256,
     SignatureKey::Rsa, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    {sigscheme::kRsaPssRsaeSha384, "rsa_pss_rsae_sha384", SignatureHash::Sha384,
     SignatureKey::Rsa, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    {sigscheme::kRsaPssRsaeSha512, "rsa_pss_rsae_sha512", SignatureHash::Sha512,
     SignatureKey::Rsa, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    {sigscheme::kEd25519, "ed25519", SignatureHash::None, SignatureKey::Ed25519,
     SignaturePadding::None, SignatureCurve::Any, true, true},
    {sigscheme::kRsaPssPssSha256, "rsa_pss_pss_sha256", SignatureHash::Sha256,
     SignatureKey::RsaPss, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    {sigscheme::kRsaPssPssSha384, "rsa_pss_pss_sha384", SignatureHash::Sha384,
     SignatureKey::RsaPss, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    {sigscheme::kRsaPssPssSha512, "rsa_pss_pss_sha512", SignatureHash::Sha512,
     SignatureKey::RsaPss, SignaturePadding::Pss, SignatureCurve::Any, true, true},
    // clang-format on
};

namespace detail {
constexpr bool signatureSchemesSorted() {
  for (std::size_t i = 1; i < std::size(kSignatureSchemes); ++i) {
    if (kSignatureSchemes[i - 1].id >= kSignatureSchemes[i].id) return false;
  }
  return true;
}
constexpr bool signatureSchemesConsistent() {
  for (const auto& s : kSignatureSchemes) {
    // A curve is bound only to ECDSA schemes, PSS only to RSA keys, and
    // Ed25519 alone signs without a hash.
    if (s.curve != SignatureCurve::Any && s.key != SignatureKey::Ecdsa) return false;
    if (s.padding == SignaturePadding::Pss && s.key != SignatureKey::Rsa &&
        s.key != SignatureKey::RsaPss) {
      return false;
    }
    if ((s.hash == SignatureHash::None) != (s.key == SignatureKey::Ed25519)) return false;
    // RFC 8446 4.4.3: no PKCS#1 v1.5 and no SHA-1 in a CertificateVerify.
    if (s.tls13 && (s.padding == SignaturePadding::Pkcs1 || s.hash == SignatureHash::Sha1)) {
      return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::signatureSchemesSorted(), "kSignatureSchemes must be sorted by id");
static_assert(detail::signatureSchemesConsistent());

// The table row of a scheme id, or nullptr for one the engine does not know.
constexpr const SignatureScheme* findSignatureScheme(uint16_t id) {
  for (const auto& scheme : kSignatureSchemes) {
    if (scheme.id == id) return &scheme;
  }
  return nullptr;
}

// Verifies `signature` over `message` with the server's public key `key`
// under `scheme`, by the rules of `version` (kTls12 or kTls13 of
// cipher_suite.hpp). Checks first that the scheme is known and allowed in
// that version and that the key is of the scheme's kind (in TLS 1.3, for
// ECDSA, on the scheme's curve; in TLS 1.2 on P-256, P-384 or P-521). The
// caller keeps ownership of `key`. Fails with the tls error of the alert:
//   illegal_parameter  an unknown scheme, one not allowed in `version`, a
//                      key of the wrong kind or curve;
//   decrypt_error      the signature does not verify (RFC 8446 4.4.3).
Result<void> verifySignature(uint16_t version, uint16_t scheme, EVP_PKEY* key,
                             std::span<const uint8_t> message, std::span<const uint8_t> signature);

// Verifies the server's TLS 1.3 CertificateVerify: `signature` by the leaf
// certificate's key under `scheme` over 64 spaces, "TLS 1.3, server
// CertificateVerify", a zero byte and `transcriptHash` (the hash of the
// handshake up to and including the Certificate message). A scheme missing
// from `offeredSchemes` (the ClientHello's signature_algorithms) fails with
// illegal_parameter; otherwise fails as verifySignature does.
Result<void> verifyTls13CertificateVerify(uint16_t scheme, std::span<const uint16_t> offeredSchemes,
                                          X509* leaf, std::span<const uint8_t> transcriptHash,
                                          std::span<const uint8_t> signature);

// Verifies the signature of a TLS 1.2 ServerKeyExchange: `signedParams` is
// client_random + server_random + the ServerECDHParams as sent. A scheme
// missing from `offeredSchemes` fails with illegal_parameter; otherwise fails
// as verifySignature does.
Result<void> verifyTls12ServerKeyExchange(uint16_t scheme, std::span<const uint16_t> offeredSchemes,
                                          X509* leaf, std::span<const uint8_t> signedParams,
                                          std::span<const uint8_t> signature);

// Verifies a TLS 1.0/1.1 ServerKeyExchange signature, which names no scheme:
// with an RSA key (`expectedKey` Rsa, an ECDHE_RSA suite) a PKCS#1 v1.5
// signature over the 36 bytes MD5(message) + SHA-1(message), without a
// DigestInfo; with an ECDSA key (`expectedKey` Ecdsa, an ECDHE_ECDSA suite)
// ECDSA with SHA-1. A key of another kind than `expectedKey`, or an
// `expectedKey` other than these two, fails with illegal_parameter; a
// signature that does not verify with decrypt_error.
Result<void> verifyLegacySignature(SignatureKey expectedKey, EVP_PKEY* key,
                                   std::span<const uint8_t> message,
                                   std::span<const uint8_t> signature);

}  // namespace vexa::tls
