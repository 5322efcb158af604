#include "tls/pki/signature_verifier.hpp"

#include "tls/crypto/openssl_objects.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

Error illegalParameter(std::string detail) {
  ERR_clear_error();
  return tlsError(sentAlert(AlertDescription::IllegalParameter), detail);
}

Error badSignature(std::string_view schemeName) {
  ERR_clear_error();
  return tlsError(sentAlert(AlertDescription::DecryptError),
                  fmt::format("invalid {} signature from the server", schemeName));
}

const EVP_MD* digestOf(SignatureHash hash) {
  switch (hash) {
    case SignatureHash::Sha1:
      return EVP_sha1();
    case SignatureHash::Sha256:
      return EVP_sha256();
    case SignatureHash::Sha384:
      return EVP_sha384();
    case SignatureHash::Sha512:
      return EVP_sha512();
    case SignatureHash::None:
      break;
  }
  return nullptr;
}

// The curve of an EC key, or Any when it is none of the three NIST curves
// the engine accepts.
SignatureCurve curveOf(EVP_PKEY* key) {
  char name[64];
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return SignatureCurve::Any;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return SignatureCurve::P256;
    case NID_secp384r1:
      return SignatureCurve::P384;
    case NID_secp521r1:
      return SignatureCurve::P521;
    default:
      return SignatureCurve::Any;
  }
}

std::string_view keyKindName(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
  if (EVP_PKEY_is_a(key, "RSA-PSS")) return "RSA-PSS";
  if (EVP_PKEY_is_a(key, "EC")) return "ECDSA";
  if (EVP_PKEY_is_a(key, "ED25519")) return "Ed25519";
  return "unsupported";
}

bool keyIsKind(EVP_PKEY* key, SignatureKey kind) {
  switch (kind) {
    case SignatureKey::Rsa:
      return EVP_PKEY_is_a(key, "RSA");
    case SignatureKey::RsaPss:
      return EVP_PKEY_is_a(key, "RSA-PSS");
    case SignatureKey::Ecdsa:
      return EVP_PKEY_is_a(key, "EC");
    case SignatureKey::Ed25519:
      return EVP_PKEY_is_a(key, "ED25519");
  }
  return false;
}

// Checks that `key` can make signatures of `scheme` in `version`.
Result<void> checkKey(uint16_t version, const SignatureScheme& scheme, EVP_PKEY* key) {
  if (key == nullptr || !keyIsKind(key, scheme.key)) {
    return illegalParameter(
        fmt::format("signature scheme {} does not match the certificate's {} key", scheme.name,
                    key ? keyKindName(key) : "missing"));
  }
  if (scheme.key != SignatureKey::Ecdsa) return {};
  const SignatureCurve curve = curveOf(key);
  if (curve == SignatureCurve::Any) {
    return illegalParameter("certificate's ECDSA key is not on P-256, P-384 or P-521");
  }
  // RFC 8446 4.2.3: in TLS 1.3 an ECDSA scheme also names the curve.
  if (version == kTls13 && curve != scheme.curve) {
    return illegalParameter(fmt::format(
        "signature scheme {} does not match the curve of the certificate's key", scheme.name));
  }
  return {};
}

// The row of `id`, when it may be used in `version`.
Result<const SignatureScheme*> schemeFor(uint16_t version, uint16_t id) {
  const SignatureScheme* scheme = findSignatureScheme(id);
  const bool allowed = scheme != nullptr && ((version == kTls13 && scheme->tls13) ||
                                             (version == kTls12 && scheme->tls12));
  if (!allowed) {
    const std::string_view versionName = version == kTls13 ? "TLS 1.3" : "TLS 1.2";
    if (scheme == nullptr) {
      return illegalParameter(fmt::format("server used unknown signature scheme 0x{:04x}", id));
    }
    return illegalParameter(
        fmt::format("server used signature scheme {}, which is not allowed "
                    "in {}",
                    scheme->name, versionName));
  }
  return scheme;
}

Result<void> checkOffered(uint16_t scheme, std::span<const uint16_t> offeredSchemes) {
  if (std::find(offeredSchemes.begin(), offeredSchemes.end(), scheme) == offeredSchemes.end()) {
    const SignatureScheme* row = findSignatureScheme(scheme);
    return illegalParameter(
        row != nullptr
            ? fmt::format("server used signature scheme {}, which was not offered", row->name)
            : fmt::format("server used signature scheme 0x{:04x}, which was not offered", scheme));
  }
  return {};
}

}  // namespace

