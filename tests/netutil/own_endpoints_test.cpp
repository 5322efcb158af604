#include "netutil/own_endpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::netutil {
namespace {

TEST(OwnEndpoints, TargetsNamingAListenerOfThisClientAsWritten) {
  struct Case {
    std::string bindAddr;
    std::string target;
    bool own;
  };
  // Ports 1080 (SOCKS5), 1081 (UDP relay), 1082 (control).
  const std::vector<Case> cases{
      // The default bind address: the address itself, its family's loopback
      // range, the unspecified addresses and localhost, on each own port.
      {"127.0.0.1", "127.0.0.1:1080", true},
      {"127.0.0.1", "127.0.0.1:1081", true},
      {"127.0.0.1", "127.0.0.1:1082", true},
      {"127.0.0.1", "127.1.2.3:1081", true},
      {"127.0.0.1", "[::ffff:127.0.0.1]:1081", true},
      {"127.0.0.1", "0.0.0.0:1080", true},
      {"127.0.0.1", "[::]:1080", true},
      {"127.0.0.1", "localhost:1080", true},
      {"127.0.0.1", "LocalHost.:1082", true},
      {"127.0.0.1", "127.0.0.1:001080", true},  // the dialers read the port so too
      // Other ports, hosts and families are not this client.
      {"127.0.0.1", "127.0.0.1:1083", false},
      {"127.0.0.1", "127.0.0.1:80", false},
      {"127.0.0.1", "[::1]:1080", false},
      {"127.0.0.1", "10.0.0.1:1080", false},
      {"127.0.0.1", "localhost.example:1080", false},
      {"127.0.0.1", "my-localhost:1080", false},
      {"127.0.0.1", "127.1:1080", false},  // no IP literal: a name for the resolver
      {"127.0.0.1", "example.com:1080", false},
      // Texts that are no target.
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", "::1:1080", false},
      {"127.0.0.1", "", false},
      // Bound elsewhere: the bind address itself, and loopback of its family.
      {"192.0.2.7", "192.0.2.7:1080", true},
      {"192.0.2.7", "[::ffff:192.0.2.7]:1080", true},
      {"192.0.2.7", "127.0.0.1:1080", true},
      {"192.0.2.7", "192.0.2.8:1080", false},
      {"::1", "[::1]:1081", true},
      {"::1", "[0:0::1]:1081", true},
      {"::1", "127.0.0.1:1081", false},
      {"2001:db8::5", "[2001:db8::5]:1081", true},
      {"2001:db8::5", "[::1]:1081", true},
      // The IPv6 unspecified address usually takes IPv4 too.
      {"::", "127.0.0.1:1080", true},
      {"::", "[::1]:1080", true},
      {"0.0.0.0", "127.0.0.1:1080", true},
      {"0.0.0.0", "[::1]:1080", false},
      // A bind address that is no IP literal leaves the family open.
      {"localhost", "[::1]:1080", true},
      {"localhost", "127.0.0.1:1080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindAddr + " / " + c.target);
    const OwnEndpoints own(c.bindAddr, {1080, 1081, 1082});
    EXPECT_EQ(own.isOwnTarget(c.target), c.own);
  }
}

TEST(OwnEndpoints, PortsOutOfRangeAreLeftOutAndABoundPortAdded) {
  // 0 lets the system choose: it names no port of its own.
  const OwnEndpoints own("127.0.0.1", {0, -1, 70000, 1082});
  EXPECT_FALSE(own.isOwnTarget("127.0.0.1:0"));
  EXPECT_FALSE(own.isOwnTarget("127.0.0.1:4464"));  // 70000 cut to 16 bits
  EXPECT_TRUE(own.isOwnTarget("127.0.0.1:1082"));
  const auto bound = own.withPort(40123);
  EXPECT_TRUE(bound.isOwnTarget("127.0.0.1:40123"));
  EXPECT_TRUE(bound.isOwnTarget("127.0.0.1:1082"));
  EXPECT_FALSE(own.isOwnTarget("127.0.0.1:40123")) << "the original is left as it was";
  EXPECT_FALSE(OwnEndpoints().isOwnTarget("127.0.0.1:1080"));
}

TEST(OwnEndpoints, AddressesANameResolvedTo) {
  const OwnEndpoints own("127.0.0.1", {1080, 1081, 1082});
  const auto at = [](const char* text) { return asio::ip::make_address(text); };
  EXPECT_TRUE(own.isOwnAddress(at("127.0.0.1"), 1081));
  EXPECT_TRUE(own.isOwnAddress(at("127.0.0.53"), 1081));
  EXPECT_TRUE(own.isOwnAddress(at("::ffff:127.0.0.1"), 1080));
  EXPECT_TRUE(own.isOwnAddress(at("0.0.0.0"), 1082));
  EXPECT_FALSE(own.isOwnAddress(at("127.0.0.1"), 53));
  EXPECT_FALSE(own.isOwnAddress(at("192.0.2.1"), 1081));
  EXPECT_FALSE(own.isOwnAddress(at("::1"), 1081));
}

}  // namespace
}  // namespace vexa::netutil
