#include "netutil/address_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa::netutil {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColonOrRefusesWithTheReason) {
  struct Case {
    std::string address;
    std::string host;   // when it splits
    std::string port;
    std::string error;  // when it does not
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"127.0.0.1:1080", "127.0.0.1", "1080", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host:http", "host", "http", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto result = splitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(ParseIpLiteral, AcceptsPlainIpv4AndIpv6TextOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> address;  // the canonical text when accepted
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      // Forms the Windows address parser would take.
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {std::string("127.0.0.1\0.example.com", 22), std::nullopt},  // NUL included
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = parseIpLiteral(c.text);
    ASSERT_EQ(ip.has_value(), c.address.has_value());
    if (ip) {
      EXPECT_EQ(ipText(*ip), *c.address);
    }
  }
  EXPECT_TRUE(parseIpLiteral("::ffff:192.0.2.1")->is_v4());
}

TEST(ParsePort, ReadsDecimalPortsOnly) {
  EXPECT_EQ(*parsePort("tcp", "443"), 443);
  EXPECT_EQ(*parsePort("tcp", "65535"), 65535);
  EXPECT_EQ(*parsePort("tcp", "0080"), 80);
  EXPECT_EQ(*parsePort("tcp", ""), 0);
  EXPECT_EQ(parsePort("tcp", "65536").error().message(), "address 65536: invalid port");
  EXPECT_EQ(parsePort("tcp", "99999999999999999999").error().message(),
            "address 99999999999999999999: invalid port");
  EXPECT_EQ(parsePort("udp", "domain").error().message(), "lookup udp/domain: unknown port");
  EXPECT_EQ(parsePort("tcp", "-1").error().message(), "lookup tcp/-1: unknown port");
}

}  // namespace
}  // namespace vexa::netutil
