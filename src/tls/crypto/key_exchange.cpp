#include "tls/crypto/key_exchange.hpp"

#include "tls/crypto/openssl_objects.hpp"
#include "tls/crypto/x25519_mlkem768.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// A server share of the wrong length cannot be decoded (decode_error).
Error wrongLength(uint16_t group, std::size_t got, std::size_t want) {
  return tlsError(TlsErrc::SentDecodeError,
                  fmt::format("{}: the server's key share is {} bytes long, not {}",
                              groupName(group), got, want));
}

// A server share of the right length that is no usable public key
// (illegal_parameter).
Error badShare(uint16_t group, std::string_view problem) {
  ERR_clear_error();
  return tlsError(TlsErrc::SentIllegalParameter,
                  fmt::format("{}: the server's key share {}", groupName(group), problem));
}

bool allZero(std::span<const uint8_t> bytes) {
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;  // no early exit: the secret's bytes take equal time
  return any == 0;
}

// Shared secret of `own` with `peer` (both EVP_PKEYs of the same kind).
// `size` is the exact length the derivation must produce.
Result<SecretBuffer> derive(uint16_t group, EVP_PKEY* own, EVP_PKEY* peer, std::size_t size) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  SecretBuffer secret(size);
  std::size_t length = size;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != size) {
    return internalError(fmt::format("{}: key agreement failed", groupName(group)));
  }
  return secret;
}

// ---------------------------------------------------------------- X25519

class X25519KeyExchange final : public KeyExchange {
 public:
  static constexpr std::size_t kSize = 32;

  static Result<std::unique_ptr<KeyExchange>> make(RandomSource& random) {
    // RFC 7748 section 5: any 32 bytes are a private key; the scalar is
    // clamped inside the function.
    std::array<uint8_t, kSize> privateKey;
    random.fill(privateKey);
    PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kSize));
    OPENSSL_cleanse(privateKey.data(), kSize);
    if (!key) return internalError("x25519: OpenSSL refused the private key");
    auto exchange = std::unique_ptr<X25519KeyExchange>(new X25519KeyExchange(std::move(key)));
    std::size_t length = kSize;
    if (EVP_PKEY_get_raw_public_key(exchange->key_.get(), exchange->share_.data(), &length) != 1 ||
        length != kSize) {
      return internalError("x25519: cannot read the public key");
    }
    return std::unique_ptr<KeyExchange>(std::move(exchange));
  }

  uint16_t group() const override { return group::kX25519; }
  std::span<const uint8_t> publicShare() const override { return share_; }

  Result<SecretBuffer> finish(std::span<const uint8_t> peerShare) override {
    if (peerShare.size() != kSize) return wrongLength(group::kX25519, peerShare.size(), kSize);
    PkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerShare.data(), peerShare.size()));
    if (!peer) return badShare(group::kX25519, "is not a public key");
    // OpenSSL refuses the all-zero result of a small-order point (RFC 7748
    // section 6.1) in the derivation; the check after it does not depend on
    // that.
    SecretBuffer secret(kSize);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
      return internalError("x25519: cannot set up the key agreement");
    }
    std::size_t length = kSize;
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kSize ||
        allZero(secret.span())) {
      return badShare(group::kX25519, "is a small-order point (all-zero shared secret)");
    }
    return secret;
  }

 private:
  explicit X25519KeyExchange(PkeyPtr key) : key_(std::move(key)) {}

  PkeyPtr key_;
  std::array<uint8_t, kSize> share_{};
};

// ------------------------------------------------------------ NIST curves

struct CurveInfo {
  uint16_t group;
  int nid;
  const char* opensslName;  // the group name OpenSSL's EC key management takes
  std::size_t fieldSize;    // bytes of one coordinate
};

constexpr std::array<CurveInfo, 3> kCurves{{
    {group::kSecp256r1, NID_X9_62_prime256v1, "P-256", 32},
    {group::kSecp384r1, NID_secp384r1, "P-384", 48},
    {group::kSecp521r1, NID_secp521r1, "P-521", 66},
}};

const CurveInfo* findCurve(uint16_t id) {
  for (const auto& curve : kCurves) {
    if (curve.group == id) return &curve;
  }
  return nullptr;
}

constexpr std::size_t pointSize(const CurveInfo& curve) { return 1 + 2 * curve.fieldSize; }

