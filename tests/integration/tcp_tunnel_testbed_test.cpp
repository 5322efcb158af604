// CONNECT through the client's SOCKS5 server against the testbed's proxy
// server and targets: the bytes a tunnel carries, how the client meets each
// way the proxy can misbehave (its retries on fresh connections, its log
// lines, its replies, the circuit breaker), how a relay ends when one side
// goes away, and the direct route. Every case ends with the live-tunnel
// counter back where it started.
#include "testbed_tunnel_fixture.hpp"
#include "support/held_port.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vexa::test {
namespace {

using testbed::EchoTarget;
using testbed::ProxyCounters;

using ProxiedTunnel = TestbedTunnel;
using DirectRoute = TestbedTunnel;

// The waits the client announced in its retry lines ("…, retrying in 20ms"),
// in order.
std::vector<std::string> retryWaits(const std::vector<std::string>& lines) {
  static constexpr std::string_view kMarker = ", retrying in ";
  std::vector<std::string> waits;
  for (const auto& line : lines) {
    if (const auto at = line.find(kMarker); at != std::string::npos) {
      waits.push_back(line.substr(at + kMarker.size()));
    }
  }
  return waits;
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                      std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Where two byte strings first differ, for failure messages that do not
// print megabytes.
std::string firstDifference(const std::string& got, const std::string& want) {
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                    want.begin())
          .first -
      got.begin());
  return fmt::format("{} bytes received, {} expected, first difference at {}", got.size(),
                     want.size(), at);
}

TEST_F(ProxiedTunnel, CarriesEveryByteBothWaysAndThroughAHalfClose) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  for (int i = 0; i < 3; ++i) breaker_.recordProxyFailure();
  startClient(true);

  Client client(port_);
  client.send(socksConnect(target->port()));
  ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);

  // Small and buffer-sized exchanges, each echoed whole before the next.
  std::string sent;
  for (const std::size_t size : {1u, 2u, 100u, 1460u, 32768u, 32769u}) {
    SCOPED_TRACE(size);
    const std::string bytes = varied(size, static_cast<unsigned>(size));
    client.send(bytes);
    const auto echoed = client.read(size, 5s).bytes;
    EXPECT_TRUE(echoed == bytes) << firstDifference(echoed, bytes);
    sent += bytes;
  }
  // Then 2 MiB and this side's end: the echo must come back whole although
  // the client sends nothing more, and the end must travel on to the target
  // and back.
  const std::string large = varied(2 << 20, 7);
  std::thread writer([&] {
    client.send(large);
    client.shutdownSend();
  });
  const auto echoed = client.readToClose(20s);
  writer.join();
  EXPECT_TRUE(echoed.closed);
  EXPECT_TRUE(echoed.bytes == large) << firstDifference(echoed.bytes, large);
  sent += large;

  ASSERT_TRUE(target->waitForFinished(1, 5000ms));
  const auto session = target->sessions().at(0);
  EXPECT_TRUE(session.received == sent) << firstDifference(session.received, sent);
  EXPECT_TRUE(session.sawEnd);
  EXPECT_FALSE(session.failed);
  EXPECT_TRUE(tunnelsBack());

  const std::string targetText = fmt::format("127.0.0.1:{}", target->port());
  const auto lines = log_.lines();
  std::vector<std::string> expected{
      newConnectionLine(client),
      "[INFO] CONNECT " + targetText + " via proxy",
      "[DEBUG] Dialing proxy server " + proxyAddress() + " (timeout 2s) with DoH",
      "[DEBUG] Connected to proxy server",
      "[DEBUG] Sending CONNECT request to " + proxyAddress() + " (attempt 1)",
      "[DEBUG] Proxy response: HTTP/1.1 200 Connection Established",
  };
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n"
                               << ::testing::PrintToString(lines);
  }
  const auto established = startingWith(
      lines, fmt::format("[DEBUG] Tunnel established: 127.0.0.1:{} <-> {} (time: ",
                         client.localPort(), targetText));
  EXPECT_EQ(established.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());

  EXPECT_EQ(breaker_.proxyFailures(), 0) << "an accepted CONNECT clears the breaker";
  const ProxyCounters counters = testbed_->proxyCounters();
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_EQ(counters.tunnels, 1u);
  EXPECT_EQ(counters.tlsConnections, 0u);
  const auto requests = proxyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "CONNECT " + targetText + " HTTP/1.1");
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[0].userKey, testbed::TestbedData::defaults().server.userKey);
  EXPECT_EQ(requests[0].transport, "tcp");
}

