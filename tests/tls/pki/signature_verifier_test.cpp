/*
 * Checks a TLS signature verifier against signatures made directly with OpenSSL, plus one recorded
 * RFC 8448 handshake. A cached set of keys and a hand-written scheme table feed a signing helper;
 * its output goes to the verifier, and the result is reduced to the alert it would send. The tests
 * keep two refusals apart: illegal_parameter when scheme, version, offer or key kind is wrong, and
 * decrypt_error when those fit but the signature does not. Coverage runs from the plain verifier
 * to the TLS 1.3 CertificateVerify, TLS 1.2 ServerKeyExchange and pre-1.2 forms built on the same
 * ideas.
 */
#include "tls/pki/signature_verifier.hpp"

#include "tls/hex.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/rfc8448_trace.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::KeyType;
using test::PkeyPtr;

// Drives both the key cache and the version, scheme and key matrix. A kind left out here is never
// generated, so key() would throw from at() when asked for it.
constexpr KeyType kAllKeys[] = {KeyType::P256,    KeyType::P384,       KeyType::P521,
                                KeyType::Rsa2048, KeyType::RsaPss2048, KeyType::Ed25519};

const char* keyName(KeyType type) {
  switch (type) {
    case KeyType::P256:
      return "P-256";
    case KeyType::P384:
      return "P-384";
    case KeyType::P521:
      return "P-521";
    case KeyType::Rsa2048:
      return "RSA";
    case KeyType::RsaPss2048:
      return "RSA-PSS";
    case KeyType::Ed25519:
      return "Ed25519";
  }
  // Reached only for a value outside the enumerators, since every listed case returns.
  return "?";
}

// One key of each kind, made once (RSA key generation is slow).
EVP_PKEY* key(KeyType type) {
  // The static map is filled on the first call and owns the keys until the program ends. Callers
  // get a borrowed pointer, must not free it, and share the same key across tests.
  static std::map<KeyType, PkeyPtr> keys = [] {
    std::map<KeyType, PkeyPtr> k;
    for (KeyType t : kAllKeys) k[t] = test::makeKey(t);
    return k;
  }();
  return keys.at(type).get();
}

// Only Pss changes the signing context in sign(). None and Pkcs1 both leave OpenSSL's default,
// which for a plain RSA key is PKCS#1 v1.5, so None with an RSA key still gives a valid signature.
enum class Padding { None, Pkcs1, Pss };

// What each scheme means, written out here apart from the engine's table:
// its hash and padding, and the keys that may sign with it in TLS 1.3 and in
// TLS 1.2.
struct Meaning {
  uint16_t id;
  std::string name;
  // Null for Ed25519, which does its own hashing and takes no separate digest.
  const EVP_MD* md;
  Padding padding;
  // Empty means the scheme may not sign in TLS 1.3 at all; the table test compares this with the
  // row's tls13 flag.
  std::vector<KeyType> tls13Keys;
  std::vector<KeyType> tls12Keys;
};

