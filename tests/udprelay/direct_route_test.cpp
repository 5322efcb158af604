// The relay front and the direct route on loopback: datagrams of many sizes
// to an echo target come back byte for byte under the header naming the
// target; drop rules; one session per flow, also when a new flow's
// datagrams arrive at once; cleanup of idle sessions; Stop; bind failure; a
// flood past the worker bound.
#include "relay_fixture.hpp"

#include "common/base64.hpp"
#include "udprelay/direct_session.hpp"

#include <gtest/gtest.h>

namespace vexa::udprelay {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::ipv4Header;
using test::nameHeader;
using test::UdpEcho;
using test::UdpSocket;
using Fixture = test::UdpRelayFixture;

std::string payloadOf(std::size_t size) {
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 7 + 3);
  return p;
}

TEST_F(Fixture, DirectRouteCarriesEverySizeBackUnderTheTargetsHeader) {
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  UdpSocket client;
  const std::string key = "direct:127.0.0.1:" + std::to_string(echo.port()) + ":127.0.0.1:" +
                          std::to_string(client.port());

  // 65,497 bytes of payload is the most a 10-byte header leaves in an IPv4
  // datagram.
  for (const std::size_t size : {0, 1, 1200, 9000, 65'497}) {
    SCOPED_TRACE(size);
    const auto header = ipv4Header(echo.port());
    const auto payload = payloadOf(size);
    client.sendTo(relayPort(), header + payload);
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer == header + payload);
  }
  // One flow, one session, made once.
  EXPECT_EQ(client_->directSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);
  EXPECT_EQ(log_.count("[DEBUG] Creating new direct UDP session: 127.0.0.1:" +
                       std::to_string(client.port()) + " -> 127.0.0.1:" +
                       std::to_string(echo.port())),
            1u);
  EXPECT_TRUE(log_.waitFor("[DEBUG] Received 1200 bytes from direct target 127.0.0.1:" +
                           std::to_string(echo.port())));
  EXPECT_TRUE(client_->findDirectSession(key) != nullptr);
  EXPECT_EQ(resolver_.lookups.load(), 0);

  // A name target: one lookup for the session, the name kept in the answers.
  const auto named = nameHeader("Echo.Test", echo.port());
  for (int i = 0; i < 3; ++i) {
    client.sendTo(relayPort(), named + "ping");
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, named + "ping");
  }
  EXPECT_EQ(resolver_.lookups.load(), 1);

  // The same target from another client port is another flow.
  UdpSocket second;
  second.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
  ASSERT_TRUE(second.receive().has_value());
  EXPECT_EQ(client_->directSessionCount(), 3u);
  EXPECT_EQ(liveSessions(), 3);

  stop();
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_EQ(client_->directSessionCount(), 0u);
  EXPECT_FALSE(client_->relayEndpoint().has_value());
  EXPECT_EQ(relayEndedFuture_.get(), "");
  EXPECT_TRUE(log_.waitFor("[DEBUG] Direct UDP session closed: " + key));
}

TEST_F(Fixture, MalformedDatagramsAreDroppedAndTheRelayGoesOn) {
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  UdpSocket client;
  const std::vector<std::string> dropped{
      hex("00 00 00 01 7f 00 00 01 00"),                    // 9 bytes: silent
      hex("00 00 01 01 7f 00 00 01 00 35") + "frag",      // FRAG 1
      hex("00 00 00 02 7f 00 00 01 00 35"),               // ATYP 2
      hex("00 00 00 03 0a") + "short",                    // name cut short: silent
      hex("00 00 00 04") + std::string(17, '\0'),         // IPv6 cut short: silent
  };
  for (const auto& d : dropped) client.sendTo(relayPort(), d);
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "after");
  const auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, ipv4Header(echo.port()) + "after");
  EXPECT_FALSE(client.receive(200ms).has_value());  // nothing for the dropped ones
  EXPECT_EQ(echo.received(), 1);
  EXPECT_EQ(log_.count("[DEBUG] UDP fragment not supported, dropping"), 1u);
  EXPECT_EQ(log_.count("[DEBUG] Unknown address type 2, dropping"), 1u);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
}

