// The TLS 1.0-1.2 PRF and what the handshake derives with it, checked against
// OpenSSL's own implementation (the "TLS1-PRF" KDF and the MD5-SHA1 digest),
// which shares no code with ours.
#include "tls/crypto/tls12_prf.hpp"

#include "tls/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares the TLS 1.0-1.2 key derivations with answers computed by OpenSSL for the same inputs.
// pattern() makes the inputs, referencePrf() and referenceDigest() give the expected bytes, and
// each test loops over the three PRF kinds under a SCOPED_TRACE that names the failing case. The
// first test covers the bare PRF, the second the secrets, key block and Finished values built on
// it, the third the transcript hash. Inputs are fixed, so a failure repeats exactly.
Bytes pattern(std::size_t n, uint8_t start) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + 13 * i);
  return out;
}

// The names are the ones OpenSSL looks digests up by. They serve as the KDF's digest parameter, as
// the argument of EVP_get_digestbyname and, through kindName(), as the trace text.
const char* openSslDigest(Tls12PrfKind kind) {
  switch (kind) {
    case Tls12PrfKind::Md5Sha1: return "MD5-SHA1";
    case Tls12PrfKind::Sha256: return "SHA256";
    case Tls12PrfKind::Sha384: return "SHA384";
  }
  return "";
}

// OpenSSL's TLS1-PRF over `secret` and label + seed.
Bytes referencePrf(Tls12PrfKind kind, const Bytes& secret, const std::string& label,
                   const Bytes& seed, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes labelBytes(label.begin(), label.end());
  // The seed parameter appears twice on purpose: TLS1-PRF joins repeated seeds in order, which
  // yields label + seed. The casts are there because the constructors take non-const pointers, and
  // a string length of 0 means strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(openSslDigest(kind)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelBytes.data(), labelBytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
  // failure the zero-filled buffer is still returned and the caller's comparison runs.
  EXPECT_TRUE(ok) << "OpenSSL's TLS1-PRF failed";
  return out;
}

Bytes referenceDigest(const char* name, const Bytes& data) {
  // Sized for the largest digest, then cut to what EVP_Digest reports: 36 bytes for MD5-SHA1 (16 +
  // 20), 32 for SHA256, 48 for SHA384.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length,
                       EVP_get_digestbyname(name), nullptr),
            1);
  out.resize(length);
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

constexpr Tls12PrfKind kKinds[] = {Tls12PrfKind::Md5Sha1, Tls12PrfKind::Sha256,
                                   Tls12PrfKind::Sha384};

std::string kindName(Tls12PrfKind kind) { return openSslDigest(kind); }

TEST(Tls12PrfTest, MatchesOpenSslForEveryKindSecretAndOutputLength) {
  // Odd secret lengths exercise the shared middle byte of the TLS 1.0 halves;
  // output lengths cover less than, exactly and across hash blocks.
  const std::size_t secretLengths[] = {1, 47, 48, 131};
  // 47 secret bytes make two halves of 24 that share byte 23; 131 is longer than the 128-byte HMAC
  // block of SHA-384, so the key is hashed first. Of the output lengths, 32 is one SHA-256 block
  // and 48 is one and a half.
  const std::size_t outputLengths[] = {1, 12, 32, 48, 104, 200};
  const Bytes seed = pattern(64, 0x21);
  for (auto kind : kKinds) {
    for (std::size_t secretLength : secretLengths) {
      for (std::size_t length : outputLengths) {
        SCOPED_TRACE(kindName(kind) + " secret " + std::to_string(secretLength) + " out " +
                     std::to_string(length));
        const Bytes secret = pattern(secretLength, 0x5A);
        Bytes ours(length);
        // The seed goes in as pieces of 10 and 54 bytes while the reference takes it whole, so a
        // match also shows that the split does not affect the output.
        const std::span<const uint8_t> parts[] = {std::span(seed).first(10),
                                                  std::span(seed).subspan(10)};
        ASSERT_TRUE(tls12Prf(kind, secret, "test label", parts, ours));
        EXPECT_EQ(test::toHex(ours),
                  test::toHex(referencePrf(kind, secret, "test label", seed, length)));
      }
    }
  }
}

TEST(Tls12PrfTest, HandshakeSecretsUseTheirLabelsAndSeedOrder) {
  const Bytes preMaster = pattern(48, 0x03);
  const Bytes clientRandom = pattern(32, 0xC0);
  const Bytes serverRandom = pattern(32, 0x50);
  for (auto kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    auto master = tls12MasterSecret(kind, preMaster, clientRandom, serverRandom);
    ASSERT_TRUE(master);
    // This copy is the secret for the key block and both Finished values below, on our side and on
    // OpenSSL's.
    const Bytes masterBytes(master->span().begin(), master->span().end());
    EXPECT_EQ(test::toHex(masterBytes),
              test::toHex(referencePrf(kind, preMaster, "master secret",
                                       concat(clientRandom, serverRandom), 48)));

    // Not a real hash, only bytes of the length this kind's hash has.
    const Bytes sessionHash = pattern(tls12HandshakeHashLength(kind), 0x77);
    auto extended = tls12ExtendedMasterSecret(kind, preMaster, sessionHash);
    ASSERT_TRUE(extended);
    EXPECT_EQ(test::toHex(extended->span()),
              test::toHex(referencePrf(kind, preMaster, "extended master secret", sessionHash, 48)));

    // The key block takes the randoms the other way round.
    auto keyBlock = tls12KeyBlock(kind, masterBytes, serverRandom, clientRandom, 136);
    // 136 bytes is no multiple of 16, 20, 32 or 48, so for each hash the last block is cut short.
    ASSERT_TRUE(keyBlock);
    EXPECT_EQ(test::toHex(keyBlock->span()),
              test::toHex(referencePrf(kind, masterBytes, "key expansion",
                                       concat(serverRandom, clientRandom), 136)));

    for (auto [sender, label] : {std::pair{FinishedSender::Client, "client finished"},
                                 std::pair{FinishedSender::Server, "server finished"}}) {
      auto verifyData = tls12FinishedVerifyData(kind, masterBytes, sender, sessionHash);
      ASSERT_TRUE(verifyData);
      EXPECT_EQ(test::toHex(*verifyData),
                test::toHex(referencePrf(kind, masterBytes, label, sessionHash, 12)));
    }
  }
}

TEST(Tls12PrfTest, HandshakeHashIsThePrfHashOrMd5AndSha1) {
  const Bytes messages = pattern(5000, 0x11);
  const struct {
    Tls12PrfKind kind;
    Bytes expected;
  } cases[] = {
      {Tls12PrfKind::Md5Sha1, referenceDigest("MD5-SHA1", messages)},
      {Tls12PrfKind::Sha256, referenceDigest("SHA256", messages)},
      {Tls12PrfKind::Sha384, referenceDigest("SHA384", messages)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    auto hash = tls12HandshakeHash(c.kind, messages);
    ASSERT_TRUE(hash);
    // Ties the length function, which the test above uses to size its session hash, to the size
    // really produced.
    EXPECT_EQ(hash->size(), tls12HandshakeHashLength(c.kind));
    EXPECT_EQ(test::toHex(*hash), test::toHex(c.expected));
  }
}

}  // namespace
}  // namespace vexa::tls
