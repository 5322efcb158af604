/*
 * Checks how decodeConfig turns JSON text into a configuration. Two tests read the built-in text
 * from a file beside the test program, one comparing its decoded values and the other the order of
 * its keys. The remaining tests pass small literals that pin down key matching, repeated keys,
 * trailing text, nulls and the wording of failures. The tests share no state, since each one
 * decodes its own text.
 */
#include "core/config.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vexa {
namespace {

// An unreadable file is not reported here: the stream copy adds nothing and the result is an empty
// string. The tests then fail at their first ASSERT, in the decoder or in the key search.
std::string builtInText() {
  std::ifstream in(vexa::test::besideTestProgram(VEXA_DEFAULT_CONFIG_PATH));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Config, BuiltInTextHoldsExactlyTheDefaults) {
  auto config = decodeConfig(builtInText());
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Local.SOCKS5Port, 1080);
  EXPECT_EQ(config->Local.UDPPort, 1081);
  EXPECT_EQ(config->Local.BindAddr, "127.0.0.1");
  EXPECT_FALSE(config->Advanced.Debug);
  EXPECT_EQ(config->Advanced.Timeout, 120);
  EXPECT_EQ(config->Advanced.MaxConnections, 500);
  EXPECT_EQ(config->Advanced.ConnectTimeout, 30);
  EXPECT_EQ(config->Advanced.IdleTimeout, 120);
  EXPECT_EQ(config->Advanced.MaxUDPWorkers, 20);
  EXPECT_EQ(config->Advanced.ControlPort, 1082);
  EXPECT_TRUE(config->Advanced.RandomizeTLS);
}

TEST(Config, BuiltInTextKeepsTheDocumentedKeyOrder) {
  const std::string text = builtInText();
  const char* keys[] = {"\"local\"",    "\"socks5_port\"",     "\"udp_port\"",
                        "\"bind_addr\"", "\"advanced\"",       "\"debug\"",
                        "\"timeout\"",  "\"max_connections\"", "\"connect_timeout\"",
                        "\"idle_timeout\"", "\"max_udp_workers\"", "\"control_port\"",
                        "\"randomize_tls\""};
  size_t at = 0;
  // Each search starts where the previous key was found, so a key that appears only earlier in the
  // text counts as missing. The quotes are part of the needle, which keeps "timeout" from matching
  // inside "connect_timeout".
  for (const char* key : keys) {
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(Config, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  auto config = decodeConfig(
      R"({"LOCAL":{"Socks5_Port":2080,"extra":[1,2]},"Advanced":{"DEBUG":true,"nope":{}},"more":1})");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Local.SOCKS5Port, 2080);
  EXPECT_TRUE(config->Advanced.Debug);
  EXPECT_EQ(config->Local.UDPPort, 0) << "missing keys leave the zero value";
}

// Both spellings name one field because case is ignored, so the value 1 is stored first and then
// replaced by 2.
TEST(Config, LaterMemberForTheSameFieldWins) {
  auto config = decodeConfig(R"({"local":{"socks5_port":1,"SOCKS5_PORT":2}})");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Local.SOCKS5Port, 2);
}

// The trailing word is not valid JSON, so success shows that nothing after the first closing brace
// is parsed.
TEST(Config, OnlyTheFirstJsonValueIsRead) {
  auto config = decodeConfig(R"({"local":{"socks5_port":7}} {"local":{"socks5_port":8}} junk)");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Local.SOCKS5Port, 7);
}

TEST(Config, NullLeavesFieldsAsTheyAre) {
  auto config = decodeConfig(R"({"local":null,"advanced":{"debug":null,"timeout":5}})");
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->Advanced.Debug);
  EXPECT_EQ(config->Advanced.Timeout, 5);
}

// Each messagePart is a fragment that the error text must contain; for a bad field it is the
// lower-case dotted path. The value 9223372036854775808 is one more than the largest signed 64-bit
// integer, so it has to be refused and not wrapped.
TEST(Config, UndecodableTextsFail) {
  const struct {
    const char* name;
    const char* text;
    const char* messagePart;
  } cases[] = {
      {"empty", "", "json"},
      {"truncated", R"({"local":{"socks5_port":10)", "json"},
      {"not an object", "[1,2]", "array"},
      {"string for integer", R"({"local":{"socks5_port":"1080"}})", "local.socks5_port"},
      {"fraction for integer", R"({"advanced":{"timeout":1.5}})", "advanced.timeout"},
      {"integer too large", R"({"advanced":{"timeout":9223372036854775808}})", "advanced.timeout"},
      {"integer for bool", R"({"advanced":{"debug":1}})", "advanced.debug"},
      {"number for text", R"({"local":{"bind_addr":127}})", "local.bind_addr"},
      {"section not an object", R"({"advanced":true})", "advanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decodeConfig(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().message().find(c.messagePart), std::string::npos)
        << config.error().message();
  }
}

}  // namespace
}  // namespace vexa
