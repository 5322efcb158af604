/*
 * Checks how an API token is derived from a base64 setting and a key: the setting is decoded and
 * each byte XORed with the key, which starts over when it runs out. An empty setting yields the
 * key itself, and undecodable text yields an error with the position.
 */
#include "central/api_token.hpp"

#include <gtest/gtest.h>

namespace vexa::central {
namespace {

constexpr std::string_view kKey = "abcdefghijklmnopqrstuvw";  // 23 bytes

TEST(ApiToken, EmptySettingGivesTheScrambleKeyItself) {
  auto token = deriveApiToken("", kKey);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, kKey);
}

TEST(ApiToken, DecodedBytesAreXoredWithTheRepeatingKey) {
  // 25 zero bytes: the token is the key, repeated from its start after 23.
  auto token = deriveApiToken("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", kKey);
  ASSERT_TRUE(token.ok()) << token.error().message();
  std::string expected(kKey);
  expected.append("ab");
  EXPECT_EQ(*token, expected);
  // "secret" scrambled with the key: s^a, e^b, ...
  std::string scrambled = "secret";
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= kKey[i];
  // The length is given because the bytes include zeros, at which a plain C string would end.
  EXPECT_EQ(scrambled, std::string("\x12\x07\x00\x16\x00\x12", 6));
  auto secret = deriveApiToken("EgcAFgAS", kKey);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, "secret");
}

TEST(ApiToken, InvalidBase64IsReported) {
  auto token = deriveApiToken("not base64!", kKey);
  ASSERT_FALSE(token.ok());
  // Byte 3 is the space, counted from zero.
  EXPECT_EQ(token.error().message(),
            "failed to decode encrypted token: illegal base64 data at input byte 3");
}

}  // namespace
}  // namespace vexa::central
