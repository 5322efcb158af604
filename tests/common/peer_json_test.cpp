#include "common/peer_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vexa::json {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string serialized;  // the value read, when ok
};

TEST(ParseFirstValue, ReadsOnlyTheFirstValue) {
  const ParseCase cases[] = {
      {"object", R"({"a":1})", true, R"({"a":1})"},
      {"object then garbage", "{} trailing garbage", true, "{}"},
      {"object then a second object", R"({"a":1}{"a":2})", true, R"({"a":1})"},
      {"array then newline and more", "[1,2]\n[3]", true, "[1,2]"},
      {"leading whitespace", " \n\t{\"x\":true}", true, R"({"x":true})"},
      {"top-level number", "123", true, "123"},
      {"top-level number then space and garbage", "123 abc", true, "123"},
      {"top-level string", R"("text")", true, R"("text")"},
      {"top-level null", "null", true, "null"},
      {"empty text", "", false, ""},
      {"whitespace only", "  \n ", false, ""},
      {"unterminated object", R"({"a":1)", false, ""},
      {"missing value", R"({"a":})", false, ""},
      {"single quotes", "{'a':1}", false, ""},
      {"bare word", "hello", false, ""},
      {"trailing comma", "[1,]", false, ""},
      {"nested to the limit", std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), true,
       std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')},
      {"nested past the limit", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseFirstValue(c.text);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? bj::serialize(*result) : result.error().message());
    if (c.ok) {
      EXPECT_EQ(bj::serialize(*result), c.serialized);
    } else {
      EXPECT_FALSE(result.error().message().empty());
      EXPECT_TRUE(result.error().code());
    }
  }
}

// Well-formed UTF-8 passes unchanged; every byte of anything else becomes
// U+FFFD on its own.
TEST(ValidUtf8, ReplacesEachByteOutsideAWellFormedSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"code-42", "code-42"},
      {"\xD0\x9A\xD0\xBE\xD0\xB4", "\xD0\x9A\xD0\xBE\xD0\xB4"},  // Cyrillic
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},                      // U+1F511
      {"a\xff" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xED\xA0\x80", r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", r + r},                  // cut short
      {"\xE2\x82" "A", r + r + "A"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(validUtf8(text), expected);
  }
}

TEST(MatchField, ExactMatchPreferredOverLetterCase) {
  constexpr std::array<std::string_view, 4> fields{"Port", "port", "user_name", "Mode"};
  struct Case {
    const char* key;
    int index;
  };
  const Case cases[] = {
      {"port", 1},       // exact, although "Port" comes first
      {"Port", 0},       // exact
      {"PORT", 0},       // case-insensitive: first of the two
      {"USER_NAME", 2},  // case-insensitive
      {"mode", 3},
      {"user-name", -1},  // not a letter-case difference
      {"ports", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(matchField(c.key, fields), c.index);
  }
}

struct IntCase {
  const char* name;
  const char* json;
  bool ok;
  int64_t expected;  // the value after the read (unchanged is kSentinel)
};

constexpr int64_t kSentinel = 4242;

TEST(ReadInt64, AcceptsOnlyIntegersInRange) {
  const IntCase cases[] = {
      {"positive", "1080", true, 1080},
      {"zero", "0", true, 0},
      {"negative", "-5", true, -5},
      {"largest", "9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"smallest", "-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"null leaves the value", "null", true, kSentinel},
      {"one past the largest", "9223372036854775808", false, kSentinel},
      {"largest unsigned", "18446744073709551615", false, kSentinel},
      {"beyond unsigned", "18446744073709551616", false, kSentinel},
      {"fraction", "1.5", false, kSentinel},
      {"exponent", "1e3", false, kSentinel},
      {"numeric string", "\"42\"", false, kSentinel},
      {"bool", "true", false, kSentinel},
      {"object", "{}", false, kSentinel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parseFirstValue(c.json);
    ASSERT_TRUE(v.ok());
    int64_t out = kSentinel;
    const auto r = readInt64(*v, "local.socks5_port", out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(out, c.expected);
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("local.socks5_port"), std::string::npos)
          << r.error().message();
    }
  }
}

TEST(ReadBoolAndString, TypeChecksAndNull) {
  bool flag = true;
  EXPECT_TRUE(readBool(bj::value(false), "a", flag).ok());
  EXPECT_FALSE(flag);
  EXPECT_TRUE(readBool(bj::value(nullptr), "a", flag).ok());
  EXPECT_FALSE(flag);
  const auto wrong = readBool(bj::value("true"), "debug", flag);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("string"), std::string::npos) << wrong.error().message();
  EXPECT_NE(wrong.error().message().find("debug"), std::string::npos) << wrong.error().message();

  std::string text = "before";
  EXPECT_TRUE(readString(bj::value(nullptr), "s", text).ok());
  EXPECT_EQ(text, "before");
  EXPECT_TRUE(readString(bj::value("after"), "s", text).ok());
  EXPECT_EQ(text, "after");
  EXPECT_FALSE(readString(bj::value(5), "s", text).ok());
  EXPECT_EQ(text, "after");
}

TEST(TypeName, NamesEachKind) {
  EXPECT_EQ(typeName(bj::value(nullptr)), "null");
  EXPECT_EQ(typeName(bj::value(true)), "bool");
  EXPECT_EQ(typeName(bj::value(int64_t{1})), "number");
  EXPECT_EQ(typeName(bj::value(uint64_t{1})), "number");
  EXPECT_EQ(typeName(bj::value(1.5)), "number");
  EXPECT_EQ(typeName(bj::value("x")), "string");
  EXPECT_EQ(typeName(bj::value(bj::array{})), "array");
  EXPECT_EQ(typeName(bj::value(bj::object{})), "object");
}

}  // namespace
}  // namespace vexa::json
