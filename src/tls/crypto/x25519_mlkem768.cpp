#include "tls/crypto/x25519_mlkem768.hpp"

#include "tls/crypto/openssl_objects.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vexa::tls {
namespace {

// An error from an OpenSSL call; OpenSSL's queue is emptied so that a later,
// unrelated failure does not report this one.
Error openSslError(std::string message) {
  ERR_clear_error();
  return Error(std::move(message));
}

// A failure with a partly filled secret: wipes it first.
Error failWiping(std::vector<uint8_t>& secret, std::string message) {
  OPENSSL_cleanse(secret.data(), secret.size());
  return openSslError(std::move(message));
}

}  // namespace

void X25519MlKem768::PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<X25519MlKem768> X25519MlKem768::assemble(const mlkem768::KeyPair& mlkem, PkeyPtr x25519) {
  X25519MlKem768 share;
  const auto& ek = mlkem.encapsulationKey;
  std::copy(ek.begin(), ek.end(), share.clientShare_.begin());
  std::size_t length = kX25519KeySize;
  if (EVP_PKEY_get_raw_public_key(x25519.get(), share.clientShare_.data() + ek.size(), &length) !=
          1 ||
      length != kX25519KeySize) {
    return openSslError("X25519MLKEM768: cannot read the X25519 public key");
  }
  share.mlkemKey_ = std::make_unique<mlkem768::DecapsulationKey>(mlkem.decapsulationKey);
  share.x25519Key_ = std::move(x25519);
  return share;
}

Result<X25519MlKem768> X25519MlKem768::generate() {
  auto mlkem = mlkem768::generateKeyPair();
  if (!mlkem) return Error::wrapWithContext("X25519MLKEM768", mlkem.error());
  PkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!x25519) return openSslError("X25519MLKEM768: X25519 key generation failed");
  return assemble(*mlkem, std::move(x25519));
}

Result<X25519MlKem768> X25519MlKem768::fromSeeds(
    std::span<const uint8_t, mlkem768::kSeedSize> mlkemSeed,
    std::span<const uint8_t, kX25519KeySize> x25519Private) {
  const auto mlkem = mlkem768::generateKeyPair(mlkemSeed);
  PkeyPtr x25519(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x25519Private.data(),
                                              x25519Private.size()));
  if (!x25519) return openSslError("X25519MLKEM768: OpenSSL refused the X25519 private key");
  return assemble(mlkem, std::move(x25519));
}

Result<std::vector<uint8_t>> X25519MlKem768::finish(std::span<const uint8_t> serverShare) const {
  if (serverShare.size() != kServerShareSize) {
    return Error(fmt::format("X25519MLKEM768 server key share is {} bytes long, not {}",
                             serverShare.size(), kServerShareSize));
  }
  const auto ciphertext = serverShare.first<mlkem768::kCiphertextSize>();
  const auto peerPublic = serverShare.last<kX25519KeySize>();

  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(),
                                           peerPublic.size()));
  if (!peer) return openSslError("X25519MLKEM768: cannot read the server's X25519 public key");

  std::vector<uint8_t> secret(kSharedSecretSize);
  const mlkem768::SharedSecret mlkemSecret = mlkem768::decapsulate(*mlkemKey_, ciphertext);
  std::copy(mlkemSecret.span().begin(), mlkemSecret.span().end(), secret.begin());

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(x25519Key_.get(), nullptr));
  std::size_t length = kX25519KeySize;
  uint8_t* x25519Secret = secret.data() + mlkem768::kSharedSecretSize;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), x25519Secret, &length) != 1 || length != kX25519KeySize) {
    return failWiping(secret, "X25519MLKEM768: X25519 key agreement failed");
  }
  // RFC 7748 section 6.1: an all-zero result means the peer sent a point of
  // small order. OpenSSL refuses it too; the check here does not rely on that.
  uint8_t any = 0;
  for (std::size_t i = 0; i < kX25519KeySize; ++i) any |= x25519Secret[i];
  if (any == 0) return failWiping(secret, "X25519MLKEM768: X25519 shared secret is all zeros");
  return secret;
}

}  // namespace vexa::tls
