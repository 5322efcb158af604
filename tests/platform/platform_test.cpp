// The platform layer's behaviour that is the same on every platform. What
// only one of them does is tested in platform_posix_test.cpp and
// platform_windows_test.cpp; the rest of the tests reach the layer too (the
// lock through app/instance_lock, the console through the logger and
// console input tests, the trust store through the certificate verifier
// tests).
#include "platform/console.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/datagram_send.hpp"
#include "platform/ip_literal.hpp"
#include "platform/socket_options.hpp"

#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform {
namespace {

// A handle no socket has: what a closed socket object hands out.
const auto kNoSocket = static_cast<DatagramSocketHandle>(-1);

TEST(IpLiteral, TakesOnlyTheStrictForms) {
  struct Case {
    const char* text;
    size_t length;  // 0: not a literal
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::1", 16, "::1"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"::ffff:1.2.3.4", 16, "::ffff:1.2.3.4"},
      {"1.2.3", 0, nullptr},        // shortened IPv4
      {"01.2.3.4", 0, nullptr},     // a leading zero (octal elsewhere)
      {"256.1.1.1", 0, nullptr},
      {"1.2.3.4 ", 0, nullptr},
      {"fe80::1%1", 0, nullptr},    // a zone
      {"[::1]", 0, nullptr},        // brackets are the caller's to strip
      {"example.com", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseIpLiteral(c.text);
    if (c.length == 0) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->length, c.length);
    EXPECT_EQ(ipLiteralText(std::span(parsed->bytes.data(), parsed->length)), c.canonical);
  }
  // A NUL inside the view ends nothing early: the text is not a literal.
  EXPECT_FALSE(parseIpLiteral(std::string_view("1.2.3.4\0x", 9)));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(ipLiteralText(five));
}

// The local time of an instant in zones east and west of UTC (zone texts
// that POSIX and the Windows C runtime both read, so no zone database is
// needed): the fields of the zone's wall
// clock, not those of UTC.
void readTimeZone() {
#if defined(_WIN32)
  _tzset();
#else
  tzset();
#endif
}

class LocalTime : public ::testing::Test {
 protected:
  void TearDown() override {
    saved_.reset();
    readTimeZone();
  }
  std::optional<test::SavedEnvironment> saved_{std::in_place, std::vector<std::string>{"TZ"}};
};

TEST_F(LocalTime, IsTheWallClockOfTheZone) {
  // 2023-11-14 22:13:20 UTC.
  const std::time_t at = 1'700'000'000;
  const struct {
    const char* zone;
    int mday, wday, yday, hour, min;
  } cases[] = {
      {"UTC0", 14, 2, 317, 22, 13},
      {"VXT-5:30", 15, 3, 318, 3, 43},  // UTC+5:30: the next day
      {"VXT+8", 14, 2, 317, 14, 13},    // UTC-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    test::setEnvironment("TZ", c.zone);
    readTimeZone();
    const std::tm got = localTime(at);
    EXPECT_EQ(got.tm_year, 123);
    EXPECT_EQ(got.tm_mon, 10);
    EXPECT_EQ(got.tm_mday, c.mday);
    EXPECT_EQ(got.tm_wday, c.wday);
    EXPECT_EQ(got.tm_yday, c.yday);
    EXPECT_EQ(got.tm_hour, c.hour);
    EXPECT_EQ(got.tm_min, c.min);
    EXPECT_EQ(got.tm_sec, 20);
  }
}

TEST(DatagramSend, ReachesTheAddressedAndTheConnectedPeer) {
  asio::io_context io;
  asio::ip::udp::socket receiver(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket sender(io, {asio::ip::address_v4::loopback(), 0});
  keepReceivingAfterPortUnreachable(sender);  // must not disturb the sends

  const auto to = receiver.local_endpoint();
  ASSERT_FALSE(sendDatagram(sender.native_handle(), "one", 3, to.data(), to.size()));
  ASSERT_FALSE(trySendDatagram(sender.native_handle(), "once", 4, to.data(), to.size()));
  sender.connect(to);
  ASSERT_FALSE(sendDatagram(sender.native_handle(), "two!", 4));
  ASSERT_FALSE(trySendDatagram(sender.native_handle(), "twice", 5));

  char buffer[16];
  for (const char* expected : {"one", "once", "two!", "twice"}) {
    EXPECT_EQ(std::string(buffer, receiver.receive(asio::buffer(buffer))), expected);
  }

  receiver.close();
  sender.close();
  EXPECT_EQ(sendDatagram(kNoSocket, "x", 1), error_code(asio::error::bad_descriptor));
  EXPECT_EQ(trySendDatagram(kNoSocket, "x", 1), error_code(asio::error::bad_descriptor));
}

TEST(DatagramBatch, TakesWhatIsQueuedAndSendsARunToEachAddress) {
  asio::io_context io;
  asio::ip::udp::socket relay(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket first(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket second(io, {asio::ip::address_v4::loopback(), 0});
  const auto at = relay.local_endpoint();

  std::size_t received = 99;
  std::vector<uint8_t> storage(4 * 8);
  std::vector<DatagramSlot> slots(4);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buffer = std::span<uint8_t>(storage.data() + i * 8, 8);
  }
  EXPECT_EQ(receiveDatagrams(relay.native_handle(), slots, received),
            error_code(asio::error::would_block));
  EXPECT_EQ(received, 0u);

  // Five queued for four slots: the first four in order, one cut to its
  // slot, with their senders; the fifth on the next call. An empty datagram
  // is a datagram.
  first.send_to(asio::buffer(std::string("one")), at);
  second.send_to(asio::buffer(std::string("a datagram too long")), at);
  first.send_to(asio::buffer(std::string()), at);
  second.send_to(asio::buffer(std::string("four")), at);
  first.send_to(asio::buffer(std::string("five")), at);
  ASSERT_FALSE(receiveDatagrams(relay.native_handle(), slots, received));
  ASSERT_EQ(received, 4u);
  const auto text = [&](std::size_t i) {
    return std::string(reinterpret_cast<const char*>(slots[i].buffer.data()), slots[i].size);
  };
  EXPECT_EQ(text(0), "one");
  EXPECT_EQ(text(1), "a datagr");
  EXPECT_EQ(text(2), "");
  EXPECT_EQ(text(3), "four");
  EXPECT_EQ(slots[0].address, first.local_endpoint());
  EXPECT_EQ(slots[1].address, second.local_endpoint());
  EXPECT_EQ(slots[3].address, second.local_endpoint());
  ASSERT_FALSE(receiveDatagrams(relay.native_handle(), slots, received));
  ASSERT_EQ(received, 1u);
  EXPECT_EQ(text(0), "five");

  // A run to two addresses, then one to the connected peer.
  std::string a = "to first", b = "to second", c = "connected";
  std::vector<DatagramSlot> run(3);
  run[0] = {std::span(reinterpret_cast<uint8_t*>(a.data()), a.size()), a.size(), first.local_endpoint()};
  run[1] = {std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()), b.size(), second.local_endpoint()};
  run[2] = {std::span(reinterpret_cast<uint8_t*>(c.data()), c.size()), 4, first.local_endpoint()};
  std::size_t sent = 0;
  ASSERT_FALSE(sendDatagrams(relay.native_handle(), std::span(run).first(3), false, sent));
  EXPECT_EQ(sent, 3u);
  char buffer[32];
  EXPECT_EQ(std::string(buffer, first.receive(asio::buffer(buffer))), "to first");
  EXPECT_EQ(std::string(buffer, first.receive(asio::buffer(buffer))), "conn");
  EXPECT_EQ(std::string(buffer, second.receive(asio::buffer(buffer))), "to second");
  relay.connect(second.local_endpoint());
  ASSERT_FALSE(sendDatagrams(relay.native_handle(), std::span(run).first(1), true, sent));
  EXPECT_EQ(std::string(buffer, second.receive(asio::buffer(buffer))), "to first");

  relay.close();
  EXPECT_EQ(receiveDatagrams(kNoSocket, slots, received), error_code(asio::error::bad_descriptor));
  EXPECT_EQ(sendDatagrams(kNoSocket, run, false, sent), error_code(asio::error::bad_descriptor));
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace vexa::platform
