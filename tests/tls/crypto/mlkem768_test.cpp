// ML-KEM-768 and the X25519MLKEM768 key shares against the vectors of
// data/mlkem768.json (made by an independent implementation; its "about"
// member gives the layouts), plus the refusals and the implicit rejection
// that the vectors do not reach, and the modular arithmetic over its whole
// input range.
#include "tls/crypto/mlkem768.hpp"

#include "support/build_paths.hpp"
#include "tls/crypto/keccak.hpp"
#include "tls/crypto/x25519_mlkem768.hpp"
#include "tls/hex.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::toHex;

namespace json = boost::json;

const json::object& testData() {
  static const json::value data = [] {
    const std::string path =
        (vexa::test::besideTestProgram(VEXA_TESTDATA_DIR) / "mlkem768.json").string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return data.as_object();
}

const json::array& vectors(const char* group) { return testData().at(group).as_array(); }

std::vector<uint8_t> field(const json::value& vector, const char* name) {
  return fromHex(vector.at(name).as_string());
}

std::string hexField(const json::value& vector, const char* name) {
  return std::string(vector.at(name).as_string());
}

template <std::size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != N) throw std::length_error("test vector field of the wrong length");
  return std::span<const uint8_t, N>(bytes.data(), N);
}

// d || z of an ML-KEM vector.
std::vector<uint8_t> seedOf(const json::value& vector, const char* d, const char* z) {
  auto seed = field(vector, d);
  const auto zBytes = field(vector, z);
  seed.insert(seed.end(), zBytes.begin(), zBytes.end());
  return seed;
}

// J(z || ct): the secret decapsulation must give for a ciphertext it rejects.
std::string rejectionSecret(std::span<const uint8_t> z, std::span<const uint8_t> ct) {
  Shake256 j;
  j.absorb(z);
  j.absorb(ct);
  std::array<uint8_t, 32> out;
  j.squeeze(out);
  return toHex(out);
}

