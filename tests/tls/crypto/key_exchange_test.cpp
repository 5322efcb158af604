// Key exchanges against an OpenSSL peer (and, for the hybrid, the ML-KEM
// encapsulation beside OpenSSL's X25519): both sides agree for every group,
// seeded sources reproduce the shares, and every kind of bad server share is
// refused with the alert it calls for.
#include "tls/crypto/key_exchange.hpp"

#include "tls/crypto/mlkem768.hpp"
#include "tls/crypto/x25519_mlkem768.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vexa::tls::key_exchange_test {
namespace {

using test::fromHex;
using test::toHex;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The server side of an ECDHE or X25519 exchange, made by OpenSSL alone.
class OpenSslPeer {
 public:
  explicit OpenSslPeer(uint16_t group) {
    if (group == group::kX25519 || group == group::kX25519MlKem768) {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    } else {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(group)));
    }
    if (!key_) throw std::runtime_error("peer key generation failed");
  }

  // The peer's public key as TLS carries it: raw for X25519, the
  // uncompressed point for the NIST curves.
  std::vector<uint8_t> publicShare() const {
    std::vector<uint8_t> out(200);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        out.data(), out.size(), &length) != 1) {
      throw std::runtime_error("peer public key");
    }
    out.resize(length);
    return out;
  }

  // The secret with the client's share (for the hybrid: its X25519 half).
  std::vector<uint8_t> derive(std::span<const uint8_t> clientShare) const {
    PkeyPtr client;
    if (EVP_PKEY_is_a(key_.get(), "X25519")) {
      client.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, clientShare.data(),
                                               clientShare.size()));
    } else {
      client.reset(EVP_PKEY_new());
      if (client && (EVP_PKEY_copy_parameters(client.get(), key_.get()) != 1 ||
                     EVP_PKEY_set1_encoded_public_key(client.get(), clientShare.data(),
                                                      clientShare.size()) != 1)) {
        client.reset();
      }
    }
    if (!client) throw std::runtime_error("client share refused by the peer");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), client.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
      throw std::runtime_error("peer derivation set-up");
    }
    std::vector<uint8_t> secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
      throw std::runtime_error("peer derivation");
    }
    secret.resize(length);
    return secret;
  }

 private:
  static const char* curveName(uint16_t group) {
    switch (group) {
      case group::kSecp256r1: return "P-256";
      case group::kSecp384r1: return "P-384";
      case group::kSecp521r1: return "P-521";
      default: throw std::invalid_argument("no curve");
    }
  }

  PkeyPtr key_;
};

struct GroupCase {
  uint16_t group;
  std::size_t clientShareSize;
  std::size_t serverShareSize;
  std::size_t secretSize;
};

const GroupCase kGroups[] = {
    {group::kX25519, 32, 32, 32},
    {group::kSecp256r1, 65, 65, 32},
    {group::kSecp384r1, 97, 97, 48},
    {group::kSecp521r1, 133, 133, 66},
    {group::kX25519MlKem768, 1216, 1120, 64},
};

std::unique_ptr<KeyExchange> make(uint16_t group, RandomSource& random) {
  auto exchange = makeKeyExchange(group, random);
  if (!exchange) throw std::runtime_error(exchange.error().message());
  return std::move(*exchange);
}

// The server's answer to `client` and the secret both sides should reach.
struct ServerAnswer {
  std::vector<uint8_t> share;
  std::vector<uint8_t> secret;
};

ServerAnswer answer(uint16_t group, const KeyExchange& client) {
  if (group != group::kX25519MlKem768) {
    OpenSslPeer peer(group);
    return {peer.publicShare(), peer.derive(client.publicShare())};
  }
  // Hybrid: ML-KEM ciphertext || X25519 public key; secret ML-KEM || X25519.
  const auto share = client.publicShare();
  const auto ek = share.first<mlkem768::kEncapsulationKeySize>();
  std::array<uint8_t, mlkem768::kMessageSize> m;
  m.fill(0x42);
  auto encapsulation = mlkem768::encapsulate(ek, m);
  if (!encapsulation) throw std::runtime_error("encapsulation");
  OpenSslPeer x25519(group::kX25519);
  ServerAnswer out;
  out.share.assign(encapsulation->ciphertext.begin(), encapsulation->ciphertext.end());
  const auto x25519Public = x25519.publicShare();
  out.share.insert(out.share.end(), x25519Public.begin(), x25519Public.end());
  const auto ss = encapsulation->sharedSecret.span();
  out.secret.assign(ss.begin(), ss.end());
  const auto x25519Secret = x25519.derive(share.last<32>());
  out.secret.insert(out.secret.end(), x25519Secret.begin(), x25519Secret.end());
  return out;
}

TEST(KeyExchange, BothSidesAgreeForEveryGroup) {
  SystemRandom random;
  for (const GroupCase& c : kGroups) {
    SCOPED_TRACE(std::string(groupName(c.group)));
    ASSERT_TRUE(isSupportedKeyExchangeGroup(c.group));
    EXPECT_EQ(peerShareSize(c.group), c.serverShareSize);
    auto client = make(c.group, random);
    EXPECT_EQ(client->group(), c.group);
    ASSERT_EQ(client->publicShare().size(), c.clientShareSize);
    if (c.clientShareSize == 1 + 2 * c.secretSize) {
      EXPECT_EQ(client->publicShare()[0], 0x04);  // uncompressed point
    }

    const ServerAnswer server = answer(c.group, *client);
    ASSERT_EQ(server.share.size(), c.serverShareSize);
    auto secret = client->finish(server.share);
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    EXPECT_EQ(secret->size(), c.secretSize);
    EXPECT_EQ(toHex(secret->span()), toHex(server.secret));

    // finish keeps the key: a second call gives the same secret.
    auto again = client->finish(server.share);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(toHex(again->span()), toHex(secret->span()));
  }
}

