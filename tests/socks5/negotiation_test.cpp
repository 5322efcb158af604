// The SOCKS5 negotiation as scripted byte exchanges over an in-memory stream:
// what is logged, what is written back, what request comes out, which bytes
// past the request it carries along, which input bytes are left unread, and
// how many reads it took.
#include "socks5/negotiation.hpp"

#include "socks5_test_support.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::socks5 {
namespace {

using test::hex;
using test::LogCapture;
using test::MemoryStream;

// Built through the same Error::fromCode path instead of being spelled out, so the expected log
// lines follow whatever wording the system library gives for end of stream.
const std::string kEof = Error::fromCode(error_code(asio::error::eof)).message();
const std::string kHandshakeDone = "[DEBUG] SOCKS5 handshake completed";
// VER 5 and method 0, the two-byte answer to a greeting. The global kGood copies this string and
// kHandshakeDone when it is initialised, and globals in one source file are initialised from top
// to bottom, so both must stay above it.
const std::string kSelection = hex("05 00");

struct Outcome {
  std::vector<std::string> log;
  std::string written;
  std::optional<Request> request;
  std::string early;  // the request's early bytes
  std::string unread;
  std::size_t reads = 0;
};

// Runs the negotiation over the stream that `make` builds on a fresh context.
template <typename Make>
Outcome runWith(Make make) {
  asio::io_context io;
  MemoryStream stream = make(io.get_executor());
  LogCapture log;
  Outcome out;
  out.request = test::runFor(io, negotiate(stream, log.logger()));
  out.log = log.lines();
  out.written = stream.written();
  if (out.request) out.early.assign(out.request->early.begin(), out.request->early.end());
  out.unread = stream.unread();
  out.reads = stream.reads();
  return out;
}

Outcome run(const std::vector<std::string>& segments) {
  // Capturing segments by reference is enough, because runWith calls the lambda before it returns.
  return runWith([&](auto executor) { return MemoryStream(executor, segments); });
}

// The vector type is named on purpose: a bare {input} would match this overload better than the
// vector one, and the function would call itself without end.
Outcome run(const std::string& input) { return run(std::vector<std::string>{input}); }

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> log;
  std::string written;
  std::optional<std::pair<uint8_t, std::string>> request;  // command, target
  // After a request: the bytes behind it, which the relay must get whole
  // and in order. After a refusal: what stays unread when the bytes come
  // one per read (nothing is read past the byte that decided).
  std::string rest;
};

// How the input reaches the negotiation.
enum class Delivery {
  kWhole,           // one segment
  kOneBytePerRead,  // a segment per byte
  kSplit,           // any other cut
};

void check(const Case& c, const Outcome& out, Delivery delivery) {
  EXPECT_EQ(out.log, c.log);
  EXPECT_EQ(out.written, c.written);
  ASSERT_EQ(out.request.has_value(), c.request.has_value());
  if (c.request) {
    EXPECT_EQ(out.request->command, c.request->first);
    EXPECT_EQ(out.request->target, c.request->second);
    // What the reads took past the request comes out with it; with what is
    // still unread it makes up the rest, in order.
    EXPECT_EQ(out.early + out.unread, c.rest);
    // A read never waits for more than has arrived, and the negotiation
    // stops reading once the request is whole.
    if (delivery == Delivery::kWhole) {
      EXPECT_EQ(out.unread, "");
    }
    if (delivery == Delivery::kOneBytePerRead) {
      EXPECT_EQ(out.early, "");
    }
  } else {
    EXPECT_EQ(out.early, "");
    if (delivery == Delivery::kOneBytePerRead) {
      EXPECT_EQ(out.unread, c.rest);
    }
  }
}

std::string request(const std::string& line) { return "[DEBUG] SOCKS5 request: " + line; }

// Each exchange ends with bytes the client sends after its request ("GET");
// they must reach the relay whenever the request was read whole.
const std::string kGreeting = hex("05 01 00");  // VER 5, NMETHODS 1, method 0
const std::string kAfter = "GET";

