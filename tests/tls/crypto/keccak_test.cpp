// Known answers for SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (computed with
// Python's hashlib), at the lengths where the padding changes shape: empty,
// "abc", one byte short of the rate (the domain bits and the final pad bit
// share a byte), exactly the rate (the padding fills a block of its own) and
// several blocks.
#include "tls/crypto/keccak.hpp"

#include "tls/hex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::toHex;

// The input of `length` bytes 0, 1, 2, ... taken modulo 251.
std::vector<uint8_t> pattern(std::size_t length) {
  std::vector<uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

enum class Fn { Sha3_256, Sha3_512, Shake128, Shake256 };

// Hashes `input` with `fn`; the SHAKE functions give `outLength` bytes.
std::vector<uint8_t> digest(Fn fn, std::span<const uint8_t> input, std::size_t outLength) {
  switch (fn) {
    case Fn::Sha3_256: {
      auto d = sha3_256(input);
      return {d.begin(), d.end()};
    }
    case Fn::Sha3_512: {
      auto d = sha3_512(input);
      return {d.begin(), d.end()};
    }
    case Fn::Shake128: {
      std::vector<uint8_t> out(outLength);
      shake128(input, out);
      return out;
    }
    case Fn::Shake256: {
      std::vector<uint8_t> out(outLength);
      shake256(input, out);
      return out;
    }
  }
  return {};
}

const std::string kShake128Abc400 =
    "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc844c50af32acd3f2cdd066568706f"
    "509bc1bdde58295dae3f891a9a0fca5783789a41f8611214ce612394df286a62d1a2252aa94db9c538956c717dc2"
    "bed4f232a0294c857c730aa16067ac1062f1201fb0d377cfb9cde4c63599b27f3462bba4a0ed296c801f9ff7f573"
    "02bb3076ee145f97a32ae68e76ab66c48d51675bd49acc29082f5647584e6aa01b3f5af057805f973ff8ecb8b226"
    "ac32ada6f01c1fcd4818cb006aa5b4cdb3611eb1e533c8964cacfdf31012cd3fb744d02225b988b475375faad996"
    "eb1b9176ecb0f8b2871723d6dbb804e23357e50732f5cfc904b1319795000d7361d9e5e1b77b4b8f5774aa1482cf"
    "a58f83096bdb2e06a3eed543a38919b57ecbec737f4086be007f8ef80094ceea8807193d46e9be540b6e99b4c1c7"
    "1507095028a024e8d39aa8f4c5854cedd50d30a223e7d54e9a24f0a2526b31002afbd1b4ebea69c8400c3deb4c1c"
    "35d6dbb75651b284076f5fde47b4a0586ee173e30bd4d08f2bc59c6114bdd745";
const std::string kShake256Abc400 =
    "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e"
    "1faa9f8726e462a12a4feb06bd8801e751e41385141204f329979fd3047a13c5657724ada64d2470157b3cdc2886"
    "20944d78dbcddbd912993f0913f164fb2ce95131a2d09a3e6d51cbfc622720d7a75c6334e8a2d7ec71a7cc29cf0e"
    "a610eeff1a588290a53000faa79932becec0bd3cd0b33a7e5d397fed1ada9442b99903f4dcfd8559ed3950faf40f"
    "e6f3b5d710ed3b677513771af6bfe11934817e8762d9896ba579d88d84ba7aa3cdc7055f6796f195bd9ae788f2f5"
    "bb96100d6bbaff7fbc6eea24d4449a2477d172a5507dcc931412fc346b1bb39b878330e026b12ddf384af3334560"
    "ea1d363966caa7d8ddcbec7da52b42215c11d5f8ee57f341e399343ce63a752fc5edec99124a0eb314403e5f358b"
    "8b83d05be2d2970099284b00dcc33d7c753d1f752ab743325bc53d91aa671e50f9c3f93abf6e9662f90145c61954"
    "f2abbd26edad1553ea3a626f359e8f79ade16384e151755c47e822fc74c5d710";

TEST(Keccak, KnownAnswers) {
  const struct {
    const char* name;
    Fn fn;
    std::vector<uint8_t> input;
    std::string expected;  // SHAKE rows: the first 64 bytes, except the long ones
  } cases[] = {
      {"sha3-256 empty", Fn::Sha3_256, {},
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256 abc", Fn::Sha3_256, bytesOf("abc"),
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-256 rate-1", Fn::Sha3_256, pattern(135),
       "fded8fd9d6551c601eeb3b7c6bc5e5cfd8aad1d015b7e9aaa9c9b9475231d5e2"},
      {"sha3-256 rate", Fn::Sha3_256, pattern(136),
       "cf3ccff92480a29160c2d38317c430e14749bfee1788106957dfe73f8c4930e5"},
      {"sha3-256 500", Fn::Sha3_256, pattern(500),
       "495689a003b0b1a4ec4572335ed2d96510cac163d6cc7e83daa73d9b555a2fd5"},
      {"sha3-512 empty", Fn::Sha3_512, {},
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"sha3-512 abc", Fn::Sha3_512, bytesOf("abc"),
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {"sha3-512 rate-1", Fn::Sha3_512, pattern(71),
       "3ccc850d53a1287af7b4560b2ef0d43eb5d9a80d62a0e9cf1dbc040135921104"
       "d4395168e90bfc871773ebb34bca1bd67056e1cc7dc7a48ff7c3167d389f117c"},
      {"sha3-512 rate", Fn::Sha3_512, pattern(72),
       "5d63f2bbe971a983ac6847480106e4e1264ee3a0befd79954914e1d86e795b2e"
       "18238f12fc5e46cb9cc78efdec610a93647cc04e1c23d8caaa6a58c21dd26c07"},
      {"sha3-512 500", Fn::Sha3_512, pattern(500),
       "f7aca9a50e9bd1207509d43bf9f9dfc980988f2e073b2756b17f003567182174"
       "330f2f8d04bd0527fb7f7312c8769362dbcba91c35f87f25fe0ce5b528a38e4d"},
      {"shake128 empty", Fn::Shake128, {},
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"
       "3cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e2"},
      {"shake128 abc", Fn::Shake128, bytesOf("abc"), kShake128Abc400},
      {"shake128 rate-1", Fn::Shake128, pattern(167),
       "1e552791cc4e93a0d4a8dc47ae49228c2faa869e40e628f6ace477aec3f1ca7a"
       "efe1c1245cf82c265168ad2985121aedd72335ae1187a36742c746cf2b40cb30"},
      {"shake128 rate", Fn::Shake128, pattern(168),
       "f15277eb61c4908d44a2853f3cde071ae2ed7a23461fbe162a1a98cf6875059c"
       "06ffeebfca31afd9976e5592a3e7e5e94a665a8befa4b64a7f089cc0f3572403"},
      {"shake128 500", Fn::Shake128, pattern(500),
       "ed9a5f1ed895f8f7cbad5bf512be2d884ffc10ee917ab8d4188b846b8063f533"
       "4c84b81305d237c17be1f2149a09c0bc2a0cac85cfe50337b3294f6930db2518"},
      {"shake256 empty", Fn::Shake256, {},
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake256 abc", Fn::Shake256, bytesOf("abc"), kShake256Abc400},
      {"shake256 rate-1", Fn::Shake256, pattern(135),
       "c45dae624ad8a2f5aa7bac9d7557737fd91c96eedb70a6be5574d57a844eade0"
       "7f4056bf081a1098101cea8132188c422136feb4687d1e2209f3fd28bedfb8f4"},
      {"shake256 rate", Fn::Shake256, pattern(136),
       "b7ff4073b3f5a8eabd6e17705ca7f6761a31058f9df781a6a47e3a3063b9d67a"
       "757e8dbf043dac48d2154e46d59c0b9e8bc36ba035153691fbe83b9eff5dae4a"},
      {"shake256 500", Fn::Shake256, pattern(500),
       "20a1c001eb6aee7535706c02dbe70f2a39d87d3fda665f89706bea6211025657"
       "95a44c9347d59b0cb70ea20fae3a4b31f2894a9f4a5aeca9df6c6b3bb4537c5d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(digest(c.fn, c.input, c.expected.size() / 2)), c.expected);
  }
}

// Absorbing in two pieces, split at every position, gives the one-piece
// answer: whole blocks and single bytes take different paths into the state.
TEST(Keccak, AbsorbSplitAnywhereMatchesOnePiece) {
  const auto input = pattern(500);
  const std::string expected = "495689a003b0b1a4ec4572335ed2d96510cac163d6cc7e83daa73d9b555a2fd5";
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    Sha3_256 h;
    h.absorb(std::span(input).first(split));
    h.absorb(std::span(input).subspan(split));
    ASSERT_EQ(toHex(h.finish()), expected);
  }
}

// Squeezing 400 bytes in pieces of various sizes (within a block, across the
// rate boundary, empty pieces) gives the same stream as squeezing it at once.
TEST(Keccak, SqueezeInPiecesMatchesOnePiece) {
  const std::vector<std::vector<std::size_t>> splits = {
      {400}, {1, 399}, {0, 167, 1, 0, 232}, {135, 2, 263}, {168, 168, 64},
      {136, 136, 128}, {7, 7, 7, 7, 7, 365}, {200, 200}};
  for (const auto& pieces : splits) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    Shake128 x128;
    Shake256 x256;
    x128.absorb(bytesOf("abc"));
    x256.absorb(bytesOf("abc"));
    std::vector<uint8_t> out128(400), out256(400);
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      x128.squeeze(std::span(out128).subspan(at, n));
      x256.squeeze(std::span(out256).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(toHex(out128), kShake128Abc400);
    EXPECT_EQ(toHex(out256), kShake256Abc400);
  }
}

TEST(Keccak, ResetStartsOverAndAbsorbAfterSqueezeIsAFault) {
  Shake256 x;
  x.absorb(bytesOf("not this"));
  uint8_t byte;
  x.squeeze(std::span(&byte, 1));
  EXPECT_THROW(x.absorb(bytesOf("abc")), std::logic_error);
  x.reset();
  x.absorb(bytesOf("abc"));
  std::vector<uint8_t> out(400);
  x.squeeze(out);
  EXPECT_EQ(toHex(out), kShake256Abc400);
}

}  // namespace
}  // namespace vexa::tls
