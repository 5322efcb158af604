#include "common/target_address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vexa {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Sixteen bytes from eight 16-bit groups.
Bytes16 fromGroups(std::array<uint16_t, 8> groups) {
  Bytes16 out{};
  for (size_t i = 0; i < groups.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return out;
}

TEST(Ipv4Text, DottedDecimal) {
  const std::array<uint8_t, 4> address{192, 0, 2, 255};
  EXPECT_EQ(ipv4Text(address), "192.0.2.255");
  const std::array<uint8_t, 4> zero{};
  EXPECT_EQ(ipv4Text(zero), "0.0.0.0");
}

struct Ipv6Case {
  const char* name;
  std::array<uint16_t, 8> groups;
  std::string text;
};

TEST(Ipv6Text, CanonicalForm) {
  const Ipv6Case cases[] = {
      {"unspecified", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {"loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"trailing run", {1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {"middle run", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"lower case, no leading zeros",
       {0x2001, 0x0DB8, 0xABCD, 0x00EF, 0x000A, 0x0100, 0x1000, 0xFFFF},
       "2001:db8:abcd:ef:a:100:1000:ffff"},
      {"single zero group is not shortened",
       {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      {"longest run wins over an earlier shorter one",
       {0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {"first run wins a tie", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {"tie between leading and trailing runs", {0, 0, 1, 2, 3, 4, 0, 0}, "::1:2:3:4:0:0"},
      {"no zero groups", {1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {"IPv4-mapped is dotted", {0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "192.0.2.1"},
      {"IPv4-mapped zero address", {0, 0, 0, 0, 0, 0xffff, 0, 0}, "0.0.0.0"},
      {"IPv4-compatible form is not mapped", {0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::c000:201"},
      {"almost mapped (ffff in another group)", {0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201},
       "::ffff:0:c000:201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes16 bytes = fromGroups(c.groups);
    EXPECT_EQ(ipv6Text(bytes), c.text);
  }
}

struct JoinCase {
  const char* name;
  std::string host;
  uint16_t port;
  std::string text;
};

TEST(JoinHostPort, BracketsOnlyHostsWithAColon) {
  const JoinCase cases[] = {
      {"IPv4 address", "127.0.0.1", 1080, "127.0.0.1:1080"},
      {"host name kept as given", "Example.COM", 443, "Example.COM:443"},
      {"IPv6 address", "::1", 443, "[::1]:443"},
      {"full IPv6 address", "2001:db8::1", 8443, "[2001:db8::1]:8443"},
      {"empty host", "", 443, ":443"},
      {"port zero", "localhost", 0, "localhost:0"},
      {"largest port", "localhost", 65535, "localhost:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinHostPort(c.host, c.port), c.text);
  }
}

}  // namespace
}  // namespace vexa
