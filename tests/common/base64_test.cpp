/*
 * Checks base64 decoding against a table of good and bad inputs, then encoding with a decode back
 * to the original bytes.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Base64, Table) {
  // Line breaks inside the text are skipped, but a space is an error, as are missing padding, data
  // after padding and the URL-safe dash.
  const struct {
    const char* text;
    const char* decoded;  // nullptr: an error
  } cases[] = {
      {"", ""},           {"Zg==", "f"},      {"Zm8=", "fo"},     {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9v\r\nYmFy", "foobar"},
      {"Zg", nullptr},    {"Zg=", nullptr},   {"Z===", nullptr},  {"Zg==Zg==", nullptr},
      {"Zm9v YmFy", nullptr}, {"Zm9-", nullptr}, {"====", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeBase64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(*decoded, c.decoded);
    } else {
      EXPECT_FALSE(decoded.ok());
    }
  }
}

TEST(Base64, EncodingRoundTrips) {
  // Bytes are held as string_view so that a case can give its length and keep a zero byte in the
  // middle.
  const struct {
    std::string_view bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string_view("\xff\x00\xfe", 3), "/wD+"},
               {R"({"k":"key1"})", "eyJrIjoia2V5MSJ9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(*decodeBase64(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace vexa
