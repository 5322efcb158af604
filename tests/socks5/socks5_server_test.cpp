// SOCKS5Server and the accept task on a real loopback listener: dispatch,
// the negotiation deadline, the connection slots, faults, and the end of the
// accept task.
#include "socks5/reply.hpp"
#include "socks5/socks5_server.hpp"

#include "listener_fixture.hpp"
#include "socks5_test_support.hpp"
#include "support/descriptor_shortage.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::socks5::socks5_server_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Client;
using test::hex;
using Socks5Listener = test::Socks5Listener;

const std::string kSelection = hex("05 00");
const std::string kHandshakeDone = "[DEBUG] SOCKS5 handshake completed";

// Records what the server dispatches; each request answers with a reply the
// client can see, so the dispatch is checked from the wire too.
class RecordingServer : public SOCKS5Server {
 public:
  using SOCKS5Server::SOCKS5Server;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  awaitable<void> handleTCP(ClientStream& conn, const std::string& target,
                            std::span<const uint8_t>) override {
    record("TCP " + target);
    co_await writeReply(conn, kSuccessReply);
  }
  awaitable<void> handleUDP(ClientStream& conn) override {
    record("UDP");
    co_await writeReply(conn, udpAssociateReply(asio::ip::make_address_v4("127.0.0.1"), 5353));
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A fault in the served request, after a reply was already written.
class FaultyServer : public SOCKS5Server {
 public:
  using SOCKS5Server::SOCKS5Server;

 protected:
  awaitable<void> handleTCP(ClientStream& conn, const std::string&,
                            std::span<const uint8_t>) override {
    co_await writeReply(conn, kSuccessReply);
    throw std::runtime_error("boom");
  }
};

// Requests as a browser sends them: greeting, then the request once 05 00
// came back.
const std::string kGreeting = hex("05 01 00");
const std::string kConnect = hex("05 01 00 01 | 7f 00 00 01 | 00 50");  // 127.0.0.1:80
const std::string kUdpAssociate = hex("05 03 00 01 | 00 00 00 00 | 00 00");
const std::string kBind = hex("05 02 00 01 | 7f 00 00 01 | 00 50");

// A CONNECT request for `address` (ATYP and address bytes) and `port`.
std::string connectTo(const std::string& address, uint16_t port) {
  return hex("05 01 00") + address +
         std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

TEST_F(Socks5Listener, ServesConcurrentConnectionsAndDispatchesEachCommand) {
  // The listener's own port is the system's choice; the other two are
  // configured.
  config_.Local.BindAddr = "127.0.0.1";
  config_.Local.UDPPort = 1081;
  config_.Advanced.ControlPort = 1082;
  auto server = makeServer<RecordingServer>();
  start(server);
  const std::string failure(kFailureReply.begin(), kFailureReply.end());
  const auto refused = [](const std::string& target) {
    return "[ERROR] Refusing CONNECT to " + target + ": it is one of this proxy's own endpoints";
  };
  const std::string self = "127.0.0.1:" + std::to_string(port_);

  struct Case {
    const char* name;
    std::string request;
    std::string logLine;
    std::string reply;  // after the method selection
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"CONNECT", kConnect, "[DEBUG] SOCKS5 request: CONNECT 127.0.0.1:80",
       std::string(kSuccessReply.begin(), kSuccessReply.end()), {"TCP 127.0.0.1:80"}},
      {"UDP ASSOCIATE", kUdpAssociate, "[DEBUG] SOCKS5 request: UDP ASSOCIATE 0.0.0.0:0",
       hex("05 00 00 01 | 7f 00 00 01 | 14 e9"), {"UDP"}},
      {"BIND", kBind, "[DEBUG] SOCKS5 request:  127.0.0.1:80", "", {}},
      // A CONNECT to one of this client's own listeners would be served by
      // it again (and a request inside that one again, and so on): refused
      // with the failure reply, before any route is chosen.
      {"CONNECT to this listener", connectTo(hex("01 7f 00 00 01"), port_), refused(self), failure, {}},
      {"CONNECT to localhost and the control port", connectTo(hex("03 09") + "LocalHost", 1082),
       refused("LocalHost:1082"), failure, {}},
      {"CONNECT to the relay's port, IPv4-mapped",
       connectTo(hex("04 00000000 00000000 0000ffff 7f000001"), 1081), refused("127.0.0.1:1081"),
       failure, {}},
      {"CONNECT to the unspecified address", connectTo(hex("01 00 00 00 00"), port_),
       refused("0.0.0.0:" + std::to_string(port_)), failure, {}},
      // IPv6 loopback does not reach a listener on 127.0.0.1.
      {"CONNECT to the IPv6 loopback", connectTo(hex("04 00000000 00000000 00000000 00000001"), 1082),
       "[DEBUG] SOCKS5 request: CONNECT [::1]:1082",
       std::string(kSuccessReply.begin(), kSuccessReply.end()), {"TCP [::1]:1082"}},
  };

  // Without a semaphore nothing bounds the connections: all are negotiating
  // at once before any request is sent.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(clients.back()->connectError(), 0);
    clients.back()->send(kGreeting);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->read(2, 10s).bytes, kSelection);
    EXPECT_TRUE(log_.waitFor(newConnectionLine(*clients[i])));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto before = server->calls().size();
    clients[i]->send(c.request);
    const auto got = clients[i]->readToClose();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, c.reply);
    EXPECT_TRUE(log_.waitFor(c.logLine));
    const auto calls = server->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                       calls.end()),
              c.calls);
  }
  EXPECT_EQ(log_.count(kHandshakeDone), cases.size());
}

