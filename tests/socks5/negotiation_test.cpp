// The SOCKS5 negotiation as scripted byte exchanges over an in-memory stream:
// what is logged, what is written back, what request comes out and which
// input bytes are left unread.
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

// What one run of the negotiation leaves behind. An empty request is a refusal; unread tells how
// far the input was consumed, which the log alone does not show.
struct Outcome {
  std::vector<std::string> log;
  std::string written;
  std::optional<Request> request;
  std::string unread;
};

// Runs the negotiation over the stream that `make` builds on a fresh context.
template <typename Make>
Outcome runWith(Make make) {
  // Declared before the stream, which is built on its executor, so that the context is destroyed
  // after the stream.
  asio::io_context io;
  MemoryStream stream = make(io.get_executor());
  LogCapture log;
  Outcome out;
  // Has to come before the lines below: the log, the written bytes and the unread rest are final
  // only once the coroutine has been run.
  out.request = test::runFor(io, negotiate(stream, log.logger()));
  out.log = log.lines();
  out.written = stream.written();
  out.unread = stream.unread();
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
  std::string unread;
};

void check(const Case& c, const Outcome& out) {
  EXPECT_EQ(out.log, c.log);
  EXPECT_EQ(out.written, c.written);
  // An ASSERT, since the lines below dereference out.request. On a mismatch it returns from check
  // only, so the unread comparison is skipped but the caller's loop goes on to the next case.
  ASSERT_EQ(out.request.has_value(), c.request.has_value());
  if (c.request) {
    EXPECT_EQ(out.request->command, c.request->first);
    EXPECT_EQ(out.request->target, c.request->second);
  }
  EXPECT_EQ(out.unread, c.unread);
}

std::string request(const std::string& line) { return "[DEBUG] SOCKS5 request: " + line; }

// Each exchange ends with bytes the client sends after its request ("GET");
// they must stay unread whenever the request was read whole.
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
      // Only VER and NMETHODS are read before the version is refused.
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
      // The address is not read after a refused version or address type.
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
    // The expectations sit in check, so a failure reports the same source lines for whichever row
    // is at fault; the trace adds the row's name.
    SCOPED_TRACE(c.name);
    check(c, run(c.input));
  }
}

TEST(Socks5Negotiation, RequestsGiveTheirCommandAndTargetText) {
  for (const auto& c : requests()) {
    SCOPED_TRACE(c.name);
    check(c, run(c.input));
  }
}

// The same exchanges arriving one byte per read.
TEST(Socks5Negotiation, EveryExchangeGivesTheSameOutcomeByteByByte) {
  // The expected outcomes are reused unchanged: neither the log nor the unread rest may depend on
  // how the input was divided among reads.
  auto cases = refusals();
  const auto more = requests();
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, runWith([&](auto executor) {
            // With chunks of one byte, a field such as the four-byte request header has to be put
            // together from several reads.
            return MemoryStream::chunked(executor, c.input, 1);
          }));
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
    check(kGood, run(kGood.input));
  }
  // Runs from 1 to size - 1, so neither piece is empty. The input has 37 bytes and the request
  // ends after 23: splits up to 22 fall inside the negotiation, later ones inside or at the edge
  // of the data, where both pieces must still show up as unread.
  for (std::size_t at = 1; at < kGood.input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    check(kGood, run(std::vector<std::string>{kGood.input.substr(0, at), kGood.input.substr(at)}));
  }
}

// The client goes away after each byte of the good exchange in turn: every
// read of the negotiation meets the end of the stream once.
TEST(Socks5Negotiation, EndOfStreamAtEveryByteIsARefusal) {
  // VER, NMETHODS and the two methods offered.
  const std::size_t greetingEnd = 4;
  // 37 bytes less the 14 of trailing data gives 23. The loop stops short of it, because an input
  // of 23 bytes holds the whole request and would not be refused.
  const std::size_t requestEnd = kGood.input.size() - kGood.unread.size();
  for (std::size_t at = 0; at < requestEnd; ++at) {
    SCOPED_TRACE("input cut after " + std::to_string(at) + " bytes");
    // Starts as a refusal that logs and writes nothing; the branches below fill in what the cut
    // position adds.
    Case c{"", kGood.input.substr(0, at), {}, "", {}, ""};
    // Cuts at 0 and 1 hit the read of VER and NMETHODS, cuts at 2 and 3 the read of the methods.
    if (at < 2) {
      c.log = {"[DEBUG] Failed to read SOCKS5 handshake: " + kEof};
    } else if (at < greetingEnd) {
      c.log = {"[DEBUG] Failed to read methods: " + kEof};
    } else {
      c.written = kSelection;
      c.log = {kHandshakeDone};
      // Cuts at 4 to 7 fall in the four-byte request header. From 8 on, the name length, the name
      // or the port is missing, and the handshake line stays the last one logged.
      if (at < greetingEnd + 4) c.log.push_back("[DEBUG] Failed to read request header: " + kEof);
    }
    check(c, run(c.input));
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