TEST_F(Fixture, DatagramsOfANewFlowArrivingAtOnceShareOneSession) {
  resolver_.delay = 300ms;  // every worker finds the session still being made
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  UdpSocket client;
  const auto named = nameHeader("echo.test", echo.port());
  constexpr int kDatagrams = 10;
  for (int i = 0; i < kDatagrams; ++i) client.sendTo(relayPort(), named + std::to_string(i));
  int answers = 0;
  while (answers < kDatagrams && client.receive(5s)) ++answers;
  EXPECT_EQ(answers, kDatagrams);
  EXPECT_EQ(resolver_.lookups.load(), 1);
  EXPECT_EQ(client_->directSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);
}

TEST_F(Fixture, DatagramsForTheClientsOwnEndpointsAreDroppedBeforeAnySession) {
  // This echo stands for the SOCKS5 listener: a datagram that reached it
  // would show. The relay's own port is the system's choice.
  UdpEcho listener;
  config_.Local.SOCKS5Port = listener.port();
  config_.Advanced.ControlPort = 1082;
  ASSERT_TRUE(startRelay());
  const uint16_t relay = relayPort();
  const auto self = "127.0.0.1:" + std::to_string(relay);
  UdpSocket client;
  struct Case {
    const char* name;
    std::string datagram;
    std::string target;
  };
  const std::vector<Case> cases{
      // Level after level of headers, each naming the relay, the last one
      // the listener: without the check every level is one more session.
      {"the relay itself, with more levels behind",
       ipv4Header(relay) + ipv4Header(relay) + ipv4Header(relay) + ipv4Header(listener.port()) + "x",
       self},
      {"localhost and the SOCKS5 port", nameHeader("localhost", listener.port()) + "x",
       "localhost:" + std::to_string(listener.port())},
      {"the relay, IPv4-mapped",
       hex("00 00 00 04 00000000 00000000 0000ffff 7f000001") + test::portBytes(relay) + "x", self},
      {"the unspecified address and the control port", hex("00 00 00 01 00 00 00 00 04 3a") + "x",
       "0.0.0.0:1082"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.sendTo(relay, c.datagram);
    EXPECT_TRUE(log_.waitFor("[DEBUG] UDP target " + c.target +
                             " is one of this proxy's own endpoints, dropping"));
  }
  // A name that resolves to the relay: refused once the socket is connected,
  // before anything is sent.
  client.sendTo(relay, nameHeader("loop.test", relay) + "x");
  const auto resolved = "loop.test:" + std::to_string(relay) + " resolved to " + self +
                        ", one of this proxy's own endpoints";
  EXPECT_TRUE(log_.waitFor("[DEBUG] Failed to create direct session: " + resolved));
  EXPECT_TRUE(log_.waitFor("[DEBUG] Failed to send UDP packet: " + resolved));
  EXPECT_EQ(resolver_.lookups.load(), 1);

  // The relay goes on serving other targets.
  UdpEcho echo;
  client.sendTo(relay, ipv4Header(echo.port()) + "after");
  ASSERT_EQ(client.receive(), std::optional<std::string>(ipv4Header(echo.port()) + "after"));
  EXPECT_EQ(listener.received(), 0);
  EXPECT_EQ(client_->directSessionCount(), 1u);
  EXPECT_EQ(liveSessions(), 1);
}

TEST_F(Fixture, SessionClosedTheMomentItIsStoredIsCountedOutAgain) {
  // Another task (the cleanup, Stop, a worker whose write failed) may close
  // a session as soon as the map holds it; its Close must lower the count
  // that its creation raised. Each round closes the new session the moment
  // it can be seen.
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  const auto target = "127.0.0.1:" + std::to_string(echo.port());
  std::vector<std::unique_ptr<UdpSocket>> clients;  // a port, and so a flow, of its own each
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto& client = *clients.emplace_back(std::make_unique<UdpSocket>());
    const auto key = directSessionKey(target, client.endpoint());
    test::CloseOnSight closer([&] { return client_->findDirectSession(key); });
    client.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
    ASSERT_TRUE(closer.join());
    ASSERT_TRUE(log_.waitFor("[DEBUG] Direct UDP session closed: " + key));
    ASSERT_TRUE(test::eventually([&] { return liveSessions() == 0; }, 2s))
        << "still counted: " << liveSessions();
  }
}