TEST_F(ProxiedTunnel, TargetEndingFirstLeavesTheClientsDirectionOpen) {
  constexpr std::size_t kSourceBytes = 300'000;
  auto target = startTarget({EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  startClient(true);

  Client client(port_);
  client.send(socksConnect(target->port()));
  const auto received = client.readToClose(10s);
  const std::string want = kSelection + kSuccess + EchoTarget::pattern(kSourceBytes);
  EXPECT_TRUE(received.closed) << "the target's end reaches the client";
  EXPECT_TRUE(received.bytes == want) << firstDifference(received.bytes, want);

  // The other direction still carries bytes, up to this side's own end.
  const std::string late = varied(70'000, 3);
  client.send(late);
  client.shutdownSend();
  ASSERT_TRUE(target->waitForFinished(1, 5000ms));
  const auto session = target->sessions().at(0);
  EXPECT_TRUE(session.received == late) << firstDifference(session.received, late);
  EXPECT_TRUE(session.sawEnd);
  EXPECT_FALSE(session.failed);
  EXPECT_TRUE(tunnelsBack());
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// The proxy misbehaves on every connection: the client tries five times,
// each on a fresh connection with a doubling wait between, then counts one
// failure in the breaker and closes the SOCKS5 connection without a reply.
TEST_F(ProxiedTunnel, EveryAttemptFailingEndsWithoutAReplyAndCountsOneFailure) {
  const struct {
    const char* switches;
    std::vector<std::string> finalLine;  // any one of these
    uint64_t requestsRead;               // CONNECT requests the proxy read
  } cases[] = {
      {"refuse", {"[ERROR] Failed to read response after 5 attempts: End of file"}, 5},
      // The proxy closes before reading: what the client meets first depends
      // on whether its request was written before that close.
      {"drop",
       {"[ERROR] Failed to read response after 5 attempts: End of file",
        "[ERROR] Failed to read response after 5 attempts: Connection reset by peer",
        "[ERROR] Failed to send CONNECT request after 5 attempts: Broken pipe",
        "[ERROR] Failed to send CONNECT request after 5 attempts: Connection reset by peer"},
       0},
      {"status=503",
       {"[ERROR] Proxy returned non-200 after 5 attempts: HTTP/1.1 503 Service Unavailable"},
       5},
      // 2xx lines that open the tunnel at the proxy, but are not the answer
      // the client waits for.
      {"status=HTTP/1.1 200 OK", {"[ERROR] Proxy returned non-200 after 5 attempts: HTTP/1.1 200 OK"},
       5},
      {"status=HTTP/1.1 200 Connection established",
       {"[ERROR] Proxy returned non-200 after 5 attempts: HTTP/1.1 200 Connection established"},
       5},
      // Slower than the 300 ms response read.
      {"delay=1000", {"[ERROR] Failed to read response after 5 attempts: Connection timed out"}, 5},
      // The single read sees only the first 12 bytes of the answer.
      {"split=12,split-delay=300",
       {"[ERROR] Proxy returned non-200 after 5 attempts: HTTP/1.1 200"},
       5},
  };
  auto target = startTarget();
  ASSERT_TRUE(target);
  startClient(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    misbehave(c.switches);
    breaker_.resetProxyFailures();
    const ProxyCounters before = testbed_->proxyCounters();
    log_.take();

    Client client(port_);
    client.send(socksConnect(target->port()));
    const auto reply = client.readToClose(10s);
    EXPECT_EQ(reply.bytes, kSelection) << "no reply after a failed CONNECT exchange";
    EXPECT_TRUE(reply.closed);
    const auto lines = log_.take();

    const auto errors = startingWith(lines, "[ERROR]");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(c.finalLine.begin(), c.finalLine.end(), errors[0]), c.finalLine.end())
        << errors[0];
    for (int attempt = 1; attempt <= 5; ++attempt) {
      EXPECT_EQ(countOf(lines, fmt::format("[DEBUG] Sending CONNECT request to {} (attempt {})",
                                           proxyAddress(), attempt)),
                1u)
          << attempt;
    }
    EXPECT_EQ(retryWaits(lines), (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms"}))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(startingWith(lines, "[DEBUG] Tunnel established").empty());

    EXPECT_EQ(breaker_.proxyFailures(), 1);
    const ProxyCounters after = testbed_->proxyCounters();
    EXPECT_EQ(after.connections - before.connections, 5u) << "one fresh connection per attempt";
    EXPECT_EQ(after.connectRequests - before.connectRequests, c.requestsRead);
    EXPECT_TRUE(tunnelsBack());
  }
}

// With times=K the first K connections misbehave and the next one is served
// well: the client's attempt K+1 opens the tunnel, which then carries bytes,
// and the breaker is cleared.
TEST_F(ProxiedTunnel, FirstKAttemptsFailingThenTheNextOpensTheTunnel) {
  const struct {
    const char* switches;
    int failing;
  } cases[] = {
      {"drop,times=1", 1},
      {"refuse,times=2", 2},
      {"status=502,times=4", 4},
      {"delay=1000,times=1", 1},
      {"split=12,split-delay=300,times=3", 3},
      {"status=HTTP/1.1 200 OK,times=2", 2},
  };
  auto target = startTarget();
  ASSERT_TRUE(target);
  startClient(true);
  const std::vector<std::string> allWaits{"10ms", "20ms", "40ms", "80ms"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    misbehave(c.switches);
    breaker_.resetProxyFailures();
    for (int i = 0; i < 3; ++i) breaker_.recordProxyFailure();
    const ProxyCounters before = testbed_->proxyCounters();
    log_.take();

    Client client(port_);
    client.send(socksConnect(target->port()));
    ASSERT_EQ(client.read(12, 10s).bytes, kSelection + kSuccess);
    client.send(c.switches);
    EXPECT_EQ(client.read(std::string_view(c.switches).size(), 5s).bytes, c.switches);
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose(5s).closed);
    EXPECT_TRUE(tunnelsBack());

    const auto lines = log_.take();
    EXPECT_EQ(countOf(lines, fmt::format("[DEBUG] Sending CONNECT request to {} (attempt {})",
                                         proxyAddress(), c.failing + 1)),
              1u)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(startingWith(lines, fmt::format("[DEBUG] Sending CONNECT request to {} (attempt {})",
                                                proxyAddress(), c.failing + 2))
                    .empty());
    EXPECT_EQ(countOf(lines, "[DEBUG] Proxy response: HTTP/1.1 200 Connection Established"), 1u);
    EXPECT_EQ(retryWaits(lines),
              std::vector<std::string>(allWaits.begin(), allWaits.begin() + c.failing));
    EXPECT_TRUE(startingWith(lines, "[ERROR]").empty()) << ::testing::PrintToString(lines);
    EXPECT_EQ(breaker_.proxyFailures(), 0);
    EXPECT_EQ(testbed_->proxyCounters().connections - before.connections,
              static_cast<uint64_t>(c.failing + 1));
    EXPECT_EQ(testbed_->proxyMisbehaviour().times, 0u) << "every misbehaving answer was asked for";
  }
}

// The connect phase bounds the whole exchange: once it is over, no further
// attempt starts, however many are left.
TEST_F(ProxiedTunnel, ConnectPhaseLimitEndsTheAttempts) {
  timeouts_.responseRead = 400ms;
  timeouts_.connectPhase = 600ms;
  misbehave("delay=3000");
  auto target = startTarget();
  ASSERT_TRUE(target);
  startClient(true);

  Client client(port_);
  client.send(socksConnect(target->port()));
  const auto reply = client.readToClose(10s);
  EXPECT_EQ(reply.bytes, kSelection);
  EXPECT_TRUE(reply.closed);
  // Attempt 1 ends at 400 ms, attempt 2 at about 810 ms; the third would
  // start after the 600 ms limit.
  EXPECT_EQ(errorLines(), std::vector<std::string>{"[ERROR] Connect timeout after 2 attempts"});
  EXPECT_EQ(log_.count("[DEBUG] Read error (attempt 1): Connection timed out, retrying in 10ms"),
            1u);
  EXPECT_EQ(log_.count("[DEBUG] Read error (attempt 2): Connection timed out, retrying in 20ms"),
            1u);
  EXPECT_EQ(breaker_.proxyFailures(), 1);
  EXPECT_TRUE(tunnelsBack());
}

// Bytes the proxy sends right behind its answer belong to the target's
// stream: the SOCKS5 client gets them after the success reply and before
// what the target sends next, also when they do not fit the client's one
// read of the answer.
TEST_F(ProxiedTunnel, BytesBehindTheAnswerReachTheClientFirst) {
  const struct {
    const char* name;
    std::string extra;
  } cases[] = {
      {"a short greeting", "early bytes\r\n"},
      {"a blank line inside", "a\r\n\r\nb"},
      {"more than the answer read holds", varied(3000, 5)},
  };
  constexpr std::size_t kSourceBytes = 100'000;
  auto target = startTarget({EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  startClient(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::ProxyMisbehaviour m;
    m.extra = c.extra;
    testbed_->setProxyMisbehaviour(m);

    Client client(port_);
    client.send(socksConnect(target->port()));
    const auto received = client.readToClose(10s);
    const std::string want = kSelection + kSuccess + c.extra + EchoTarget::pattern(kSourceBytes);
    EXPECT_TRUE(received.bytes == want) << firstDifference(received.bytes, want);
    EXPECT_TRUE(received.closed);
    client.shutdownSend();
    EXPECT_TRUE(tunnelsBack());
  }
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
  EXPECT_EQ(testbed_->proxyCounters().connections, std::size(cases));
}

// The proxy resets the client's connection once it passed N bytes of the
// target's stream: the relay ends at once (well within the idle limit), the
// client gets a prefix of the stream and then the end, and a reset is not
// logged as an error.
TEST_F(ProxiedTunnel, ProxyResetMidStreamEndsTheRelay) {
  constexpr std::size_t kSourceBytes = 1 << 20;
  const std::string stream = EchoTarget::pattern(kSourceBytes);
  auto target = startTarget({EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  startClient(true);
  std::size_t sessions = 0;
  for (const std::size_t resetAfter : {std::size_t{0}, std::size_t{1000}, std::size_t{100'000}}) {
    SCOPED_TRACE(resetAfter);
    misbehave(fmt::format("reset={}", resetAfter));
    const ProxyCounters before = testbed_->proxyCounters();

    Client client(port_);
    client.send(socksConnect(target->port()));
    const auto received = client.readToClose(10s);
    EXPECT_TRUE(received.closed);
    ASSERT_GE(received.bytes.size(), 12u);
    EXPECT_EQ(received.bytes.substr(0, 12), kSelection + kSuccess);
    const std::string passed = received.bytes.substr(12);
    // Bytes still in flight when the reset came may be lost, never changed.
    EXPECT_LE(passed.size(), resetAfter);
    EXPECT_TRUE(stream.compare(0, passed.size(), passed) == 0)
        << firstDifference(passed, stream.substr(0, passed.size()));
    EXPECT_TRUE(tunnelsBack());
    ++sessions;
    EXPECT_TRUE(target->waitForFinished(sessions, 5000ms)) << "the target's connection ends too";
    EXPECT_EQ(testbed_->proxyCounters().connections - before.connections, 1u);
  }
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// The SOCKS5 client goes away in the middle of a relay: both legs end, the
// target's connection too, without an error line.
TEST_F(ProxiedTunnel, ClientVanishingMidRelayEndsBothLegs) {
  const struct {
    const char* name;
    EchoTarget::Options target;
    bool reset;  // else an ordinary close, with the target's bytes unread
  } cases[] = {
      {"reset while the target waits", {EchoTarget::Mode::echo, 0}, true},
      {"close while the target streams", {EchoTarget::Mode::source, 64u << 20}, false},
  };
  startClient(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = startTarget(c.target);
    ASSERT_TRUE(target);
    {
      Client client(port_);
      client.send(socksConnect(target->port()));
      ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
      if (c.target.mode == EchoTarget::Mode::echo) {
        client.send("ping");
        ASSERT_EQ(client.read(4, 5s).bytes, "ping");
      } else {
        ASSERT_GE(client.read(1000, 5s).bytes.size(), 1000u);
      }
      if (c.reset) {
        client.reset();
      } else {
        client.close();
      }
    }
    EXPECT_TRUE(tunnelsBack());
    EXPECT_TRUE(target->waitForFinished(1, 5000ms));
  }
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// A tunnel left idle for the idle limit ends on its own, silently, and takes
// the target's connection with it.
TEST_F(ProxiedTunnel, IdleTunnelEndsSilently) {
  config_.Advanced.IdleTimeout = 1;
  auto target = startTarget();
  ASSERT_TRUE(target);
  startClient(true);

  Client client(port_);
  client.send(socksConnect(target->port()));
  ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
  client.send("once");
  ASSERT_EQ(client.read(4, 5s).bytes, "once");
  const auto rest = client.readToClose(5s);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_TRUE(tunnelsBack());
  EXPECT_TRUE(target->waitForFinished(1, 5000ms));
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// Targets the route sends direct never reach the proxy server.
TEST_F(DirectRoute, ReachesTheTargetOrRepliesWithFailure) {
  auto target = startTarget();
  ASSERT_TRUE(target);
  const HeldPort nobodyListens;
  const uint16_t refusingPort = nobodyListens.port();
  startClient(false);
  {
    SCOPED_TRACE("a live target");
    Client client(port_);
    client.send(socksConnect(target->port()));
    ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
    client.send("direct");
    EXPECT_EQ(client.read(6, 5s).bytes, "direct");
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose(5s).closed);
    EXPECT_TRUE(log_.waitFor(fmt::format("[DEBUG] Direct connection closed for 127.0.0.1:{}",
                                         target->port())));
    EXPECT_TRUE(tunnelsBack());
  }
  {
    SCOPED_TRACE("a refusing port");
    Client client(port_);
    client.send(socksConnect(refusingPort));
    const auto reply = client.readToClose(5s);
    EXPECT_EQ(reply.bytes, kSelection + kFailure);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{fmt::format(
                  "[ERROR] Failed to connect directly to 127.0.0.1:{}: dial tcp 127.0.0.1:{}: "
                  "connect: Connection refused",
                  refusingPort, refusingPort)});
    EXPECT_TRUE(tunnelsBack());
  }
  EXPECT_EQ(log_.count(fmt::format("[INFO] Direct connection to 127.0.0.1:{} (not in allowed list)",
                                   target->port())),
            1u);
  EXPECT_EQ(testbed_->proxyCounters().connections, 0u);
  EXPECT_EQ(breaker_.proxyFailures(), 0);
}

// The tunnel opens on the first read of an answer that holds "200
// Connection Established", whatever else that read holds or lacks, and
// nothing more is read as the answer: what the read holds behind an ended
// head (CR LF CR LF) and every later byte belong to the target's stream. So
// a target that speaks first has its banner delivered, not swallowed, and
// no answer shape stalls the tunnel or fails it after the breaker was told
// of a success. Each shape meets a target that waits for the client and one
// that greets first (its greeting held back a little by the proxy, so that
// it never shares the answer's read).
TEST_F(ProxiedTunnel, EveryAcceptedAnswerShapeOpensTheTunnelOnItsFirstRead) {
  const std::string status(testbed::kConnectEstablished);
  const struct {
    const char* name;
    std::string switches;
    std::string early;  // what reaches the client ahead of the target's bytes
  } shapes[] = {
      {"status line and an empty line", "", ""},
      {"header lines", R"(head-end=\r\nProxy-Agent: testbed\r\n\r\n)", ""},
      {"bytes behind the head in the same read", R"(extra=early\r\n)", "early\r\n"},
      {"bare status text", "status=200 Connection Established,head-end=", ""},
      {"LF-only line ends", R"(head-end=\n\n)", ""},
      {"status line without an empty line", R"(head-end=\r\n)", ""},
      // The first read holds the status line alone; its line ends come in a
      // later read, as the target's.
      {"head split after its status line",
       fmt::format("split={},split-delay=300", status.size()), "\r\n\r\n"},
  };
  const std::string banner = "220 target.test ready\r\n";
  auto quiet = startTarget();
  auto greeting = startTarget({EchoTarget::Mode::echo, 0, banner});
  ASSERT_TRUE(quiet && greeting);
  startClient(true);
  for (const auto& shape : shapes) {
    for (const bool speaksFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {} target", shape.name,
                               speaksFirst ? "server-speaks-first" : "client-speaks-first"));
      EchoTarget& target = speaksFirst ? *greeting : *quiet;
      std::string switches = shape.switches;
      if (speaksFirst) switches += switches.empty() ? "stall-down=300" : ",stall-down=300";
      misbehave(switches);
      breaker_.resetProxyFailures();
      for (int i = 0; i < 3; ++i) breaker_.recordProxyFailure();
      const std::size_t sessionsBefore = target.sessions().size();
      log_.take();

      Client client(port_);
      client.send(socksConnect(target.port()));
      const std::string first = shape.early + (speaksFirst ? banner : "");
      const auto opened = client.read(12 + first.size(), 5s);
      EXPECT_EQ(opened.bytes, kSelection + kSuccess + first);
      EXPECT_EQ(breaker_.proxyFailures(), 0) << "the accepted answer is the one breaker update";
      client.send("hello");
      EXPECT_EQ(client.read(5, 5s).bytes, "hello");
      client.shutdownSend();
      EXPECT_TRUE(client.readToClose(5s).closed);
      EXPECT_TRUE(tunnelsBack());

      ASSERT_TRUE(target.waitForFinished(sessionsBefore + 1, 5000ms));
      EXPECT_EQ(target.sessions().back().received, "hello");
      const auto lines = log_.take();
      EXPECT_EQ(startingWith(lines, "[DEBUG] Tunnel established").size(), 1u)
          << ::testing::PrintToString(lines);
      EXPECT_EQ(startingWith(lines, "[DEBUG] Sending CONNECT request").size(), 1u);
      EXPECT_TRUE(startingWith(lines, "[ERROR]").empty()) << ::testing::PrintToString(lines);
      EXPECT_EQ(breaker_.proxyFailures(), 0);
    }
  }
}

// The CONNECT exchange with its retries can outlast the negotiation deadline
// (with the real values one response read of 30 s already does); the success
// reply still goes out, under a write limit of its own, before the relay.
TEST_F(ProxiedTunnel, SuccessReplyGoesOutAlsoAfterALongConnectExchange) {
  timeouts_.negotiation = 400ms;
  timeouts_.retryWait = 300ms;
  misbehave("refuse,times=2");  // waits of 300 and 600 ms before attempt 3
  constexpr std::size_t kSourceBytes = 1000;
  auto target = startTarget({EchoTarget::Mode::source, kSourceBytes});
  ASSERT_TRUE(target);
  startClient(true);

  Client client(port_);
  client.send(socksConnect(target->port()));
  const auto received = client.readToClose(5s);
  const std::string want = kSelection + kSuccess + EchoTarget::pattern(kSourceBytes);
  EXPECT_TRUE(received.bytes == want) << firstDifference(received.bytes, want);
  EXPECT_TRUE(received.closed);
  client.shutdownSend();
  EXPECT_TRUE(tunnelsBack());
}

}  // namespace
}  // namespace vexa::test