// Writes the 12-bit coefficient `index` (0..767) of an encapsulation key.
void setCoefficient(mlkem768::EncapsulationKey& ek, std::size_t index, uint16_t value) {
  uint8_t* p = ek.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(Mlkem768, TestDataHasEveryGroup) {
  EXPECT_EQ(vectors("mlkem768").size(), 12u);
  EXPECT_EQ(vectors("x25519mlkem768").size(), 4u);
}

TEST(Mlkem768, KeyGenerationMatchesVectors) {
  int index = 0;
  for (const auto& v : vectors("mlkem768")) {
    SCOPED_TRACE(index++);
    const auto seed = seedOf(v, "d", "z");
    const auto pair = mlkem768::generateKeyPair(fixed<mlkem768::kSeedSize>(seed));
    EXPECT_EQ(toHex(pair.encapsulationKey), hexField(v, "ek"));
    EXPECT_EQ(toHex(pair.decapsulationKey.span()), hexField(v, "dk"));
  }
}

TEST(Mlkem768, EncapsulationMatchesVectors) {
  int index = 0;
  for (const auto& v : vectors("mlkem768")) {
    SCOPED_TRACE(index++);
    const auto ek = field(v, "ek");
    const auto m = field(v, "m");
    auto result = mlkem768::encapsulate(fixed<mlkem768::kEncapsulationKeySize>(ek),
                                        fixed<mlkem768::kMessageSize>(m));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(toHex(result->ciphertext), hexField(v, "ct"));
    EXPECT_EQ(toHex(result->sharedSecret.span()), hexField(v, "ss"));
  }
}

// Decapsulation of the genuine ciphertext gives ss; of the tampered one, the
// vector's ss_tampered, which must also be J(z || ct_tampered).
TEST(Mlkem768, DecapsulationAndImplicitRejectionMatchVectors) {
  int index = 0;
  for (const auto& v : vectors("mlkem768")) {
    SCOPED_TRACE(index++);
    auto dk = mlkem768::decapsulationKeyFromBytes(field(v, "dk"));
    ASSERT_TRUE(dk.ok()) << dk.error().message();
    const auto ct = field(v, "ct");
    const auto tampered = field(v, "ct_tampered");
    EXPECT_EQ(toHex(mlkem768::decapsulate(*dk, fixed<mlkem768::kCiphertextSize>(ct)).span()),
              hexField(v, "ss"));
    const auto rejected = mlkem768::decapsulate(*dk, fixed<mlkem768::kCiphertextSize>(tampered));
    EXPECT_EQ(toHex(rejected.span()), hexField(v, "ss_tampered"));
    EXPECT_EQ(hexField(v, "ss_tampered"), rejectionSecret(field(v, "z"), tampered));
    EXPECT_NE(hexField(v, "ss_tampered"), hexField(v, "ss"));
  }
}

// One changed bit anywhere in the ciphertext yields J(z || ct'), never the
// real secret. A low bit of a compressed coefficient (0x01 at byte 0 and 960,
// 0x10 at bytes 500 and 1087) is absorbed by decryption as noise, so the
// message and the re-encryption come out as before and only the comparison
// of the whole ciphertext, up to its last byte, tells the change.
TEST(Mlkem768, ModifiedCiphertextYieldsRejectionSecret) {
  const auto& v = vectors("mlkem768").at(0);
  auto dk = mlkem768::decapsulationKeyFromBytes(field(v, "dk"));
  ASSERT_TRUE(dk.ok());
  const auto z = field(v, "z");
  const std::string realSecret = hexField(v, "ss");
  const struct {
    std::size_t byte;
    uint8_t bit;
  } flips[] = {{0, 0x01},   {0, 0x80},   {500, 0x10},  {959, 0x80},
               {960, 0x01}, {960, 0x08}, {1087, 0x10}, {1087, 0x80}};
  for (const auto& f : flips) {
    SCOPED_TRACE(::testing::Message() << "byte " << f.byte << " bit " << int{f.bit});
    auto ct = field(v, "ct");
    ct[f.byte] ^= f.bit;
    const auto secret = mlkem768::decapsulate(*dk, fixed<mlkem768::kCiphertextSize>(ct));
    EXPECT_EQ(toHex(secret.span()), rejectionSecret(z, ct));
    EXPECT_NE(toHex(secret.span()), realSecret);
  }
}

// The modulus check: a coefficient of q or more anywhere in t-hat is refused;
// q - 1 is the largest value accepted, and rho (the last 32 bytes) is free.
TEST(Mlkem768, EncapsulationKeyModulusCheck) {
  const auto original = field(vectors("mlkem768").at(0), "ek");
  const auto m = field(vectors("mlkem768").at(0), "m");
  const struct {
    std::size_t index;
    uint16_t value;
    bool accepted;
  } cases[] = {
      {0, 3329, false},   {1, 3329, false}, {255, 4095, false}, {256, 3330, false},
      {767, 4095, false}, {766, 3329, false}, {0, 3328, true},   {767, 3328, true},
      {300, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "coefficient " << c.index << " = " << c.value);
    mlkem768::EncapsulationKey ek;
    std::copy(original.begin(), original.end(), ek.begin());
    setCoefficient(ek, c.index, c.value);
    EXPECT_EQ(mlkem768::checkEncapsulationKey(ek).ok(), c.accepted);
    auto withMessage = mlkem768::encapsulate(ek, fixed<mlkem768::kMessageSize>(m));
    auto withRandom = mlkem768::encapsulate(ek);
    EXPECT_EQ(withMessage.ok(), c.accepted);
    EXPECT_EQ(withRandom.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(withMessage.error().message(),
                "ML-KEM-768 encapsulation key has a coefficient not below q");
    }
  }
  mlkem768::EncapsulationKey ek;
  std::copy(original.begin(), original.end(), ek.begin());
  std::fill(ek.end() - 32, ek.end(), 0xFF);
  EXPECT_TRUE(mlkem768::checkEncapsulationKey(ek).ok());
}

// The hash check on a decapsulation key taken from bytes: the length, the
// embedded encapsulation key and its hash are checked; the secret parts are
// not covered by it.
TEST(Mlkem768, DecapsulationKeyFromBytesChecksLengthAndHash) {
  const auto original = field(vectors("mlkem768").at(0), "dk");
  const struct {
    const char* name;
    std::size_t length;
    std::size_t flipByte;  // SIZE_MAX: none
    bool accepted;
  } cases[] = {
      {"intact", 2400, SIZE_MAX, true},
      {"short", 2399, SIZE_MAX, false},
      {"long", 2401, SIZE_MAX, false},
      {"empty", 0, SIZE_MAX, false},
      {"encapsulation key changed", 2400, 1152, false},
      {"rho changed", 2400, 2335, false},
      {"hash changed", 2400, 2336, false},
      {"secret vector changed", 2400, 0, true},
      {"z changed", 2400, 2399, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    bytes.resize(c.length, 0);
    if (c.flipByte != SIZE_MAX) bytes[c.flipByte] ^= 1;
    EXPECT_EQ(mlkem768::decapsulationKeyFromBytes(bytes).ok(), c.accepted);
  }
}

// Fresh keys and messages from the random source agree end to end, and two
// draws differ.
TEST(Mlkem768, RandomKeysRoundTrip) {
  std::vector<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    auto pair = mlkem768::generateKeyPair();
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    auto sent = mlkem768::encapsulate(pair->encapsulationKey);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    const auto received = mlkem768::decapsulate(pair->decapsulationKey, sent->ciphertext);
    EXPECT_EQ(toHex(received.span()), toHex(sent->sharedSecret.span()));
    seen.push_back(toHex(pair->encapsulationKey));
    seen.push_back(toHex(sent->ciphertext));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(Mlkem768Arithmetic, MontgomeryMultiplyOverAllPairs) {
  constexpr uint32_t q = mlkem768::detail::kQ;
  for (uint32_t a = 0; a < q; ++a) {
    for (uint32_t b = 0; b < q; ++b) {
      const uint32_t r = mlkem768::detail::montgomeryMultiply(static_cast<uint16_t>(a),
                                                              static_cast<uint16_t>(b));
      // r = a b 2^-16 mod q, fully reduced.
      if (r >= q || (r << 16) % q != a * b % q) {
        FAIL() << a << " * " << b << " gave " << r;
      }
    }
  }
}

// Compress and Decompress against exact rational rounding (halves up), for
// every input and the widths ML-KEM uses (11 is ML-KEM-1024's), and the
// round trip Compress(Decompress(y)) = y.
TEST(Mlkem768Arithmetic, CompressAndDecompressOverAllInputs) {
  constexpr uint64_t q = mlkem768::detail::kQ;
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    SCOPED_TRACE(d);
    const uint64_t twoD = uint64_t{1} << d;
    for (uint64_t x = 0; x < q; ++x) {
      // round(2^d x / q) = floor((2^(d+1) x + q) / 2q)
      const uint64_t expected = ((2 * twoD * x + q) / (2 * q)) % twoD;
      ASSERT_EQ(mlkem768::detail::compress(static_cast<uint16_t>(x), d), expected) << x;
    }
    for (uint64_t y = 0; y < twoD; ++y) {
      // round(q y / 2^d) = floor((2 q y + 2^d) / 2^(d+1))
      const uint64_t expected = (2 * q * y + twoD) / (2 * twoD);
      const uint16_t value = mlkem768::detail::decompress(static_cast<uint16_t>(y), d);
      ASSERT_EQ(value, expected) << y;
      ASSERT_EQ(mlkem768::detail::compress(value, d), y);
    }
  }
}

TEST(X25519MlKem768, SharesAndSecretMatchVectors) {
  int index = 0;
  for (const auto& v : vectors("x25519mlkem768")) {
    SCOPED_TRACE(index++);
    const auto seed = seedOf(v, "mlkem_d", "mlkem_z");
    const auto x25519 = field(v, "client_x25519_private");
    auto client = X25519MlKem768::fromSeeds(fixed<mlkem768::kSeedSize>(seed),
                                            fixed<X25519MlKem768::kX25519KeySize>(x25519));
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(toHex(client->clientShare()), hexField(v, "client_key_share"));
    auto secret = client->finish(field(v, "server_key_share"));
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    EXPECT_EQ(toHex(*secret), hexField(v, "shared_secret"));
  }
}

TEST(X25519MlKem768, FinishRefusesWrongLengths) {
  const auto& v = vectors("x25519mlkem768").at(0);
  const auto seed = seedOf(v, "mlkem_d", "mlkem_z");
  const auto x25519 = field(v, "client_x25519_private");
  auto client = X25519MlKem768::fromSeeds(fixed<mlkem768::kSeedSize>(seed),
                                          fixed<X25519MlKem768::kX25519KeySize>(x25519));
  ASSERT_TRUE(client.ok());
  const auto share = field(v, "server_key_share");
  for (std::size_t length : {std::size_t{0}, std::size_t{32}, std::size_t{1088},
                             std::size_t{1119}, std::size_t{1121}, std::size_t{1216}}) {
    SCOPED_TRACE(length);
    auto bytes = share;
    bytes.resize(length, 0);
    auto secret = client->finish(bytes);
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().message(),
              fmt::format("X25519MLKEM768 server key share is {} bytes long, not 1120", length));
  }
}

// X25519 public keys of small order make the X25519 result all zeros; finish
// refuses them even though the ML-KEM part is genuine.
TEST(X25519MlKem768, FinishRefusesSmallOrderX25519Keys) {
  const auto& v = vectors("x25519mlkem768").at(0);
  const auto seed = seedOf(v, "mlkem_d", "mlkem_z");
  const auto x25519 = field(v, "client_x25519_private");
  auto client = X25519MlKem768::fromSeeds(fixed<mlkem768::kSeedSize>(seed),
                                          fixed<X25519MlKem768::kX25519KeySize>(x25519));
  ASSERT_TRUE(client.ok());
  const auto share = field(v, "server_key_share");
  // u = 0 and u = 1, both of small order.
  for (uint8_t first : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{first});
    auto bytes = share;
    std::fill(bytes.end() - 32, bytes.end(), 0);
    bytes[bytes.size() - 32] = first;
    EXPECT_FALSE(client->finish(bytes).ok());
  }
}