std::vector<Meaning> meanings() {
  // TLS 1.2 lets an ECDSA scheme go with any of these curves, while TLS 1.3 ties it to one. So
  // 0x0403 accepts a P-384 key in TLS 1.2 but only P-256 in TLS 1.3.
  const std::vector<KeyType> curves = {KeyType::P256, KeyType::P384, KeyType::P521};
  const std::vector<KeyType> rsa = {KeyType::Rsa2048};
  // The rsae and pss schemes share hash and padding and differ only in the key type, so an
  // ordinary RSA key and an RSA-PSS key are never interchangeable.
  const std::vector<KeyType> rsaPss = {KeyType::RsaPss2048};
  return {
      {0x0201, "rsa_pkcs1_sha1", EVP_sha1(), Padding::Pkcs1, {}, rsa},
      {0x0203, "ecdsa_sha1", EVP_sha1(), Padding::None, {}, curves},
      {0x0401, "rsa_pkcs1_sha256", EVP_sha256(), Padding::Pkcs1, {}, rsa},
      {0x0403, "ecdsa_secp256r1_sha256", EVP_sha256(), Padding::None, {KeyType::P256}, curves},
      {0x0501, "rsa_pkcs1_sha384", EVP_sha384(), Padding::Pkcs1, {}, rsa},
      {0x0503, "ecdsa_secp384r1_sha384", EVP_sha384(), Padding::None, {KeyType::P384}, curves},
      {0x0601, "rsa_pkcs1_sha512", EVP_sha512(), Padding::Pkcs1, {}, rsa},
      {0x0603, "ecdsa_secp521r1_sha512", EVP_sha512(), Padding::None, {KeyType::P521}, curves},
      {0x0804, "rsa_pss_rsae_sha256", EVP_sha256(), Padding::Pss, rsa, rsa},
      {0x0805, "rsa_pss_rsae_sha384", EVP_sha384(), Padding::Pss, rsa, rsa},
      {0x0806, "rsa_pss_rsae_sha512", EVP_sha512(), Padding::Pss, rsa, rsa},
      {0x0807, "ed25519", nullptr, Padding::None, {KeyType::Ed25519}, {KeyType::Ed25519}},
      {0x0809, "rsa_pss_pss_sha256", EVP_sha256(), Padding::Pss, rsaPss, rsaPss},
      {0x080a, "rsa_pss_pss_sha384", EVP_sha384(), Padding::Pss, rsaPss, rsaPss},
      {0x080b, "rsa_pss_pss_sha512", EVP_sha512(), Padding::Pss, rsaPss, rsaPss},
  };
}

// Signs `message` with `signer` by OpenSSL directly. For PSS, `saltLength`
// and `mgf1` default to the scheme's rules (salt as long as the hash, MGF1
// with the same hash).
std::vector<uint8_t> sign(EVP_PKEY* signer, const EVP_MD* md, Padding padding,
                          std::span<const uint8_t> message, int saltLength = RSA_PSS_SALTLEN_DIGEST,
                          const EVP_MD* mgf1 = nullptr) {
  // Owns the digest context and, through it, pctx, which must not be freed separately.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Must come before the padding calls, because this is what sets pctx.
  test::check(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, signer) == 1, "sign init");
  if (padding == Padding::Pss) {
    // The order matters: OpenSSL accepts the MGF1 hash and salt length only once PSS padding is
    // selected, and && runs the calls left to right.
    test::check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1 != nullptr ? mgf1 : md) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) == 1,
                "pss");
  }
  std::size_t length = 0;
  // With a null output this only reports the largest possible size. The one-shot call is used for
  // all keys because Ed25519 has no update and final steps.
  test::check(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) == 1,
              "sign size");
  std::vector<uint8_t> out(length);
  test::check(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) == 1,
              "sign");
  // An ECDSA signature is DER encoded and can be shorter than the reported maximum: for P-256 the
  // limit is 72 bytes and 70 or 71 are common. Without the trim, stray zero bytes would follow the
  // signature.
  out.resize(length);
  return out;
}

// Success maps to an empty optional, which never equals an alert, so an accepted signature fails a
// comparison with the expected alert without touching error().
std::optional<AlertDescription> alertOf(const Result<void>& result) {
  if (result.ok()) return std::nullopt;
  return alertToSend(result.error().code());
}