TEST_F(Fixture, AnAnswerTooLongForTheClientCostsNoAnswerBehindIt) {
  ASSERT_TRUE(startRelay());
  UdpSocket target;
  UdpSocket client;
  const auto header = ipv4Header(target.port());
  client.sendTo(relayPort(), header + "hello");
  sockaddr_in session{};
  ASSERT_EQ(target.receive(10s, &session), std::optional<std::string>("hello"));
  const auto flow = client_->findDirectSession(
      directSessionKey("127.0.0.1:" + std::to_string(target.port()), client.endpoint()));
  ASSERT_TRUE(flow);

  // The session's strand is held while the target answers, so the read task
  // takes all four answers in one batch. The second is the largest UDP
  // payload: behind its header it is too long for any datagram to the
  // client.
  std::promise<void> held, release;
  asio::post(flow->strand, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const std::string tooLong(65'507, 'L');
  for (const std::string answer : {"first", tooLong.c_str(), "second", "third"}) {
    target.sendTo(session, answer);
  }
  release.set_value();

  for (const char* answer : {"first", "second", "third"}) {
    EXPECT_EQ(client.receive(), std::optional<std::string>(header + answer));
  }
  EXPECT_TRUE(log_.waitFor("[DEBUG] Received 65507 bytes from direct target 127.0.0.1:" +
                           std::to_string(target.port())));
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.starts_with("[DEBUG] Failed to write UDP to client: ");
    return n;
  };
  // One line for the one answer that could not go out, written once the
  // batch is done.
  EXPECT_TRUE(test::eventually([&] { return failures() > 0; }));
  EXPECT_TRUE(log_.waitFor("[DEBUG] Failed to write UDP to client: Message too long"));
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(client_->directSessionCount(), 1u) << "the session stays open";
}

TEST_F(Fixture, UnresolvableTargetIsReportedAndLeavesNoSession) {
  ASSERT_TRUE(startRelay());
  UdpSocket client;
  client.sendTo(relayPort(), nameHeader("unknown.test", 53) + "q");
  EXPECT_TRUE(log_.waitFor(
      "[DEBUG] Failed to create direct session: no A records found for unknown.test"));
  EXPECT_TRUE(log_.waitFor(
      "[DEBUG] Failed to send UDP packet: no A records found for unknown.test"));
  EXPECT_EQ(client_->directSessionCount(), 0u);
  EXPECT_EQ(liveSessions(), 0);
}

TEST_F(Fixture, IdleSessionsAreCleanedAndTheCounterGoesBack) {
  config_.Advanced.Timeout = 1;
  timeouts_.cleanupPeriod = 250ms;
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  UdpSocket client;
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "x");
  ASSERT_TRUE(client.receive().has_value());
  EXPECT_EQ(liveSessions(), 1);
  const std::string key = "direct:127.0.0.1:" + std::to_string(echo.port()) + ":127.0.0.1:" +
                          std::to_string(client.port());
  EXPECT_TRUE(log_.waitFor("[DEBUG] Cleaning inactive direct session: " + key));
  EXPECT_TRUE(log_.waitFor("[DEBUG] Direct UDP session closed: " + key));
  EXPECT_TRUE(test::eventually([&] { return liveSessions() == 0; }));
  EXPECT_EQ(client_->directSessionCount(), 0u);
  // The next datagram of the flow makes a new session.
  client.sendTo(relayPort(), ipv4Header(echo.port()) + "y");
  ASSERT_TRUE(client.receive().has_value());
  EXPECT_EQ(liveSessions(), 1);
}

TEST_F(Fixture, IdleLimitComesFromTheConfiguration) {
  for (const auto& [timeout, limit] : std::vector<std::pair<int64_t, Clock::duration>>{
           {0, 120s}, {-5, 120s}, {1, 1s}, {10, 10s}}) {
    config_.Advanced.Timeout = timeout;
    auto client = NewUDPWebSocketClient(config_, log_.logger(), "d", 1, "k", deps());
    EXPECT_EQ(client->idleLimit(), limit) << timeout;
  }
}