// An EVP_PKEY of `curve` from an encoded public point and, when given, the
// private scalar.
PkeyPtr ecKeyFromData(const CurveInfo& curve, std::span<const uint8_t> point,
                      const BIGNUM* privateScalar) {
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.opensslName,
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  if (privateScalar &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key,
                        privateScalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

class EcdhKeyExchange final : public KeyExchange {
 public:
  static Result<std::unique_ptr<KeyExchange>> make(const CurveInfo& curve, RandomSource& random) {
    auto fail = [&](const char* what) {
      return internalError(fmt::format("{}: {}", groupName(curve.group), what));
    };
    EcGroupPtr ecGroup(EC_GROUP_new_by_curve_name(curve.nid));
    BnCtxPtr bnCtx(BN_CTX_new());
    if (!ecGroup || !bnCtx) return fail("cannot set up the curve");
    const BIGNUM* order = EC_GROUP_get0_order(ecGroup.get());

    // The private scalar, uniform in [1, order - 1]: draw as many bits as
    // the order has and retry while the number is 0 or not below the order
    // (fewer than one draw in two is refused for these curves).
    const int orderBits = BN_num_bits(order);
    const std::size_t scalarSize = static_cast<std::size_t>(BN_num_bytes(order));
    const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * scalarSize - orderBits));
    std::vector<uint8_t> scalarBytes(scalarSize);
    BnPtr scalar(BN_secure_new());
    if (!scalar) return fail("cannot allocate the private key");
    for (;;) {
      random.fill(scalarBytes);
      scalarBytes[0] &= topMask;
      const bool made = BN_bin2bn(scalarBytes.data(), static_cast<int>(scalarSize),
                                  scalar.get()) != nullptr;
      if (!made) {
        OPENSSL_cleanse(scalarBytes.data(), scalarBytes.size());
        return fail("cannot read the private key");
      }
      if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
    }
    OPENSSL_cleanse(scalarBytes.data(), scalarBytes.size());

    EcPointPtr publicPoint(EC_POINT_new(ecGroup.get()));
    std::vector<uint8_t> share(pointSize(curve));
    if (!publicPoint ||
        EC_POINT_mul(ecGroup.get(), publicPoint.get(), scalar.get(), nullptr, nullptr,
                     bnCtx.get()) != 1 ||
        EC_POINT_point2oct(ecGroup.get(), publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED,
                           share.data(), share.size(), bnCtx.get()) != share.size()) {
      return fail("cannot compute the public key");
    }
    PkeyPtr key = ecKeyFromData(curve, share, scalar.get());
    if (!key) return fail("OpenSSL refused the key pair");
    return std::unique_ptr<KeyExchange>(
        new EcdhKeyExchange(curve, std::move(ecGroup), std::move(key), std::move(share)));
  }

  uint16_t group() const override { return curve_.group; }
  std::span<const uint8_t> publicShare() const override { return share_; }

  Result<SecretBuffer> finish(std::span<const uint8_t> peerShare) override {
    const std::size_t want = pointSize(curve_);
    if (peerShare.size() != want) return wrongLength(curve_.group, peerShare.size(), want);
    // Only the uncompressed form is allowed (RFC 8446 section 4.2.8.2;
    // RFC 8422 section 5.1.2 with the point format the client offers).
    if (peerShare[0] != POINT_CONVERSION_UNCOMPRESSED) {
      return badShare(curve_.group, "is not an uncompressed point");
    }
    // Decoding checks that the point lies on the curve; the explicit checks
    // keep that from resting on one library function. These curves have
    // cofactor 1, so a point on the curve other than infinity is in the group.
    BnCtxPtr bnCtx(BN_CTX_new());
    EcPointPtr point(EC_POINT_new(ecGroup_.get()));
    if (!bnCtx || !point ||
        EC_POINT_oct2point(ecGroup_.get(), point.get(), peerShare.data(), peerShare.size(),
                           bnCtx.get()) != 1 ||
        EC_POINT_is_on_curve(ecGroup_.get(), point.get(), bnCtx.get()) != 1 ||
        EC_POINT_is_at_infinity(ecGroup_.get(), point.get())) {
      return badShare(curve_.group, "is not a point of the curve");
    }
    PkeyPtr peer = ecKeyFromData(curve_, peerShare, nullptr);
    if (!peer) {
      return internalError(
          fmt::format("{}: cannot read the server's public key", groupName(curve_.group)));
    }
    // RFC 8446 section 7.4.2: the x-coordinate, padded to the field size,
    // which is what OpenSSL's ECDH returns.
    return derive(curve_.group, key_.get(), peer.get(), curve_.fieldSize);
  }

 private:
  EcdhKeyExchange(const CurveInfo& curve, EcGroupPtr ecGroup, PkeyPtr key,
                  std::vector<uint8_t> share)
      : curve_(curve), ecGroup_(std::move(ecGroup)), key_(std::move(key)),
        share_(std::move(share)) {}

  const CurveInfo& curve_;
  EcGroupPtr ecGroup_;
  PkeyPtr key_;
  std::vector<uint8_t> share_;
};

