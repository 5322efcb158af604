// The one normalisation of the server name behind both server_name and the
// certificate's verification (server_name.hpp).
#include "tls/protocol/server_name.hpp"

#include "tls/protocol/tls_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::tls {
namespace {

TEST(ServerName, NormalisesHostNamesAndAddressesOneWay) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;  // what is sent or verified; empty: no name
    bool isIpAddress;
  };
  const Case cases[] = {
      {"host name", "proxy.example.test", "proxy.example.test", false},
      {"host name with a trailing dot", "proxy.example.test.", "proxy.example.test", false},
      {"capitals kept", "Proxy.Example.TEST", "Proxy.Example.TEST", false},
      {"single label", "localhost", "localhost", false},
      {"255 bytes", std::string(255, 'a'), std::string(255, 'a'), false},
      {"IPv4 literal", "192.0.2.10", "192.0.2.10", true},
      {"IPv4 literal with a trailing dot", "192.0.2.10.", "192.0.2.10", true},
      {"IPv6 literal", "2001:db8::1", "2001:db8::1", true},
      {"IPv6 literal in brackets", "[2001:db8::1]", "2001:db8::1", true},
      {"IPv4-mapped IPv6 literal in brackets", "[::ffff:192.0.2.10]", "::ffff:192.0.2.10", true},
      // Not a literal in inet_pton's strict form: a name, sent as one.
      {"shortened IPv4 form", "127.1", "127.1", false},
      {"empty", "", "", false},
      {"a dot alone", ".", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = normalizeServerName(c.input);
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(name->text, c.text);
    EXPECT_EQ(name->isIpAddress, c.isIpAddress);
    EXPECT_EQ(name->sniHostName(), c.isIpAddress ? "" : c.text);
  }

  struct Refused {
    const char* name;
    std::string input;
    std::string message;
  };
  const Refused refused[] = {
      {"host name in brackets", "[proxy.example.test]",
       "tls: server name in brackets is not an IPv6 address"},
      {"IPv4 literal in brackets", "[192.0.2.10]",
       "tls: server name in brackets is not an IPv6 address"},
      {"IPv6 literal in brackets with a trailing dot", "[::1].",
       "tls: server name starts with a bracket but does not end with one"},
      {"brackets with nothing in them", "[]",
       "tls: server name in brackets is not an IPv6 address"},
      {"unclosed bracket", "[::1", "tls: server name starts with a bracket but does not end with one"},
      {"closing bracket alone", "::1]", "tls: server name holds a bracket"},
      {"two trailing dots", "proxy.example.test..", "tls: server name ends with an empty label"},
      {"two dots alone", "..", "tls: server name ends with an empty label"},
      {"256 bytes", std::string(256, 'a'), "tls: server name longer than 255 bytes"},
      {"256 bytes and a trailing dot", std::string(256, 'a') + ".",
       "tls: server name longer than 255 bytes"},
      {"space", "bad name", "tls: server name holds a byte outside printable ASCII"},
      {"NUL byte", std::string("nul\0byte", 8),
       "tls: server name holds a byte outside printable ASCII"},
      {"UTF-8", "caf\xc3\xa9", "tls: server name holds a byte outside printable ASCII"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const auto name = normalizeServerName(r.input);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), r.message);
    EXPECT_EQ(name.error().code(), TlsErrc::SentInternalError);
  }
}

}  // namespace
}  // namespace vexa::tls