// On a listener for IPv6 and IPv4 at once an IPv4 client's address comes
// as an IPv4-mapped one; the log names it in dotted decimal all the same.
TEST_F(Socks5Listener, AnIpv4ClientOfADualStackListenerIsNamedInDottedDecimal) {
  error_code ec;
  asio::ip::tcp::acceptor probe(io_);
  probe.open(asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 here";
  probe.close();
  start(makeServer(), {asio::ip::address_v6::any(), 0});
  Client client(port_);
  ASSERT_EQ(client.connectError(), 0);
  client.send(kGreeting);
  EXPECT_EQ(client.read(2, 10s).bytes, kSelection);
  EXPECT_TRUE(log_.waitFor(newConnectionLine(client))) << ::testing::PrintToString(log_.lines());
}

TEST_F(Socks5Listener, DeadlineClosesAnIdleClient) {
  Socks5Timeouts timeouts;
  timeouts.negotiation = 300ms;
  start(makeServer(std::nullopt, timeouts));
  const std::string timedOut = Error::fromCode(error_code(asio::error::timed_out)).message();

  // Sends nothing at all.
  {
    const auto connected = Clock::now();
    Client silent(port_);
    const auto got = silent.readToClose();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_GE(Clock::now() - connected, timeouts.negotiation);
    EXPECT_TRUE(log_.waitFor("[DEBUG] Failed to read SOCKS5 handshake: " + timedOut));
  }
  // Completes the greeting, then sends nothing.
  {
    const auto connected = Clock::now();
    Client idle(port_);
    idle.send(kGreeting);
    const auto got = idle.readToClose();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, kSelection);
    EXPECT_GE(Clock::now() - connected, timeouts.negotiation);
    EXPECT_TRUE(log_.waitFor("[DEBUG] Failed to read request header: " + timedOut));
  }
}

TEST_F(Socks5Listener, ConnectionWithoutAFreeSlotIsClosedUnanswered) {
  Socks5Timeouts timeouts;
  timeouts.slotWait = 300ms;
  start(makeServer(TimedSemaphore(1), timeouts));

  Client holder(port_);
  holder.send(kGreeting);
  ASSERT_EQ(holder.read(2, 10s).bytes, kSelection);

  Client rejected(port_);
  rejected.send(kGreeting + kConnect);
  const auto got = rejected.readToClose();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(log_.waitFor("[ERROR] Timeout waiting for connection slot, rejecting"));
  EXPECT_EQ(log_.count(newConnectionLine(rejected)), 0u);

  // The holder's end gives the slot back.
  holder.close();
  ASSERT_TRUE(log_.waitFor("[DEBUG] Failed to read request header: " +
                           Error::fromCode(error_code(asio::error::eof)).message()));
  Client next(port_);
  next.send(kGreeting);
  EXPECT_EQ(next.read(2, 10s).bytes, kSelection);
  EXPECT_EQ(log_.count("[ERROR] Timeout waiting for connection slot, rejecting"), 1u);
}

TEST_F(Socks5Listener, WaitingConnectionIsServedWhenTheSlotFreesInTime) {
  Socks5Timeouts timeouts;
  timeouts.slotWait = 20s;  // far longer than the test takes
  start(makeServer(TimedSemaphore(1), timeouts));

  Client holder(port_);
  holder.send(kGreeting);
  ASSERT_EQ(holder.read(2, 10s).bytes, kSelection);

  Client waiting(port_);
  waiting.send(kGreeting);
  // Not served while the slot is held.
  const auto early = waiting.read(1, 200ms);
  EXPECT_EQ(early.bytes, "");
  EXPECT_FALSE(early.closed);

  holder.close();
  EXPECT_EQ(waiting.read(2, 10s).bytes, kSelection);
  EXPECT_TRUE(log_.waitFor(newConnectionLine(waiting)));
  EXPECT_EQ(log_.count("[ERROR] Timeout waiting for connection slot, rejecting"), 0u);
}