// ---------------------------------------------------------- X25519MLKEM768

class HybridKeyExchange final : public KeyExchange {
 public:
  static Result<std::unique_ptr<KeyExchange>> make(RandomSource& random) {
    // The hybrid's key pairs come from seeds drawn here, so that a seeded
    // source reproduces them: the ML-KEM seed d || z, then the X25519
    // private key.
    std::array<uint8_t, mlkem768::kSeedSize> mlkemSeed;
    std::array<uint8_t, X25519MlKem768::kX25519KeySize> x25519Private;
    random.fill(mlkemSeed);
    random.fill(x25519Private);
    auto hybrid = X25519MlKem768::fromSeeds(mlkemSeed, x25519Private);
    OPENSSL_cleanse(mlkemSeed.data(), mlkemSeed.size());
    OPENSSL_cleanse(x25519Private.data(), x25519Private.size());
    if (!hybrid) return tlsError(TlsErrc::SentInternalError, hybrid.error().message());
    return std::unique_ptr<KeyExchange>(new HybridKeyExchange(std::move(*hybrid)));
  }

  uint16_t group() const override { return group::kX25519MlKem768; }
  std::span<const uint8_t> publicShare() const override { return hybrid_.clientShare(); }

  Result<SecretBuffer> finish(std::span<const uint8_t> peerShare) override {
    if (peerShare.size() != X25519MlKem768::kServerShareSize) {
      return wrongLength(group::kX25519MlKem768, peerShare.size(),
                         X25519MlKem768::kServerShareSize);
    }
    // With the length right, what remains to fail is the X25519 half: a
    // small-order point. A bad ML-KEM ciphertext yields the implicit-
    // rejection secret instead, and the server's Finished then fails.
    auto secret = hybrid_.finish(peerShare);
    if (!secret) {
      return tlsError(TlsErrc::SentIllegalParameter, secret.error().message());
    }
    return SecretBuffer(std::move(*secret));
  }

 private:
  explicit HybridKeyExchange(X25519MlKem768 hybrid) : hybrid_(std::move(hybrid)) {}

  X25519MlKem768 hybrid_;
};

}  // namespace

bool isSupportedKeyExchangeGroup(uint16_t id) { return peerShareSize(id) != 0; }

std::string_view groupName(uint16_t id) {
  switch (id) {
    case group::kSecp256r1: return "secp256r1";
    case group::kSecp384r1: return "secp384r1";
    case group::kSecp521r1: return "secp521r1";
    case group::kX25519: return "x25519";
    case group::kX25519MlKem768: return "X25519MLKEM768";
    default: return "unknown";
  }
}

std::size_t peerShareSize(uint16_t id) {
  if (id == group::kX25519) return X25519KeyExchange::kSize;
  if (id == group::kX25519MlKem768) return X25519MlKem768::kServerShareSize;
  if (const CurveInfo* curve = findCurve(id)) return pointSize(*curve);
  return 0;
}

Result<std::unique_ptr<KeyExchange>> makeKeyExchange(uint16_t id, RandomSource& random) {
  if (id == group::kX25519) return X25519KeyExchange::make(random);
  if (id == group::kX25519MlKem768) return HybridKeyExchange::make(random);
  if (const CurveInfo* curve = findCurve(id)) return EcdhKeyExchange::make(*curve, random);
  return tlsError(TlsErrc::SentInternalError,
                  fmt::format("no key exchange for named group 0x{:04x}", id));
}

}  // namespace vexa::tls
