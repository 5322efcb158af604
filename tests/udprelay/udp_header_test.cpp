// The SOCKS5 UDP request header: every drop rule of the relay, the target
// texts it makes, and the header in front of answers.
#include "udprelay/udp_header.hpp"

#include "../socks5/socks5_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::udprelay {
namespace {

using test::hex;

// The span borrows the string's storage, so the string has to outlive every use of the result. The
// cast is needed because the datagrams are built as std::string, while the parser reads unsigned
// bytes.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each row is a whole datagram, parsed on its own. The fields after the verdict have defaults, so
// a row for a dropped datagram need only give its name, bytes and verdict.
TEST(UdpRequestHeader, VerdictTargetAndPayloadOffset) {
  struct Case {
    const char* name;
    std::string datagram;
    HeaderVerdict verdict;
    std::string target = {};
    std::size_t headerSize = 0;
    uint8_t addressType = 0;
  };
  const std::string name10 = "0123456789";
  // A header is 4 fixed bytes, the address and a 2-byte port, high byte first. IPv4 makes 4+4+2 =
  // 10 and IPv6 4+16+2 = 22; a name adds its length byte, 4+1+L+2, so L=10 needs 17 bytes and 16
  // are ignored. The FRAG row also has an address type of 9, which pins that the fragment check
  // comes before the address type check.
  const std::vector<Case> cases{
      {"empty", "", HeaderVerdict::ignore},
      {"nine bytes", hex("00 00 00 01 c0 00 02 01 00"), HeaderVerdict::ignore},
      {"IPv4, empty payload", hex("00 00 00 01 c0 00 02 01 00 35"), HeaderVerdict::forward,
       "192.0.2.1:53", 10},
      {"IPv4 with payload, RSV not zero", hex("ff ee 00 01 7f 00 00 01 1f 90 61 62"),
       HeaderVerdict::forward, "127.0.0.1:8080", 10},
      {"FRAG 1 wins over a malformed rest", hex("00 00 01 09 00 00 00 00 00 00"),
       HeaderVerdict::fragment},
      {"ATYP 2", hex("00 00 00 02 00 00 00 00 00 00"), HeaderVerdict::unknownAddressType, "", 0, 2},
      {"ATYP 0", hex("00 00 00 00 00 00 00 00 00 00"), HeaderVerdict::unknownAddressType, "", 0, 0},
      {"name, L=10, 16 bytes", hex("00 00 00 03 0a") + name10 + hex("00"), HeaderVerdict::ignore},
      {"name, L=10, 17 bytes", hex("00 00 00 03 0a") + name10 + hex("01 bb"),
       HeaderVerdict::forward, "0123456789:443", 17},
      {"name keeps case", hex("00 00 00 03 0b") + "Example.COM" + hex("01 bb") + "x",
       HeaderVerdict::forward, "Example.COM:443", 18},
      {"name of length 0", hex("00 00 00 03 00 00 35 00 00 00"), HeaderVerdict::forward, ":53", 7},
      {"name with a colon is bracketed", hex("00 00 00 03 03") + "a:b" + hex("00 35"),
       HeaderVerdict::forward, "[a:b]:53", 10},
      {"name of 255 bytes, cut short", hex("00 00 00 03 ff") + std::string(200, 'a'),
       HeaderVerdict::ignore},
      {"IPv6, 21 bytes", hex("00 00 00 04") + std::string(17, '\0'), HeaderVerdict::ignore},
      {"IPv6", hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"),
       HeaderVerdict::forward, "[2001:db8::1]:53", 22},
      {"IPv4-mapped IPv6", hex("00 00 00 04 00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01 00 35"),
       HeaderVerdict::forward, "192.0.2.1:53", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseUdpRequestHeader(bytes(c.datagram));
    EXPECT_EQ(parsed.verdict, c.verdict);
    // Target and header size are compared for forwarded datagrams only; in other rows the defaults
    // are fillers, not expectations.
    if (c.verdict == HeaderVerdict::forward) {
      EXPECT_EQ(parsed.target, c.target);
      EXPECT_EQ(parsed.headerSize, c.headerSize);
    }
    // The rows with ATYP 2 and ATYP 0 expect the rejected type back in the result. For other
    // verdicts the field is left unchecked.
    if (c.verdict == HeaderVerdict::unknownAddressType) {
      EXPECT_EQ(parsed.addressType, c.addressType);
    }
  }
}

// Runs the opposite way to the parser test: a target text goes in and the exact header bytes must
// come out, or nullopt where the text has no usable port. Brackets around a name with a colon are
// dropped again, so [a:b]:53 carries the three bytes a:b.
TEST(UdpRequestHeader, AnswerHeaderNamesTheTargetAsTheClientNamedIt) {
  struct Case {
    std::string target;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases{
      {"192.0.2.1:53", hex("00 00 00 01 c0 00 02 01 00 35")},
      {"[2001:db8::1]:53",
       hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35")},
      {"Example.COM:443", hex("00 00 00 03 0b") + "Example.COM" + hex("01 bb")},
      {"[a:b]:53", hex("00 00 00 03 03") + "a:b" + hex("00 35")},
      {":53", hex("00 00 00 03 00 00 35")},
      {"no-port", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto header = encodeUdpAnswerHeader(c.target);
    // Asserted rather than expected, because the comparison below dereferences the expected header
    // whenever the encoder returned one.
    ASSERT_EQ(header.has_value(), c.header.has_value());
    if (header) {
      EXPECT_EQ(std::string(header->begin(), header->end()), *c.header);
    }
  }
  // A name no header can carry.
  std::string tooLong(256, 'a');
  // The length field is one byte, so 255 is the longest name it can hold; 256 would wrap to 0. The
  // port is valid, which leaves the length as the reason for the refusal.
  tooLong.append(":1");
  EXPECT_FALSE(encodeUdpAnswerHeader(tooLong).has_value());
}

// Whatever target the parser makes, the answer header names it again: the
// header parsed back gives the same target text.
TEST(UdpRequestHeader, AnswerHeaderRoundTripsEveryParsedTarget) {
  // Names that could be confused with the target syntax itself: some already contain brackets, and
  // ::1 is a name that reads like an IPv6 address. The last row uses ff ff, the highest port,
  // 65535.
  const std::vector<std::string> datagrams{
      hex("00 00 00 01 0a 00 00 01 00 50"),
      hex("00 00 00 03 05") + "[x:y]" + hex("00 50"),
      hex("00 00 00 03 03") + "[x]" + hex("00 50"),
      hex("00 00 00 03 03") + "::1" + hex("00 50"),
      hex("00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 ff ff"),
  };
  for (const auto& d : datagrams) {
    const auto parsed = parseUdpRequestHeader(bytes(d));
    ASSERT_EQ(parsed.verdict, HeaderVerdict::forward);
    SCOPED_TRACE(parsed.target);
    const auto header = encodeUdpAnswerHeader(parsed.target);
    ASSERT_TRUE(header.has_value());
    // Only the target text is compared, not the header bytes, so a name such as ::1 may come back
    // under another address type and still pass. The header alone is parsed here, as a datagram
    // with an empty payload.
    EXPECT_EQ(parseUdpRequestHeader(*header).target, parsed.target);
  }
}

}  // namespace
}  // namespace vexa::udprelay