TEST_F(Socks5Listener, FaultIsLoggedOnceAndTheConnectionStillClosed) {
  Socks5Timeouts timeouts;
  timeouts.slotWait = 2s;
  start(makeServer<FaultyServer>(TimedSemaphore(1), timeouts));

  Client faulty(port_);
  faulty.send(kGreeting + kConnect);
  const auto got = faulty.readToClose();
  EXPECT_TRUE(got.closed);
  // What was written before the fault reached the client.
  EXPECT_EQ(got.bytes, kSelection + std::string(kSuccessReply.begin(), kSuccessReply.end()));
  EXPECT_TRUE(log_.waitFor("[ERROR] Panic in SOCKS5 handle: boom"));

  // The slot came back with the fault: the next connection is served.
  Client next(port_);
  next.send(kGreeting + kBind);
  EXPECT_EQ(next.readToClose().bytes, kSelection);
  EXPECT_TRUE(log_.waitFor("[DEBUG] SOCKS5 request:  127.0.0.1:80"));
  EXPECT_EQ(log_.count("[ERROR] Panic in SOCKS5 handle: boom"), 1u);
}

TEST_F(Socks5Listener, ClosingTheListenerEndsAcceptingButNotAcceptedConnections) {
  auto server = makeServer<RecordingServer>();
  start(server);

  Client accepted(port_);
  accepted.send(kGreeting);
  ASSERT_EQ(accepted.read(2, 10s).bytes, kSelection);

  asio::post(io_, [this] { acceptor_.close(); });
  ASSERT_EQ(acceptEnded_.get_future().wait_for(10s), std::future_status::ready);
  // The port is free again: a test running beside this one may take it, and
  // a connect to a free port of the ephemeral range can even meet itself
  // (TCP simultaneous open). Whatever answers, it must not be this server.
  Client late(port_);
  if (late.connectError() != ECONNREFUSED) {
    ASSERT_EQ(late.connectError(), 0);
    late.send(kGreeting);
    EXPECT_NE(late.read(2, 500ms).bytes, kSelection);
  }

  accepted.send(kConnect);
  const auto got = accepted.readToClose();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, std::string(kSuccessReply.begin(), kSuccessReply.end()));
  EXPECT_EQ(server->calls(), std::vector<std::string>{"TCP 127.0.0.1:80"});
}

// Out of descriptors, the accept task does not end: it logs the shortage
// once, waits, and takes the waiting client as soon as a descriptor is free.
TEST_F(Socks5Listener, AcceptOutOfDescriptorsWaitsAndServesOnceTheyAreBack) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  auto server = makeServer<RecordingServer>();
  start(server);
  // Stays open: the server closes none of its descriptors while the test
  // counts them.
  Client first(port_);
  first.send(kGreeting);
  ASSERT_EQ(first.read(2, 10s).bytes, kSelection);

  const std::string shortageLine =
      "[ERROR] Failed to accept SOCKS5 connection (retrying): Too many open files";
  std::optional<Client> waiting;
  {
    test::DescriptorShortage shortage(2);
    shortage.makeRoom();
    waiting.emplace(port_);  // its accepted end would need one more descriptor
    ASSERT_EQ(waiting->connectError(), 0);
    waiting->send(kGreeting);
    ASSERT_TRUE(log_.waitFor(shortageLine));
    EXPECT_EQ(waiting->read(2, 100ms).bytes, "") << "not served while no descriptor is free";
    // A descriptor comes free (a connection ended): the waiting client is
    // taken and served, the limit still as low as before.
    shortage.makeRoom();
    EXPECT_EQ(waiting->read(2, 10s).bytes, kSelection);
  }
  waiting->send(kConnect);
  EXPECT_EQ(waiting->readToClose().bytes, std::string(kSuccessReply.begin(), kSuccessReply.end()));

  Client later(port_);
  later.send(kGreeting);
  EXPECT_EQ(later.read(2, 10s).bytes, kSelection);
  EXPECT_EQ(log_.count(shortageLine), 1u) << "one line per burst";
  EXPECT_EQ(acceptEnded_.get_future().wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace vexa::socks5::socks5_server_test