// A client with fresh keys against a server side built here from the
// encapsulation and OpenSSL's X25519: both ends get the same 64 bytes. A
// changed ciphertext still completes, with another ML-KEM half.
TEST(X25519MlKem768, RandomKeysAgreeWithServerSide) {
  auto client = X25519MlKem768::generate();
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto other = X25519MlKem768::generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(toHex(client->clientShare()), toHex(other->clientShare()));

  const auto share = client->clientShare();
  auto sent = mlkem768::encapsulate(share.first<mlkem768::kEncapsulationKeySize>());
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> server(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(server);
  const auto clientX25519 = share.last<32>();
  std::unique_ptr<EVP_PKEY, PkeyFree> clientKey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, clientX25519.data(), clientX25519.size()));
  ASSERT_TRUE(clientKey);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(server.get(), nullptr));
  std::array<uint8_t, 32> x25519Secret;
  std::size_t length = x25519Secret.size();
  ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), clientKey.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx.get(), x25519Secret.data(), &length), 1);

  std::vector<uint8_t> serverShare(sent->ciphertext.begin(), sent->ciphertext.end());
  serverShare.resize(X25519MlKem768::kServerShareSize);
  length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(server.get(), serverShare.data() + 1088, &length), 1);

  auto secret = client->finish(serverShare);
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_EQ(toHex(*secret), toHex(sent->sharedSecret.span()) + toHex(x25519Secret));

  serverShare[10] ^= 1;
  auto changed = client->finish(serverShare);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_NE(toHex(std::span(*changed).first(32)), toHex(sent->sharedSecret.span()));
  EXPECT_EQ(toHex(std::span(*changed).last(32)), toHex(x25519Secret));
}

}  // namespace
}  // namespace vexa::tls
