// UDP ASSOCIATE: the reply built from the bind address and the relay port,
// the bound address text of the log line, and the hold that ends only when a
// read on the connection fails.
#include "socks5/socks5_server.hpp"

#include "listener_fixture.hpp"
#include "socks5_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::socks5::udp_associate_test {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::hex;
using Socks5Listener = test::Socks5Listener;

TEST(UdpAssociateAnswer, ReplyAndBoundTextForEachKindOfBindAddress) {
  struct Case {
    const char* bindAddr;
    int64_t port;
    std::string reply;
    std::string boundText;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", 1081, hex("05 00 00 01 | 7f 00 00 01 | 04 39"), "127.0.0.1:1081"},
      {"0.0.0.0", 1081, hex("05 00 00 01 | 00 00 00 00 | 04 39"), "0.0.0.0:1081"},
      // IPv6: announced as zeros (the reply is always IPv4), logged bracketed.
      {"::1", 1081, hex("05 00 00 01 | 00 00 00 00 | 04 39"), "[::1]:1081"},
      {"::ffff:127.0.0.1", 1081, hex("05 00 00 01 | 7f 00 00 01 | 04 39"), "127.0.0.1:1081"},
      // Not an IP literal: zeros, and an empty host in the log text.
      {"localhost", 1081, hex("05 00 00 01 | 00 00 00 00 | 04 39"), ":1081"},
      {"", 1081, hex("05 00 00 01 | 00 00 00 00 | 04 39"), ":1081"},
      // Only the port's low 16 bits are announced.
      {"10.1.2.3", 65536 + 53, hex("05 00 00 01 | 0a 01 02 03 | 00 35"), "10.1.2.3:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindAddr);
    const auto answer = udpAssociateAnswer(c.bindAddr, c.port);
    EXPECT_EQ(std::string(answer.reply.begin(), answer.reply.end()), c.reply);
    EXPECT_EQ(answer.boundText, c.boundText);
  }
}

const std::string kGreeting = hex("05 01 00");
const std::string kUdpAssociate = hex("05 03 00 01 | 00 00 00 00 | 00 00");

TEST_F(Socks5Listener, UdpAssociateRepliesAndHoldsUntilTheClientCloses) {
  config_.Local.BindAddr = "127.0.0.1";
  config_.Local.UDPPort = 1081;
  start(makeServer());

  // Bytes right behind the request, which the negotiation may read along
  // with it, are discarded like those sent during the hold.
  for (const std::string behind : {"", "bytes behind the request"}) {
    SCOPED_TRACE(behind);
    Client client(port_);
    ASSERT_EQ(client.connectError(), 0);
    client.send(kGreeting + kUdpAssociate + behind);
    EXPECT_EQ(client.read(12, 10s).bytes, hex("05 00") + hex("05 00 00 01 7f 00 00 01 04 39"));
    EXPECT_TRUE(log_.waitFor("[DEBUG] UDP associate bound to 127.0.0.1:1081"));

    // Bytes on the TCP connection are read and discarded: the hold goes on.
    client.send("stray bytes");
    const auto during = client.read(1, 300ms);
    EXPECT_FALSE(during.closed);
    EXPECT_TRUE(during.bytes.empty());

    // The client's end of the connection ends the hold without a log line;
    // Handle then closes its side.
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose().closed);
  }
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
  }
}

TEST_F(Socks5Listener, UdpAssociateHoldEndsAtTheNegotiationDeadline) {
  config_.Local.BindAddr = "::1";
  config_.Local.UDPPort = 1081;
  Socks5Timeouts timeouts;
  timeouts.negotiation = 400ms;
  start(makeServer(std::nullopt, timeouts));

  Client client(port_);
  ASSERT_EQ(client.connectError(), 0);
  client.send(kGreeting + kUdpAssociate);
  const auto got = client.readToClose(20s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, hex("05 00") + hex("05 00 00 01 00 00 00 00 04 39"));
  EXPECT_TRUE(log_.waitFor("[DEBUG] UDP associate bound to [::1]:1081"));
}

}  // namespace
}  // namespace vexa::socks5::udp_associate_test