Result<void> verifySignature(uint16_t version, uint16_t schemeId, EVP_PKEY* key,
                             std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  auto found = schemeFor(version, schemeId);
  if (!found) return found.error();
  const SignatureScheme& scheme = **found;
  if (auto keyOk = checkKey(version, scheme, key); !keyOk) return keyOk.error();

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    return tlsError(sentAlert(AlertDescription::InternalError), "out of memory");
  }
  EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
  if (EVP_DigestVerifyInit(ctx.get(), &pkeyCtx, digestOf(scheme.hash), nullptr, key) != 1) {
    // For instance an RSA-PSS key whose parameters allow another hash.
    return illegalParameter(
        fmt::format("certificate's key cannot verify signature scheme {}", scheme.name));
  }
  if (scheme.padding == SignaturePadding::Pss) {
    // RFC 8446 4.2.3: MGF1 with the scheme's hash, salt as long as the hash.
    if (EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pkeyCtx, digestOf(scheme.hash)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return illegalParameter(
          fmt::format("certificate's key cannot verify signature scheme {}", scheme.name));
    }
  } else if (scheme.padding == SignaturePadding::Pkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PADDING) != 1) {
      return illegalParameter(
          fmt::format("certificate's key cannot verify signature scheme {}", scheme.name));
    }
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    return badSignature(scheme.name);
  }
  return {};
}

Result<void> verifyTls13CertificateVerify(uint16_t scheme, std::span<const uint16_t> offeredSchemes,
                                          X509* leaf, std::span<const uint8_t> transcriptHash,
                                          std::span<const uint8_t> signature) {
  if (auto offered = checkOffered(scheme, offeredSchemes); !offered) return offered.error();
  // RFC 8446 4.4.3: the signed content.
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  std::vector<uint8_t> content(64, 0x20);
  content.insert(content.end(), kContext.begin(), kContext.end());
  content.push_back(0x00);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return verifySignature(kTls13, scheme, leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr,
                         content, signature);
}

Result<void> verifyTls12ServerKeyExchange(uint16_t scheme, std::span<const uint16_t> offeredSchemes,
                                          X509* leaf, std::span<const uint8_t> signedParams,
                                          std::span<const uint8_t> signature) {
  if (auto offered = checkOffered(scheme, offeredSchemes); !offered) return offered.error();
  return verifySignature(kTls12, scheme, leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr,
                         signedParams, signature);
}

Result<void> verifyLegacySignature(SignatureKey expectedKey, EVP_PKEY* key,
                                   std::span<const uint8_t> message,
                                   std::span<const uint8_t> signature) {
  if (expectedKey != SignatureKey::Rsa && expectedKey != SignatureKey::Ecdsa) {
    return illegalParameter("TLS 1.0 and 1.1 sign with RSA or ECDSA keys only");
  }
  if (key == nullptr || !keyIsKind(key, expectedKey)) {
    return illegalParameter(fmt::format(
        "cipher suite needs an {} key, the certificate has an {} key",
        expectedKey == SignatureKey::Rsa ? "RSA" : "ECDSA", key ? keyKindName(key) : "missing"));
  }
  if (expectedKey == SignatureKey::Ecdsa) {
    if (curveOf(key) == SignatureCurve::Any) {
      return illegalParameter("certificate's ECDSA key is not on P-256, P-384 or P-521");
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) {
      ERR_clear_error();
      return tlsError(sentAlert(AlertDescription::InternalError), "cannot set up ECDSA with SHA-1");
    }
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                         message.size()) != 1) {
      return badSignature("ecdsa_sha1");
    }
    return {};
  }

  // RFC 4346 7.4.3 (and RFC 2246): the RSA signature covers MD5 and SHA-1
  // of the message side by side, 36 bytes, padded as PKCS#1 v1.5 type 1
  // without a DigestInfo around them.
  std::array<uint8_t, 16 + 20> digests{};
  unsigned int md5Length = 0;
  unsigned int sha1Length = 0;
  const bool md5 = EVP_Digest(message.data(), message.size(), digests.data(), &md5Length, EVP_md5(),
                              nullptr) == 1;
  const bool sha1 = EVP_Digest(message.data(), message.size(), digests.data() + 16, &sha1Length,
                               EVP_sha1(), nullptr) == 1;
  if (!md5 || !sha1 || md5Length != 16 || sha1Length != 20) {
    ERR_clear_error();
    return tlsError(sentAlert(AlertDescription::InternalError), "cannot compute MD5 and SHA-1");
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return tlsError(sentAlert(AlertDescription::InternalError),
                    "cannot set up RSA PKCS#1 verification");
  }
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digests.data(),
                      digests.size()) != 1) {
    return badSignature("rsa_md5_sha1");
  }
  return {};
}

}  // namespace vexa::tls
