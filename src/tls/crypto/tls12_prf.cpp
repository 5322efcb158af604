#include "tls/crypto/tls12_prf.hpp"

#include "tls/crypto/openssl_objects.hpp"
#include "tls/protocol/protocol_version.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace vexa::tls {
namespace {

// The digests of the PRFs and handshake hashes, by OpenSSL name.
enum class Digest : uint8_t { Md5, Sha1, Sha256, Sha384 };

const char* digestName(Digest d) {
  switch (d) {
    case Digest::Md5: return "MD5";
    case Digest::Sha1: return "SHA1";
    case Digest::Sha256: return "SHA256";
    case Digest::Sha384: return "SHA384";
  }
  return "";
}

// Fetched once per process; they live until the process ends.
const EVP_MD* fetchedDigest(Digest d) {
  static EVP_MD* const digests[] = {
      EVP_MD_fetch(nullptr, "MD5", nullptr),
      EVP_MD_fetch(nullptr, "SHA1", nullptr),
      EVP_MD_fetch(nullptr, "SHA256", nullptr),
      EVP_MD_fetch(nullptr, "SHA384", nullptr),
  };
  return digests[static_cast<std::size_t>(d)];
}

// HMAC under one key: the key is set once, each mac() works on a copy of the
// keyed context.
class KeyedHmac {
 public:
  static Result<KeyedHmac> create(Digest d, std::span<const uint8_t> key) {
    if (!hmacAlgorithm()) return internalError("HMAC is not available");
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) return internalError("HMAC context allocation failed");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(d)), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty secret is legal (an HMAC key of zero bytes); OpenSSL wants a
    // non-null pointer for it.
    static const uint8_t kNoKey = 0;
    const uint8_t* keyBytes = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1) {
      return internalError("HMAC key setup failed");
    }
    // Read before the context moves: the order in which a call's arguments
    // are evaluated is the compiler's choice.
    const std::size_t size = EVP_MAC_CTX_get_mac_size(ctx.get());
    return KeyedHmac(std::move(ctx), size);
  }

  std::size_t size() const { return size_; }

  // out = HMAC(key, a + b); `out` holds size() bytes.
  Result<void> mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) const {
    MacCtxPtr ctx(EVP_MAC_CTX_dup(keyed_.get()));
    std::size_t written = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &written, size_) != 1 || written != size_) {
      return internalError("HMAC failed");
    }
    return {};
  }

 private:
  KeyedHmac(MacCtxPtr ctx, std::size_t size) : keyed_(std::move(ctx)), size_(size) {}
  MacCtxPtr keyed_;
  std::size_t size_;
};

// P_hash(secret, seed) into `out`, XORed into it when `xorInto`.
Result<void> pHash(Digest d, std::span<const uint8_t> secret,
                   std::span<const uint8_t> seed, std::span<uint8_t> out, bool xorInto) {
  auto hmac = KeyedHmac::create(d, secret);
  if (!hmac) return hmac.error();
  const std::size_t n = hmac->size();
  std::array<uint8_t, EVP_MAX_MD_SIZE> a{};
  std::array<uint8_t, EVP_MAX_MD_SIZE> block{};
  // A(1) = HMAC(secret, seed).
  if (auto r = hmac->mac(seed, {}, a.data()); !r) return r;
  std::size_t done = 0;
  Result<void> result;
  while (done < out.size()) {
    if (result = hmac->mac(std::span(a.data(), n), seed, block.data()); !result) break;
    const std::size_t take = std::min(n, out.size() - done);
    for (std::size_t i = 0; i < take; ++i) {
      out[done + i] = xorInto ? static_cast<uint8_t>(out[done + i] ^ block[i]) : block[i];
    }
    done += take;
    if (done < out.size()) {
      if (result = hmac->mac(std::span(a.data(), n), {}, a.data()); !result) break;
    }
  }
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
  return result;
}

Digest prfDigest(Tls12PrfKind kind) {
  return kind == Tls12PrfKind::Sha384 ? Digest::Sha384 : Digest::Sha256;
}

Result<void> digestInto(Digest d, std::span<const uint8_t> data, uint8_t* out) {
  const EVP_MD* md = fetchedDigest(d);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    return internalError("handshake hash failed");
  }
  return {};
}