// The rows follow the order of the reads. A refusal during the greeting writes nothing and logs
// its reason; from the request header on, the selection has been written and the handshake line
// logged. Once the four header bytes are in, a refusal adds no log line, so only the unread bytes
// tell a refused version or address type from a cut address. Bytes of a field that was cut count
// as consumed: "IPv4 address cut" leaves nothing unread although 0a 00 did arrive.
std::vector<Case> refusals() {
  return {
      {"nothing sent", "", {"[DEBUG] Failed to read SOCKS5 handshake: " + kEof}, "", {}, ""},
      {"greeting cut after VER",
       hex("05"),
       {"[DEBUG] Failed to read SOCKS5 handshake: " + kEof},
       "",
       {},
       ""},
      // The version is refused as soon as VER and NMETHODS are there.
      {"greeting VER 4",
       hex("04 01 | 00") + kAfter,
       {"[DEBUG] Invalid SOCKS5 version: 4"},
       "",
       {},
       hex("00") + kAfter},
      {"greeting VER 255 is logged as a number",
       hex("ff 00"),
       {"[DEBUG] Invalid SOCKS5 version: 255"},
       "",
       {},
       ""},
      {"methods cut",
       hex("05 03 | 00 01"),
       {"[DEBUG] Failed to read methods: " + kEof},
       "",
       {},
       ""},
      {"request header cut",
       kGreeting + hex("05 01 00"),
       {kHandshakeDone, "[DEBUG] Failed to read request header: " + kEof},
       kSelection,
       {},
       ""},
      {"no request at all",
       kGreeting,
       {kHandshakeDone, "[DEBUG] Failed to read request header: " + kEof},
       kSelection,
       {},
       ""},
      // Nothing more is read after a refused version or address type.
      {"request VER 4",
       kGreeting + hex("04 01 00 01 | 0a 00 00 01 | 00 50"),
       {kHandshakeDone},
       kSelection,
       {},
       hex("0a 00 00 01 00 50")},
      {"ATYP 5",
       kGreeting + hex("05 01 00 05 | 0a 00 00 01 | 00 50"),
       {kHandshakeDone},
       kSelection,
       {},
       hex("0a 00 00 01 00 50")},
      {"ATYP 2", kGreeting + hex("05 01 00 02 | 00 50"), {kHandshakeDone}, kSelection, {},
       hex("00 50")},
      {"ATYP 0", kGreeting + hex("05 01 00 00"), {kHandshakeDone}, kSelection, {}, ""},
      {"IPv4 address cut", kGreeting + hex("05 01 00 01 | 0a 00"), {kHandshakeDone}, kSelection,
       {}, ""},
      {"port cut", kGreeting + hex("05 01 00 01 | 0a 00 00 01 | 00"), {kHandshakeDone},
       kSelection, {}, ""},
      {"name length missing", kGreeting + hex("05 01 00 03"), {kHandshakeDone}, kSelection, {},
       ""},
      {"name cut", kGreeting + hex("05 01 00 03 | 05 61 62"), {kHandshakeDone}, kSelection, {},
       ""},
      {"IPv6 address cut", kGreeting + hex("05 01 00 04 | 00 00 00 00 00 00 00 00"),
       {kHandshakeDone}, kSelection, {}, ""},
  };
}