bool contains(const std::vector<KeyType>& keys, KeyType k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

TEST(SignatureSchemes, TableNamesEachSchemeAsIanaDoes) {
  for (const Meaning& m : meanings()) {
    const SignatureScheme* row = findSignatureScheme(m.id);
    // Stops the test before a missing row is dereferenced below.
    ASSERT_NE(row, nullptr) << m.name;
    EXPECT_EQ(row->name, m.name);
    EXPECT_EQ(row->tls13, !m.tls13Keys.empty()) << m.name;
  }
  // Since every expected id was found above, equal sizes also rule out extra rows in the engine's
  // table.
  EXPECT_EQ(std::size(kSignatureSchemes), meanings().size());
  EXPECT_EQ(findSignatureScheme(0x0808), nullptr);  // ed448: not supported
}

// Every version x scheme x key: a signature by a key the scheme allows in
// that version verifies and a changed one fails with decrypt_error; any
// other key, or a scheme the version does not allow, fails with
// illegal_parameter before any verification.
TEST(SignatureVerifier, EachSchemeVerifiesOnlyWithItsKeyKindAndCurve) {
  const std::string text = "the server's signed handshake data";
  const std::vector<uint8_t> message(text.begin(), text.end());
  for (const uint16_t version : {kTls12, kTls13}) {
    for (const Meaning& m : meanings()) {
      for (const KeyType k : kAllKeys) {
        SCOPED_TRACE(
            fmt::format("{} {} {}", version == kTls13 ? "TLS 1.3" : "TLS 1.2", m.name, keyName(k)));
        // Two versions, 15 schemes and 6 keys give 180 combinations, and this picks the list for
        // the version in hand.
        const bool allowed = contains(version == kTls13 ? m.tls13Keys : m.tls12Keys, k);
        if (!allowed) {
          // A signature this key can make, so only the key check can refuse.
          const auto anySignature =
              sign(key(k), k == KeyType::Ed25519 ? nullptr : EVP_sha256(),
                   k == KeyType::RsaPss2048 ? Padding::Pss : Padding::None, message);
          // The alert shows which check refused. For 0x0401 with the RSA key in TLS 1.3 the
          // signature is mathematically valid, so only the version rule can turn it down.
          EXPECT_EQ(alertOf(verifySignature(version, m.id, key(k), message, anySignature)),
                    AlertDescription::IllegalParameter);
          continue;
        }
        auto signature = sign(key(k), m.md, m.padding, message);
        const auto good = verifySignature(version, m.id, key(k), message, signature);
        EXPECT_TRUE(good.ok()) << good.error().message();

        auto otherMessage = message;
        // One flipped bit in the message leaves the signature well formed, so this failure comes
        // from the mismatch alone.
        otherMessage.back() ^= 1;
        EXPECT_EQ(alertOf(verifySignature(version, m.id, key(k), otherMessage, signature)),
                  AlertDescription::DecryptError);
        // For ECDSA the middle byte may fall in a DER number or in the framing around it, so
        // decrypt_error is expected for a malformed encoding as well as for a wrong value.
        signature[signature.size() / 2] ^= 0x10;
        const auto changed = verifySignature(version, m.id, key(k), message, signature);
        EXPECT_EQ(alertOf(changed), AlertDescription::DecryptError);
        // The expectation above does not stop the test, so this keeps error() from being read on a
        // success.
        if (!changed.ok()) {
          EXPECT_EQ(changed.error().message(),
                    fmt::format("tls: invalid {} signature from the server", m.name));
        }
      }
    }
  }
}

TEST(SignatureVerifier, RefusesUnknownSchemesAndLegacySchemesInTls13) {
  const std::vector<uint8_t> message = {1, 2, 3};
  // One signature serves both versions below: refused under TLS 1.3 and accepted under TLS 1.2, so
  // the version is the only difference.
  const auto rsaPkcs1 = sign(key(KeyType::Rsa2048), EVP_sha256(), Padding::Pkcs1, message);
  const auto tls13 = verifySignature(kTls13, 0x0401, key(KeyType::Rsa2048), message, rsaPkcs1);
  ASSERT_FALSE(tls13.ok());
  EXPECT_EQ(tls13.error().message(),
            "tls: server used signature scheme rsa_pkcs1_sha256, which is not allowed in TLS 1.3");
  EXPECT_TRUE(verifySignature(kTls12, 0x0401, key(KeyType::Rsa2048), message, rsaPkcs1).ok());

  // The empty signature is never the reason for refusal here, as the message names the unknown
  // scheme.
  const auto unknown = verifySignature(kTls12, 0x0808, key(KeyType::Ed25519), message, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "tls: server used unknown signature scheme 0x0808");
  EXPECT_EQ(alertOf(unknown), AlertDescription::IllegalParameter);
  // 0x0403 is allowed in TLS 1.3, so what is tested is that a null key gives an ordinary error
  // with illegal_parameter.
  EXPECT_EQ(alertOf(verifySignature(kTls13, 0x0403, nullptr, message, {})),
            AlertDescription::IllegalParameter);
}

// RSA-PSS as TLS has it: the salt exactly as long as the hash, MGF1 with the
// scheme's hash. Signatures valid under other PSS parameters are refused.
TEST(SignatureVerifier, PssNeedsHashLengthSaltAndMatchingMgf1) {
  const std::vector<uint8_t> message = {9, 8, 7, 6};
  EVP_PKEY* rsa = key(KeyType::Rsa2048);
  struct Case {
    std::string name;
    std::vector<uint8_t> signature;
  };
  // The right key signs every case, so the key check passes and the refusal must be decrypt_error.
  // With SHA-256 the salt must be 32 bytes; the first two cases use 0 and the maximum, which for a
  // 2048-bit key is 256 - 32 - 2 = 222.
  const std::vector<Case> cases = {
      {"no salt", sign(rsa, EVP_sha256(), Padding::Pss, message, 0)},
      {"longest salt", sign(rsa, EVP_sha256(), Padding::Pss, message, RSA_PSS_SALTLEN_MAX)},
      {"MGF1 with SHA-1",
       sign(rsa, EVP_sha256(), Padding::Pss, message, RSA_PSS_SALTLEN_DIGEST, EVP_sha1())},
      {"PKCS#1 v1.5 instead of PSS", sign(rsa, EVP_sha256(), Padding::Pkcs1, message)},
      {"SHA-384 instead of SHA-256", sign(rsa, EVP_sha384(), Padding::Pss, message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        alertOf(verifySignature(kTls13, sigscheme::kRsaPssRsaeSha256, rsa, message, c.signature)),
        AlertDescription::DecryptError);
  }
}

// Builds the bytes a TLS 1.3 CertificateVerify signs: 64 spaces, the context text, a zero byte,
// then the hash. With the 33-byte server context and a 32-byte hash that is 64 + 33 + 1 + 32 = 130
// bytes.
std::vector<uint8_t> tls13SignedContent(std::string_view context,
                                        std::span<const uint8_t> transcriptHash) {
  std::string content(64, ' ');
  content += context;
  // Appended as a single char; as a string literal it would end at once and add nothing.
  content += '\0';
  content.append(transcriptHash.begin(), transcriptHash.end());
  return std::vector<uint8_t>(content.begin(), content.end());
}

// The CertificateVerify of RFC 8448 section 3: rsa_pss_rsae_sha256 by the
// certificate's key over the transcript hash of ClientHello through
// Certificate.
TEST(Tls13CertificateVerify, VerifiesTheRfc8448Signature) {
  std::vector<uint8_t> transcript;
  // Messages are hashed in handshake order with their 4-byte headers. CertificateVerify is left
  // out because its signature covers only what came before it.
  for (auto hex : {test::rfc8448::kClientHello, test::rfc8448::kServerHello,
                   test::rfc8448::kEncryptedExtensions, test::rfc8448::kCertificate}) {
    const auto message = fromHex(hex);
    transcript.insert(transcript.end(), message.begin(), message.end());
  }
  std::array<uint8_t, 32> hash;
  test::check(EVP_Digest(transcript.data(), transcript.size(), hash.data(), nullptr, EVP_sha256(),
                         nullptr) == 1,
              "sha256");
  const auto certificate = fromHex(test::rfc8448::kCertificate);
  // Skips the handshake header, one type byte and three length bytes, as the parser is given the
  // body alone.
  auto chain = parseTls13Certificate(std::span(certificate).subspan(4), {});
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  // CertificateVerify: header (4), scheme (2), signature length (2), signature.
  const auto verify = fromHex(test::rfc8448::kCertificateVerify);
  // Both wire fields are big-endian: bytes 0x08 and 0x04 give 0x08 << 8 | 0x04 = 0x0804.
  ASSERT_EQ(verify[4] << 8 | verify[5], sigscheme::kRsaPssRsaeSha256);
  const auto signature = std::span(verify).subspan(8);
  ASSERT_EQ(signature.size(), static_cast<std::size_t>(verify[6] << 8 | verify[7]));

  const uint16_t offered[] = {0x0403, 0x0804, 0x0401};
  const auto result = verifyTls13CertificateVerify(sigscheme::kRsaPssRsaeSha256, offered,
                                                   chain->leaf(), hash, signature);
  EXPECT_TRUE(result.ok()) << result.error().message();

  // The same signature under another transcript or another scheme fails.
  auto otherHash = hash;
  otherHash[0] ^= 1;
  EXPECT_EQ(alertOf(verifyTls13CertificateVerify(sigscheme::kRsaPssRsaeSha256, offered,
                                                 chain->leaf(), otherHash, signature)),
            AlertDescription::DecryptError);
  // The SHA-384 scheme is offered here and suits the same RSA key, so the refusal has to come from
  // the signature itself and not from the offer check.
  const uint16_t offeredSha384[] = {0x0805};
  EXPECT_EQ(alertOf(verifyTls13CertificateVerify(sigscheme::kRsaPssRsaeSha384, offeredSha384,
                                                 chain->leaf(), hash, signature)),
            AlertDescription::DecryptError);
}

TEST(Tls13CertificateVerify, SignsTheServerContextAndAnOfferedSchemeOnly) {
  auto leaf = test::issueCertificate({.commonName = "leaf"}, test::makeKey(KeyType::P256), nullptr);
  // Any 32 bytes will do, since the verifier is handed the transcript hash and never sees the
  // messages.
  const std::vector<uint8_t> hash(32, 0xab);
  const uint16_t offered[] = {0x0804, 0x0403};
  const auto server = sign(leaf.key.get(), EVP_sha256(), Padding::None,
                           tls13SignedContent("TLS 1.3, server CertificateVerify", hash));
  const auto good = verifyTls13CertificateVerify(0x0403, offered, leaf.cert.get(), hash, server);
  EXPECT_TRUE(good.ok()) << good.error().message();

  // A client's signature over the same transcript is not the server's.
  const auto client = sign(leaf.key.get(), EVP_sha256(), Padding::None,
                           tls13SignedContent("TLS 1.3, client CertificateVerify", hash));
  EXPECT_EQ(alertOf(verifyTls13CertificateVerify(0x0403, offered, leaf.cert.get(), hash, client)),
            AlertDescription::DecryptError);

  // The signature is still the good one from above; only the offer changed, dropping 0x0403, so
  // the alert is illegal_parameter and not decrypt_error.
  const uint16_t notOffered[] = {0x0804, 0x0503};
  const auto refused =
      verifyTls13CertificateVerify(0x0403, notOffered, leaf.cert.get(), hash, server);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "tls: server used signature scheme ecdsa_secp256r1_sha256, which was not offered");
  EXPECT_EQ(alertOf(refused), AlertDescription::IllegalParameter);
}

TEST(Tls12ServerKeyExchange, VerifiesAnOfferedSchemeOnly) {
  auto leaf = test::issueCertificate({.commonName = "leaf"}, test::makeKey(KeyType::P384), nullptr);
  // Opaque bytes stand for the signed input. TLS 1.2 signs them directly, without the padding and
  // context text that TLS 1.3 puts in front.
  const std::vector<uint8_t> params = {1, 2, 3, 4, 5};
  // In TLS 1.2 ecdsa_secp256r1_sha256 names only the hash: a P-384 key is fine.
  const auto signature = sign(leaf.key.get(), EVP_sha256(), Padding::None, params);
  const uint16_t offered[] = {0x0403};
  const auto good =
      verifyTls12ServerKeyExchange(0x0403, offered, leaf.cert.get(), params, signature);
  EXPECT_TRUE(good.ok()) << good.error().message();
  const uint16_t other[] = {0x0503};
  EXPECT_EQ(
      alertOf(verifyTls12ServerKeyExchange(0x0403, other, leaf.cert.get(), params, signature)),
      AlertDescription::IllegalParameter);
}

// TLS 1.0/1.1: RSA over MD5 || SHA-1 without a DigestInfo; ECDSA with SHA-1.
TEST(LegacySignature, RsaMd5Sha1AndEcdsaSha1) {
  const std::vector<uint8_t> message = {'p', 'a', 'r', 'a', 'm', 's'};
  // 16 bytes of MD5 followed by 20 of SHA-1, hence the offset of 16 below.
  std::vector<uint8_t> digests(36);
  test::check(EVP_Digest(message.data(), message.size(), digests.data(), nullptr, EVP_md5(),
                         nullptr) == 1 &&
                  EVP_Digest(message.data(), message.size(), digests.data() + 16, nullptr,
                             EVP_sha1(), nullptr) == 1,
              "digests");
  EVP_PKEY* rsa = key(KeyType::Rsa2048);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(rsa, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::vector<uint8_t> rsaSignature(EVP_PKEY_get_size(rsa));
  // Passed in as the buffer's capacity and overwritten with the size written, so it must be set
  // before signing. No trim follows, because an RSA signature always fills the modulus size.
  std::size_t length = rsaSignature.size();
  // sign() cannot make this form, as it hashes with one digest and wraps it in a DigestInfo. With
  // no digest set on the context, OpenSSL pads the 36 bytes exactly as given.
  test::check(EVP_PKEY_sign_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_sign(ctx.get(), rsaSignature.data(), &length, digests.data(),
                                digests.size()) == 1,
              "raw RSA signature");

  const auto good = verifyLegacySignature(SignatureKey::Rsa, rsa, message, rsaSignature);
  EXPECT_TRUE(good.ok()) << good.error().message();
  auto changed = rsaSignature;
  changed[10] ^= 1;
  EXPECT_EQ(alertOf(verifyLegacySignature(SignatureKey::Rsa, rsa, message, changed)),
            AlertDescription::DecryptError);
  // A TLS 1.2-style signature (SHA-1 in a DigestInfo) is not the legacy form.
  const auto withDigestInfo = sign(rsa, EVP_sha1(), Padding::Pkcs1, message);
  EXPECT_EQ(alertOf(verifyLegacySignature(SignatureKey::Rsa, rsa, message, withDigestInfo)),
            AlertDescription::DecryptError);

  EVP_PKEY* ec = key(KeyType::P256);
  const auto ecdsa = sign(ec, EVP_sha1(), Padding::None, message);
  const auto ecGood = verifyLegacySignature(SignatureKey::Ecdsa, ec, message, ecdsa);
  EXPECT_TRUE(ecGood.ok()) << ecGood.error().message();
  // Legacy ECDSA fixes the hash to SHA-1, so a valid signature by the same key over SHA-256 must
  // fail.
  const auto ecdsaSha256 = sign(ec, EVP_sha256(), Padding::None, message);
  EXPECT_EQ(alertOf(verifyLegacySignature(SignatureKey::Ecdsa, ec, message, ecdsaSha256)),
            AlertDescription::DecryptError);

  // The suite's key kind must be the certificate's.
  EXPECT_EQ(alertOf(verifyLegacySignature(SignatureKey::Ecdsa, rsa, message, rsaSignature)),
            AlertDescription::IllegalParameter);
  EXPECT_EQ(alertOf(verifyLegacySignature(SignatureKey::Rsa, ec, message, ecdsa)),
            AlertDescription::IllegalParameter);
  // Here the suite's kind and the key agree, yet it is still refused: Ed25519 has no form before
  // TLS 1.2.
  EXPECT_EQ(
      alertOf(verifyLegacySignature(SignatureKey::Ed25519, key(KeyType::Ed25519), message, {})),
      AlertDescription::IllegalParameter);
}

}  // namespace
}  // namespace vexa::tls