Result<SecretBuffer> deriveSecret(Tls12PrfKind kind, std::span<const uint8_t> secret,
                                  std::string_view label,
                                  std::initializer_list<std::span<const uint8_t>> seed,
                                  std::size_t length) {
  SecretBuffer out(length);
  const std::span<const std::span<const uint8_t>> parts(seed.begin(), seed.size());
  if (auto r = tls12Prf(kind, secret, label, parts, out.span()); !r) return r.error();
  return out;
}

}  // namespace

Tls12PrfKind tls12PrfKind(uint16_t version, const CipherSuite& suite) {
  if (version < kTls12) return Tls12PrfKind::Md5Sha1;
  return suite.hash == HashAlgorithm::Sha384 ? Tls12PrfKind::Sha384 : Tls12PrfKind::Sha256;
}

std::size_t tls12HandshakeHashLength(Tls12PrfKind kind) {
  switch (kind) {
    case Tls12PrfKind::Md5Sha1: return 16 + 20;
    case Tls12PrfKind::Sha256: return 32;
    case Tls12PrfKind::Sha384: return 48;
  }
  return 0;
}

Result<void> tls12Prf(Tls12PrfKind kind, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const std::span<const uint8_t>> seedParts, std::span<uint8_t> out) {
  // label + seed in one buffer: P_hash reads it once per output block.
  std::vector<uint8_t> seed(label.begin(), label.end());
  for (const auto& part : seedParts) seed.insert(seed.end(), part.begin(), part.end());

  if (kind != Tls12PrfKind::Md5Sha1) return pHash(prfDigest(kind), secret, seed, out, false);

  const std::size_t half = (secret.size() + 1) / 2;
  if (auto r = pHash(Digest::Md5, secret.first(half), seed, out, false); !r) return r;
  if (auto r = pHash(Digest::Sha1, secret.last(half), seed, out, true); !r) {
    OPENSSL_cleanse(out.data(), out.size());
    return r;
  }
  return {};
}

Result<std::vector<uint8_t>> tls12HandshakeHash(Tls12PrfKind kind,
                                                std::span<const uint8_t> messages) {
  std::vector<uint8_t> out(tls12HandshakeHashLength(kind));
  if (kind == Tls12PrfKind::Md5Sha1) {
    if (auto r = digestInto(Digest::Md5, messages, out.data()); !r) return r.error();
    if (auto r = digestInto(Digest::Sha1, messages, out.data() + 16); !r) return r.error();
    return out;
  }
  if (auto r = digestInto(prfDigest(kind), messages, out.data()); !r) return r.error();
  return out;
}

Result<SecretBuffer> tls12MasterSecret(Tls12PrfKind kind, std::span<const uint8_t> preMasterSecret,
                                       std::span<const uint8_t> clientRandom,
                                       std::span<const uint8_t> serverRandom) {
  return deriveSecret(kind, preMasterSecret, "master secret", {clientRandom, serverRandom},
                      kTls12MasterSecretLength);
}

Result<SecretBuffer> tls12ExtendedMasterSecret(Tls12PrfKind kind,
                                               std::span<const uint8_t> preMasterSecret,
                                               std::span<const uint8_t> sessionHash) {
  return deriveSecret(kind, preMasterSecret, "extended master secret", {sessionHash},
                      kTls12MasterSecretLength);
}

Result<SecretBuffer> tls12KeyBlock(Tls12PrfKind kind, std::span<const uint8_t> masterSecret,
                                   std::span<const uint8_t> serverRandom,
                                   std::span<const uint8_t> clientRandom, std::size_t length) {
  return deriveSecret(kind, masterSecret, "key expansion", {serverRandom, clientRandom}, length);
}

Result<std::array<uint8_t, kTls12VerifyDataLength>> tls12FinishedVerifyData(
    Tls12PrfKind kind, std::span<const uint8_t> masterSecret, FinishedSender sender,
    std::span<const uint8_t> handshakeHash) {
  std::array<uint8_t, kTls12VerifyDataLength> out{};
  const std::span<const uint8_t> parts[] = {handshakeHash};
  const std::string_view label =
      sender == FinishedSender::Client ? "client finished" : "server finished";
  if (auto r = tls12Prf(kind, masterSecret, label, parts, out); !r) return r.error();
  return out;
}

}  // namespace vexa::tls