// Ports are two bytes, high byte first: 01 bb is 1 * 256 + 187 = 443, and 1f 90 is 31 * 256 + 144
// = 8080. A name follows its length byte, 0c for the 12 characters of EXAMPLE.test, and keeps its
// case. Each row ends with kAfter and expects exactly that unread, so reading one byte too many or
// too few fails the row.
std::vector<Case> requests() {
  // The longest name a one-byte length can announce. Together with port ff ff it gives the longest
  // target in the table, 255 + 6 = 261 characters.
  const std::string name255(255, 'a');
  return {
      {"CONNECT IPv4",
       kGreeting + hex("05 01 00 01 | 0a 00 00 01 | 00 50") + kAfter,
       {kHandshakeDone, request("CONNECT 10.0.0.1:80")},
       kSelection,
       {{1, "10.0.0.1:80"}},
       kAfter},
      {"NMETHODS 0: answered, then the request is read",
       hex("05 00") + hex("05 01 00 01 | 7f 00 00 01 | 01 bb") + kAfter,
       {kHandshakeDone, request("CONNECT 127.0.0.1:443")},
       kSelection,
       {{1, "127.0.0.1:443"}},
       kAfter},
      {"only method 02 offered: method 0 selected all the same",
       hex("05 01 02") + hex("05 01 00 01 | 0a 00 00 01 | 00 50") + kAfter,
       {kHandshakeDone, request("CONNECT 10.0.0.1:80")},
       kSelection,
       {{1, "10.0.0.1:80"}},
       kAfter},
      {"255 methods", hex("05 ff") + std::string(255, '\x02') +
                          hex("05 01 00 01 | 0a 00 00 01 | 00 50") + kAfter,
       {kHandshakeDone, request("CONNECT 10.0.0.1:80")},
       kSelection,
       {{1, "10.0.0.1:80"}},
       kAfter},
      {"UDP ASSOCIATE, RSV ignored",
       kGreeting + hex("05 03 ff 01 | 00 00 00 00 | 00 00") + kAfter,
       {kHandshakeDone, request("UDP ASSOCIATE 0.0.0.0:0")},
       kSelection,
       {{3, "0.0.0.0:0"}},
       kAfter},
      // An unsupported command still comes out, with an empty name in the log.
      {"BIND",
       kGreeting + hex("05 02 00 01 | 0a 00 00 01 | 00 50") + kAfter,
       {kHandshakeDone, request(" 10.0.0.1:80")},
       kSelection,
       {{2, "10.0.0.1:80"}},
       kAfter},
      {"command 255",
       kGreeting + hex("05 ff 00 01 | 0a 00 00 01 | 00 50") + kAfter,
       {kHandshakeDone, request(" 10.0.0.1:80")},
       kSelection,
       {{255, "10.0.0.1:80"}},
       kAfter},
      {"host name",
       kGreeting + hex("05 01 00 03 | 0c") + "EXAMPLE.test" + hex("01 bb") + kAfter,
       {kHandshakeDone, request("CONNECT EXAMPLE.test:443")},
       kSelection,
       {{1, "EXAMPLE.test:443"}},
       kAfter},
      {"host name of length 0",
       kGreeting + hex("05 01 00 03 | 00 | 01 bb") + kAfter,
       {kHandshakeDone, request("CONNECT :443")},
       kSelection,
       {{1, ":443"}},
       kAfter},
      {"host name of length 255",
       kGreeting + hex("05 01 00 03 | ff") + name255 + hex("ff ff") + kAfter,
       {kHandshakeDone, request("CONNECT " + name255 + ":65535")},
       kSelection,
       {{1, name255 + ":65535"}},
       kAfter},
      {"host name with a colon is bracketed",
       kGreeting + hex("05 01 00 03 | 07") + "fe80::1" + hex("00 35") + kAfter,
       {kHandshakeDone, request("CONNECT [fe80::1]:53")},
       kSelection,
       {{1, "[fe80::1]:53"}},
       kAfter},
      {"IPv6 loopback",
       kGreeting + hex("05 01 00 04 | 00000000 00000000 00000000 00000001 | 01 bb") + kAfter,
       {kHandshakeDone, request("CONNECT [::1]:443")},
       kSelection,
       {{1, "[::1]:443"}},
       kAfter},
      {"IPv4-mapped IPv6 in dotted decimal",
       kGreeting + hex("05 01 00 04 | 00000000 00000000 0000ffff 0a010203 | 00 50") + kAfter,
       {kHandshakeDone, request("CONNECT 10.1.2.3:80")},
       kSelection,
       {{1, "10.1.2.3:80"}},
       kAfter},
      {"IPv6 with the longest zero run shortened",
       kGreeting + hex("05 01 00 04 | 20010db8 00000000 0000ff00 00428329 | 1f 90") + kAfter,
       {kHandshakeDone, request("CONNECT [2001:db8::ff00:42:8329]:8080")},
       kSelection,
       {{1, "[2001:db8::ff00:42:8329]:8080"}},
       kAfter},
  };
}

TEST(Socks5Negotiation, RefusedExchangesLogTheirLineAndWriteAtMostTheMethodSelection) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.name);
    check(c, run(c.input), Delivery::kWhole);
  }
}

// Greeting, request and the client's first bytes in one segment: one read
// takes all of it, and the first bytes come out with the request.
TEST(Socks5Negotiation, RequestsGiveTheirCommandAndTargetText) {
  for (const auto& c : requests()) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.input);
    check(c, out, Delivery::kWhole);
    EXPECT_EQ(out.early, kAfter);
    EXPECT_EQ(out.reads, 1u);
  }
}

// The same exchanges arriving one byte per read.
TEST(Socks5Negotiation, EveryExchangeGivesTheSameOutcomeByteByByte) {
  auto cases = refusals();
  const auto more = requests();
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, runWith([&](auto executor) {
            return MemoryStream::chunked(executor, c.input, 1);
          }),
          Delivery::kOneBytePerRead);
  }
}

// A greeting offering two methods, then CONNECT to a host name, then data.
const Case kGood{
    "good exchange",
    hex("05 02 00 02") + hex("05 01 00 03 | 0c") + "example.test" + hex("01 bb") + "GET / HTTP/1.1",
    {kHandshakeDone, request("CONNECT example.test:443")},
    kSelection,
    {{1, "example.test:443"}},
    "GET / HTTP/1.1"};

TEST(Socks5Negotiation, GoodExchangeWholeAndSplitAtEveryByteBoundary) {
  {
    SCOPED_TRACE("whole");
    check(kGood, run(kGood.input), Delivery::kWhole);
  }
  const std::size_t requestEnd = kGood.input.size() - kGood.rest.size();
  for (std::size_t at = 1; at < kGood.input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    const auto out =
        run(std::vector<std::string>{kGood.input.substr(0, at), kGood.input.substr(at)});
    check(kGood, out, Delivery::kSplit);
    // One read per segment that holds a byte of the greeting or request.
    EXPECT_EQ(out.reads, at < requestEnd ? 2u : 1u);
  }
}