TEST(KeyExchange, ASeedReproducesTheShare) {
  std::array<uint8_t, 32> seedA{}, seedB{};
  seedB[0] = 1;
  for (const GroupCase& c : kGroups) {
    SCOPED_TRACE(std::string(groupName(c.group)));
    SeededRandom a1(seedA), a2(seedA), b(seedB);
    const auto first = make(c.group, a1);
    const auto second = make(c.group, a2);
    const auto other = make(c.group, b);
    EXPECT_EQ(toHex(first->publicShare()), toHex(second->publicShare()));
    EXPECT_NE(toHex(first->publicShare()), toHex(other->publicShare()));
  }
}

TEST(KeyExchange, UnknownGroupsHaveNoKeyExchange) {
  SystemRandom random;
  for (uint16_t group : {uint16_t{0x0000}, uint16_t{0x001E}, uint16_t{0x0100}, uint16_t{0x0A0A},
                         uint16_t{0x6399}}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(isSupportedKeyExchangeGroup(group));
    EXPECT_EQ(peerShareSize(group), 0u);
    EXPECT_EQ(groupName(group), "unknown");
    auto exchange = makeKeyExchange(group, random);
    ASSERT_FALSE(exchange.ok());
    EXPECT_EQ(exchange.error().code(), TlsErrc::SentInternalError);
  }
}

// One refusal: the server share and the code it must fail with.
struct BadShare {
  std::string name;
  uint16_t group;
  std::vector<uint8_t> share;
  TlsErrc expected;
};

std::vector<uint8_t> repeat(uint8_t byte, std::size_t n) { return std::vector<uint8_t>(n, byte); }

std::vector<BadShare> badShares() {
  std::vector<BadShare> cases;
  const auto decode = TlsErrc::SentDecodeError;
  const auto illegal = TlsErrc::SentIllegalParameter;

  // Wrong lengths for every group: empty, one short, one long.
  for (const GroupCase& c : kGroups) {
    const std::string group(groupName(c.group));
    cases.push_back({group + " empty", c.group, {}, decode});
    cases.push_back({group + " one byte short", c.group, repeat(0x04, c.serverShareSize - 1),
                     decode});
    cases.push_back({group + " one byte long", c.group, repeat(0x04, c.serverShareSize + 1),
                     decode});
  }

  // X25519 points of small order (RFC 7748 section 6.1): each gives the
  // all-zero secret. Little-endian u-coordinates 0, 1, the two points of
  // order 8, p - 1, p and p + 1, and 0 with the (ignored) top bit set.
  const char* smallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* hex : smallOrder) {
    cases.push_back({std::string("x25519 small order ") + hex, group::kX25519, fromHex(hex),
                     illegal});
    // The hybrid's X25519 half: the ML-KEM ciphertext part cannot fail.
    auto hybrid = repeat(0x55, mlkem768::kCiphertextSize);
    const auto point = fromHex(hex);
    hybrid.insert(hybrid.end(), point.begin(), point.end());
    cases.push_back({std::string("X25519MLKEM768 small order ") + hex, group::kX25519MlKem768,
                     hybrid, illegal});
  }

  // NIST curves: start from a valid point and break it.
  for (uint16_t g : {group::kSecp256r1, group::kSecp384r1, group::kSecp521r1}) {
    const std::string group(groupName(g));
    const auto valid = OpenSslPeer(g).publicShare();
    auto offCurve = valid;
    offCurve.back() ^= 1;  // y + 1 or y - 1: no longer a solution for x
    cases.push_back({group + " point off the curve", g, offCurve, illegal});
    for (uint8_t prefix : {uint8_t{0x00}, uint8_t{0x02}, uint8_t{0x03}, uint8_t{0x06},
                           uint8_t{0x07}}) {
      auto wrongForm = valid;
      wrongForm[0] = prefix;  // compressed (2, 3), hybrid (6, 7) or infinity (0) forms
      cases.push_back({group + " prefix " + std::to_string(prefix), g, wrongForm, illegal});
    }
    auto zeros = repeat(0, valid.size());
    zeros[0] = 0x04;  // (0, 0) lies on none of these curves
    cases.push_back({group + " (0, 0)", g, zeros, illegal});
    auto ones = repeat(0xFF, valid.size());
    ones[0] = 0x04;  // coordinates above the field prime
    cases.push_back({group + " coordinates of all ones", g, ones, illegal});
  }
  return cases;
}

TEST(KeyExchange, RefusesBadServerShares) {
  SystemRandom random;
  for (const BadShare& c : badShares()) {
    SCOPED_TRACE(c.name);
    auto client = make(c.group, random);
    auto secret = client->finish(c.share);
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().code(), c.expected) << secret.error().message();
    EXPECT_TRUE(secret.error().message().starts_with("tls: ")) << secret.error().message();
  }
}

TEST(SecretBuffer, MovesItsBytesAndLeavesTheSourceEmpty) {
  std::vector<uint8_t> bytes{1, 2, 3};
  SecretBuffer a(std::move(bytes));
  EXPECT_TRUE(bytes.empty());
  SecretBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 3u);
  SecretBuffer c(2);
  c = std::move(b);
  EXPECT_EQ(toHex(c.span()), "010203");
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace vexa::tls::key_exchange_test