TEST_F(Fixture, RelayPortInUseIsReturnedAtOnce) {
  asio::ip::udp::socket holder(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  config_.Local.UDPPort = holder.local_endpoint().port();
  EXPECT_FALSE(startRelay());
  const auto ended = relayEndedFuture_.get();
  EXPECT_NE(ended.find("Address already in use"), std::string::npos) << ended;
  EXPECT_EQ(log_.count("[DEBUG] UDP relay started"), 0u);
  stop();  // nothing to wait for
}

TEST_F(Fixture, FloodPastTheWorkerBoundIsServedAndStopEndsIt) {
  config_.Advanced.MaxUDPWorkers = 2;
  ASSERT_TRUE(startRelay());
  UdpEcho echo;
  UdpSocket client;
  constexpr int kDatagrams = 500;
  const auto header = ipv4Header(echo.port());
  for (int i = 0; i < kDatagrams; ++i) client.sendTo(relayPort(), header + payloadOf(1200));
  int answers = 0;
  while (client.receive(2s)) ++answers;
  // Loopback with large buffers loses nothing here, but the system may drop
  // under load: what matters is that the relay still serves afterwards.
  EXPECT_GT(answers, 0);
  client.sendTo(relayPort(), header + "probe");
  auto probe = client.receive();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(*probe, header + "probe");
  stop();
  EXPECT_EQ(liveSessions(), 0);
}

TEST_F(Fixture, StopWhileTheRelayWaitsForASlotGivesEverySlotAndCountBack) {
  // Every worker sits in a slow lookup of a flow of its own, so the relay
  // holds a datagram and waits for a slot when Stop comes; the workers end
  // while Stop runs and hand their slots to that wait.
  config_.Advanced.MaxUDPWorkers = 2;
  resolver_.delay = 100ms;
  ASSERT_TRUE(startRelay());
  EXPECT_EQ(client_->freeWorkerSlots(), std::optional<int64_t>(2));
  UdpSocket client;
  for (int i = 0; i < 40; ++i) {
    client.sendTo(relayPort(), nameHeader("flow" + std::to_string(i) + ".test", 9) + "x");
  }
  ASSERT_TRUE(test::eventually([&] { return resolver_.lookups.load() >= 2; }));
  EXPECT_EQ(client_->freeWorkerSlots(), std::optional<int64_t>(0));
  stop();
  // Nothing of the relay runs once Stop returned: not the read loop, no
  // worker, no read task; every slot is free again.
  EXPECT_EQ(client_->runningTasks(), 0);
  EXPECT_EQ(client_->freeWorkerSlots(), std::optional<int64_t>(2));
  EXPECT_EQ(relayEndedFuture_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(relayEndedFuture_.get(), "");
  EXPECT_EQ(liveSessions(), 0);
}

TEST(SessionCookieValue, JsonEscapesThenBase64) {
  struct Case {
    std::string key;
    std::string json;
  };
  const std::vector<Case> cases{
      {"abc123", R"({"k":"abc123"})"},
      {"a\"b\\c", R"({"k":"a\"b\\c"})"},
      {"<&>", R"({"k":"\u003c\u0026\u003e"})"},
      {std::string("\x01\n", 2), R"({"k":"\u0001\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(sessionCookieValue(c.key), encodeBase64(c.json));
  }
}

TEST(WebSocketAddress, ServerUrlAndTargetEncoding) {
  EXPECT_EQ(webSocketServerURL("proxy.example", 443), "wss://proxy.example:443/udp");
  EXPECT_EQ(webSocketServerURL("proxy.example", 8443), "ws://proxy.example:8443/udp");
  EXPECT_EQ(encodeTargetForQuery("192.0.2.1:53"), "192.0.2.1:53");
  EXPECT_EQ(encodeTargetForQuery("[2001:db8::1]:53"), "%5B2001:db8::1%5D:53");
  EXPECT_EQ(encodeTargetForQuery("a&b#c d~_-.:1"), "a%26b%23c%20d~_-.:1");
}

}  // namespace
}  // namespace vexa::udprelay