// The way browsers send: the greeting, then the request once the method
// selection came back, each in a segment of its own. Each costs one read,
// whatever its fields, and the request's segment is not read past.
TEST(Socks5Negotiation, EachMessageInASegmentOfItsOwnTakesOneRead) {
  const std::vector<std::pair<const char*, std::string>> requestsByType{
      {"IPv4", hex("05 01 00 01 | 0a 00 00 01 | 00 50")},
      {"host name", hex("05 01 00 03 | 0c") + "example.test" + hex("01 bb")},
      {"IPv6", hex("05 01 00 04 | 00000000 00000000 00000000 00000001 | 01 bb")},
  };
  for (const auto& [name, request] : requestsByType) {
    SCOPED_TRACE(name);
    const auto out = run(std::vector<std::string>{hex("05 02 00 02"), request, "later"});
    ASSERT_TRUE(out.request.has_value());
    EXPECT_EQ(out.reads, 2u);
    EXPECT_EQ(out.written, kSelection);
    EXPECT_EQ(out.early, "");
    EXPECT_EQ(out.unread, "later");
  }
}

// The longest greeting and the longest request, then more of the client's
// stream than the negotiation's buffer holds, in one segment and in pieces
// of several sizes: the request is found whatever the cut, and every byte
// behind it comes out once, in order, as early bytes or still unread.
TEST(Socks5Negotiation, LongestMessagesAndABufferfulOfDataBehindThem) {
  const std::string name(255, 'n');
  std::string data(3000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 256);
  const std::string input = hex("05 ff") + std::string(255, '\x02') + hex("05 01 00 03 | ff") +
                            name + hex("01 bb") + data;
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                  std::size_t{256}, std::size_t{511}, std::size_t{512},
                                  std::size_t{513}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto out = runWith([&](auto executor) {
      return piece == 0 ? MemoryStream(executor, input)
                        : MemoryStream::chunked(executor, input, piece);
    });
    ASSERT_TRUE(out.request.has_value());
    EXPECT_EQ(out.request->target, name + ":443");
    EXPECT_EQ(out.written, kSelection);
    EXPECT_EQ(out.early + out.unread, data);
    EXPECT_LE(out.early.size(), NegotiationInput::kCapacity);
  }
}

// The client goes away after each byte of the good exchange in turn: every
// read of the negotiation meets the end of the stream once.
TEST(Socks5Negotiation, EndOfStreamAtEveryByteIsARefusal) {
  const std::size_t greetingEnd = 4;
  const std::size_t requestEnd = kGood.input.size() - kGood.rest.size();
  for (std::size_t at = 0; at < requestEnd; ++at) {
    SCOPED_TRACE("input cut after " + std::to_string(at) + " bytes");
    Case c{"", kGood.input.substr(0, at), {}, "", {}, ""};
    if (at < 2) {
      c.log = {"[DEBUG] Failed to read SOCKS5 handshake: " + kEof};
    } else if (at < greetingEnd) {
      c.log = {"[DEBUG] Failed to read methods: " + kEof};
    } else {
      c.written = kSelection;
      c.log = {kHandshakeDone};
      if (at < greetingEnd + 4) c.log.push_back("[DEBUG] Failed to read request header: " + kEof);
    }
    check(c, run(c.input), Delivery::kWhole);
  }
}

// The method selection's write result is not examined: a client that cannot
// be written to still has its request read.
TEST(Socks5Negotiation, FailedMethodSelectionWriteDoesNotStopTheRequest) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), kGood.input);
  // Set before the negotiation runs, so that its first write, the method selection, already fails.
  stream.failWrites(asio::error::broken_pipe);
  LogCapture log;
  auto result = test::runFor(io, negotiate(stream, log.logger()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->target, "example.test:443");
  EXPECT_EQ(log.lines(), kGood.log);
  EXPECT_EQ(stream.written(), "");
  // Read together with the empty output above: the write was attempted once and not repeated,
  // rather than left out.
  EXPECT_EQ(stream.writes(), 1u);
}

TEST(Socks5Negotiation, CommandNames) {
  EXPECT_EQ(commandName(1), "CONNECT");
  EXPECT_EQ(commandName(3), "UDP ASSOCIATE");
  // The values around the two named commands, and the largest byte. The loop variable is an int so
  // that a failure prints a number; a uint8_t would be streamed as a character.
  for (int c : {0, 2, 4, 255}) EXPECT_EQ(commandName(static_cast<uint8_t>(c)), "") << c;
}

}  // namespace
}  // namespace vexa::socks5
