// CONNECT carried end to end on loopback: the direct path to a target, and
// the proxied path through a scripted proxy server, with the relay between.
#include "common/traffic_counters.hpp"
#include "listener_fixture.hpp"
#include "socks5/connect_response.hpp"
#include "support/held_port.hpp"

#include <boost/asio/read_until.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

namespace vexa::test {
namespace {

using asio::ip::tcp;

// A blocking loopback server on its own thread: each accepted connection is
// handed to `serve`, one thread per connection.
class ScriptedServer {
 public:
  using Serve = std::function<void(tcp::socket&, int index)>;

  explicit ScriptedServer(Serve serve)
      : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (int index = 0;; ++index) {
        tcp::socket socket(io_);
        error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, s = std::move(socket), index]() mutable {
          serve_(s, index);
          error_code ignored;
          s.close(ignored);
        });
      }
    });
  }
  ~ScriptedServer() {
    error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ignored);
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(workers_.size());
  }

 private:
  Serve serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::thread> workers_;
};

// Echoes every byte back; passes the client's end of stream on.
void echo(tcp::socket& s) {
  char buffer[65536];
  for (;;) {
    error_code ec;
    const auto n = s.read_some(asio::buffer(buffer), ec);
    if (n > 0) asio::write(s, asio::buffer(buffer, n), ec);
    if (ec) break;
  }
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The SOCKS5 bytes of a CONNECT to 127.0.0.1:port, greeting included.
std::string socksConnect(uint16_t port) {
  std::string bytes = hex("05 01 00 05 01 00 01 7f 00 00 01");
  bytes.push_back(static_cast<char>(port >> 8));
  bytes.push_back(static_cast<char>(port & 0xff));
  return bytes;
}

// The SOCKS5 bytes of a CONNECT to a host name.
std::string socksConnect(const std::string& host, uint16_t port) {
  std::string bytes = hex("05 01 00 05 01 00 03");
  bytes.push_back(static_cast<char>(host.size()));
  bytes += host;
  bytes.push_back(static_cast<char>(port >> 8));
  bytes.push_back(static_cast<char>(port & 0xff));
  return bytes;
}

const std::string kSelection = hex("05 00");
const std::string kSuccess = hex("05 00 00 01 00 00 00 00 00 00");
const std::string kFailure = hex("05 01 00 01 00 00 00 00 00 00");

class TunnelTest : public Socks5Listener {
 protected:
  TunnelTest() {
    config_.Advanced.ConnectTimeout = 5;
    config_.Advanced.IdleTimeout = 5;
    timeouts_.retryWait = std::chrono::milliseconds(10);
  }

  // Starts a server whose routing sends everything through the proxy at
  // 127.0.0.1:proxyPort (an IP literal: no lookup), or everything direct.
  void startServer(bool proxied, uint16_t proxyPort = 0) {
    socks5::TcpRouting routing = directOnly_.routing();
    routing.shouldProxy = [proxied](std::string_view) { return proxied; };
    routing.breaker = &breaker_;
    start(std::make_shared<socks5::SOCKS5Server>(config_, log_.logger(), userKey_, "127.0.0.1",
                                                 proxyPort, std::nullopt, routing, timeouts_));
  }

  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    for (const auto& line : log_.lines()) {
      if (line.rfind("[ERROR]", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  class Key : public socks5::UdpRelayClientView {
   public:
    std::string userKey() const override { return "key1"; }
  };
  std::shared_ptr<Key> userKey_ = std::make_shared<Key>();
  netutil::CircuitBreaker breaker_;
  socks5::Socks5Timeouts timeouts_;
};

TEST_F(TunnelTest, DirectRelayCarriesEveryByteBothWaysAndAfterAHalfClose) {
  ScriptedServer target([](tcp::socket& s, int) { echo(s); });
  startServer(false);
  const int64_t tunnelsBefore = activeTCPTunnels.load();

  Client client(port_);
  client.send(socksConnect(target.port()));
  ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
  // 1 MiB of varied bytes, then this side's end: the echo must come back
  // whole although the client sends nothing more.
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] {
    client.send(payload);
    client.shutdownSend();
  });
  const auto echoed = client.readToClose(20s);
  writer.join();
  EXPECT_TRUE(echoed.closed);
  EXPECT_EQ(echoed.bytes.size(), payload.size());
  EXPECT_TRUE(echoed.bytes == payload) << "the relayed bytes differ";

  ASSERT_TRUE(log_.waitFor(fmt::format("[DEBUG] Direct connection closed for 127.0.0.1:{}",
                                       target.port())));
  EXPECT_TRUE(log_.waitFor(
      fmt::format("[INFO] Direct connection to 127.0.0.1:{} (not in allowed list)", target.port())));
  EXPECT_EQ(activeTCPTunnels.load(), tunnelsBefore);
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(TunnelTest, ClientResetEndsTheRelayAtOnce) {
  // A target that never sends and never closes: only the relay ends it.
  std::promise<void> targetClosed;
  ScriptedServer target([&](tcp::socket& s, int) {
    char byte;
    error_code ec;
    while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
    targetClosed.set_value();
  });
  startServer(false);
  const int64_t tunnelsBefore = activeTCPTunnels.load();
  {
    Client client(port_);
    client.send(socksConnect(target.port()));
    ASSERT_EQ(client.read(12, 5s).bytes, kSelection + kSuccess);
    client.reset();
  }
  // Within the 5 s idle limit: the reset, not the idle deadline, ended it.
  EXPECT_EQ(targetClosed.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(log_.waitFor(fmt::format("[DEBUG] Direct connection closed for 127.0.0.1:{}",
                                       target.port())));
  EXPECT_EQ(activeTCPTunnels.load(), tunnelsBefore);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// Answers every name with one A record, 127.0.0.1.
class LoopbackResolver : public netutil::HttpsClient {
 public:
  awaitable<Result<netutil::HttpResponse>> send(netutil::HttpRequest) override {
    co_return netutil::HttpResponse{200, "200 OK",
                                    R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"};
  }
};

TEST_F(TunnelTest, NameResolvingToThisListenerIsRefusedAfterTheLookup) {
  // Without the check the client would connect to itself and relay the
  // client's bytes into its own listener, where a nested request opens the
  // next level.
  LoopbackResolver resolver;
  socks5::TcpRouting routing = directOnly_.routing();
  routing.resolver = netutil::DohResolver(resolver, "https://doh.test");
  routing.breaker = &breaker_;
  start(std::make_shared<socks5::SOCKS5Server>(config_, log_.logger(), userKey_, "", 0,
                                               std::nullopt, routing, timeouts_));
  const int64_t tunnelsBefore = activeTCPTunnels.load();
  Client client(port_);
  const auto target = fmt::format("loop.test:{}", port_);
  client.send(socksConnect("loop.test", port_));
  const auto reply = client.readToClose(10s);
  EXPECT_EQ(reply.bytes, kSelection + kFailure);
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(log_.waitFor(fmt::format(
      "[ERROR] Refusing CONNECT to {}: it resolved to 127.0.0.1:{}, one of this proxy's own "
      "endpoints",
      target, port_)))
      << ::testing::PrintToString(log_.lines());
  // The connection the dial made was closed before it carried a byte: the
  // listener saw one request only.
  EXPECT_EQ(log_.count("[DEBUG] SOCKS5 request: CONNECT " + target), 1u);
  EXPECT_EQ(activeTCPTunnels.load(), tunnelsBefore);
}

TEST_F(TunnelTest, UnreachableTargetGetsTheFailureReply) {
  const test::HeldPort nobodyListens;
  const uint16_t closedPort = nobodyListens.port();
  startServer(false);
  const int64_t tunnelsBefore = activeTCPTunnels.load();
  Client client(port_);
  client.send(socksConnect(closedPort));
  const auto reply = client.readToClose(10s);
  EXPECT_EQ(reply.bytes, kSelection + kFailure);
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(log_.waitFor(fmt::format(
      "[ERROR] Failed to connect directly to 127.0.0.1:{}: dial tcp 127.0.0.1:{}: connect: "
      "Connection refused",
      closedPort, closedPort)))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(activeTCPTunnels.load(), tunnelsBefore);
}

// Also what is at hand when the relay starts stays where it is: the
// target's greeting and the bytes the client sent behind its request.
TEST_F(TunnelTest, IdleRelayEndsSilently) {
  config_.Advanced.IdleTimeout = 0;  // every read times out at once
  std::promise<std::size_t> targetGot;
  ScriptedServer target([&targetGot](tcp::socket& s, int) {
    error_code ec;
    asio::write(s, asio::buffer(std::string_view("220 ready\r\n")), ec);
    char bytes[64];
    targetGot.set_value(s.read_some(asio::buffer(bytes), ec));  // until the relay closes
  });
  startServer(false);
  Client client(port_);
  client.send(socksConnect(target.port()) + "early bytes");
  const auto reply = client.readToClose(10s);
  EXPECT_EQ(reply.bytes, kSelection + kSuccess);
  EXPECT_EQ(targetGot.get_future().get(), 0u);
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(log_.waitFor(fmt::format("[DEBUG] Direct connection closed for 127.0.0.1:{}",
                                       target.port())));
  EXPECT_TRUE(errorLines().empty());
}

// A proxy server that records each CONNECT request and answers by a script:
// one answer per connection, then an echo of the tunnel's bytes.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> answers)
      : answers_(std::move(answers)), server_([this](tcp::socket& s, int index) { serve(s, index); }) {}

  uint16_t port() const { return server_.port(); }
  int connections() { return server_.accepted(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(tcp::socket& s, int index) {
    asio::streambuf buffer;
    error_code ec;
    const auto n = asio::read_until(s, buffer, "\r\n\r\n", ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(asio::buffers_begin(buffer.data()),
                             asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
    }
    const std::string& answer = answers_[std::min<size_t>(index, answers_.size() - 1)];
    if (answer.empty()) return;  // close without an answer
    asio::write(s, asio::buffer(answer), ec);
    if (answer.find("200 Connection Established") == std::string::npos) return;
    // Tunnel bytes that came with the request's head are echoed first.
    buffer.consume(n);
    asio::write(s, buffer.data(), ec);
    echo(s);
  }

  std::vector<std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  ScriptedServer server_;
};

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST_F(TunnelTest, ProxiedTunnelSendsTheExactRequestAndRelays) {
  // Bytes right behind the answer belong to the target's stream.
  ScriptedProxy proxy({kEstablished + "early"});
  for (int i = 0; i < 3; ++i) breaker_.recordProxyFailure();
  startServer(true, proxy.port());

  Client client(port_);
  client.send(socksConnect("site.allowed.test", 443));
  ASSERT_EQ(client.read(12 + 5, 5s).bytes, kSelection + kSuccess + "early");
  client.send("ping");
  EXPECT_EQ(client.read(4, 5s).bytes, "ping");
  client.shutdownSend();
  EXPECT_TRUE(client.readToClose(10s).closed);

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT site.allowed.test:443 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Cookie: __Secure-session=eyJrIjoia2V5MSJ9\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
            "like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n\r\n");
  EXPECT_EQ(breaker_.proxyFailures(), 0) << "an accepted tunnel clears the breaker";
  EXPECT_TRUE(log_.waitFor("[INFO] CONNECT site.allowed.test:443 via proxy"));
  EXPECT_TRUE(log_.waitFor(fmt::format("[DEBUG] Dialing proxy server 127.0.0.1:{} (timeout 5s) with DoH",
                                       proxy.port())));
  EXPECT_TRUE(log_.waitFor("[DEBUG] Proxy response: HTTP/1.1 200 Connection Established"));
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// The first read decides, and nothing more is read as the answer: an
// accepted answer whose head goes on past that read opens the tunnel at
// once (no wait for an end of head, no bound to hit), and the rest of it
// reaches the client as the target's bytes.
TEST_F(TunnelTest, AcceptedAnswerIsTakenFromItsFirstReadAlone) {
  const std::string answer =
      "HTTP/1.1 200 Connection Established\r\nX-Pad: " + std::string(20000, 'a');
  ScriptedProxy proxy({answer});
  for (int i = 0; i < 3; ++i) breaker_.recordProxyFailure();
  startServer(true, proxy.port());

  Client client(port_);
  client.send(socksConnect("site.allowed.test", 443));
  // The reply may come in one read with some of the pad behind it.
  const auto opened = client.read(12, 5s);
  ASSERT_EQ(opened.bytes.substr(0, 12), kSelection + kSuccess);
  EXPECT_EQ(breaker_.proxyFailures(), 0);
  client.send("ping");
  client.shutdownSend();
  const auto end = client.readToClose(10s);
  EXPECT_TRUE(end.closed);
  // The pad's bytes the first read left, then the echo.
  const std::string rest = opened.bytes.substr(12) + end.bytes;
  ASSERT_TRUE(rest.ends_with("ping")) << rest.size();
  const std::string pad = rest.substr(0, rest.size() - 4);
  EXPECT_GE(pad.size(), answer.size() - socks5::kResponseReadLimit);
  EXPECT_TRUE(answer.ends_with(pad)) << pad.size();
  EXPECT_EQ(pad, std::string(pad.size(), 'a'));
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

// A client that sends its first bytes right behind the request, without
// waiting for the reply, and more right after: the negotiation takes some of
// them along with the request. The target gets every byte once and in
// order, the early ones first, and the client sees the success reply before
// any byte of the target. Some payloads fit the negotiation's read, one is
// far longer.
TEST_F(TunnelTest, BytesSentBehindTheRequestReachTheTargetFirstAndInOrder) {
  ScriptedServer target([](tcp::socket& s, int) { echo(s); });
  ScriptedProxy proxy({kEstablished});
  std::string longPayload(5000, '\0');
  for (size_t i = 0; i < longPayload.size(); ++i) {
    longPayload[i] = static_cast<char>(i * 13 + i / 241);
  }
  const struct {
    const char* name;
    bool proxied;
    std::string first;  // in the request's segment
    std::string next;   // sent at once after it
  } cases[] = {
      {"direct, a few bytes", false, "GET / HTTP/1.1\r\n", "Host: t\r\n\r\n"},
      {"direct, more than a read takes", false, longPayload, "tail"},
      {"proxied, a few bytes", true, "GET / HTTP/1.1\r\n", "Host: t\r\n\r\n"},
      {"proxied, more than a read takes", true, longPayload, "tail"},
  };
  // One server for both routes: the target's port decides.
  socks5::TcpRouting routing = directOnly_.routing();
  const uint16_t directPort = target.port();
  routing.shouldProxy = [directPort](std::string_view t) {
    return !t.ends_with(":" + std::to_string(directPort));
  };
  routing.breaker = &breaker_;
  start(std::make_shared<socks5::SOCKS5Server>(config_, log_.logger(), userKey_, "127.0.0.1",
                                               proxy.port(), std::nullopt, routing, timeouts_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send((c.proxied ? socksConnect("site.allowed.test", 443) : socksConnect(directPort)) +
                c.first);
    client.send(c.next);
    const std::string want = kSelection + kSuccess + c.first + c.next;
    const auto got = client.read(want.size(), 10s);
    EXPECT_EQ(got.bytes.size(), want.size());
    EXPECT_TRUE(got.bytes == want) << "reply or relayed bytes differ";
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose(10s).closed);
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

TEST_F(TunnelTest, RefusalsAreRetriedOnFreshConnectionsThenCountedOnce) {
  const struct {
    const char* name;
    std::string answer;
    std::string firstLine;
  } cases[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"lower-case e", "HTTP/1.1 200 Connection established\r\n\r\n",
       "HTTP/1.1 200 Connection established"},
      {"plain OK", "HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK"},
      {"answer cut short", "HTTP/1.1 200 Connec", "HTTP/1.1 200 Connec"},
  };
  // Five connections per case, in order.
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.insert(answers.end(), 5, c.answer);
  ScriptedProxy proxy(answers);
  startServer(true, proxy.port());
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int failuresBefore = breaker_.proxyFailures();
    log_.take();
    Client client(port_);
    client.send(socksConnect("refused.test", 80));
    const auto reply = client.readToClose(20s);
    EXPECT_EQ(reply.bytes, kSelection) << "no reply after a refused tunnel";
    connections += 5;
    EXPECT_EQ(proxy.connections(), connections);
    EXPECT_EQ(breaker_.proxyFailures(), failuresBefore + 1);
    EXPECT_TRUE(log_.waitFor("[ERROR] Proxy returned non-200 after 5 attempts: " + c.firstLine));
    int retries = 0;
    for (const auto& line : log_.take()) {
      if (line.rfind("[DEBUG] Proxy returned non-200, retrying in ", 0) == 0) ++retries;
    }
    EXPECT_EQ(retries, 4);
  }
}

TEST_F(TunnelTest, UnreachableProxyFailsAfterFiveDials) {
  const test::HeldPort nobodyListens;
  const uint16_t closedPort = nobodyListens.port();
  startServer(true, closedPort);
  Client client(port_);
  client.send(socksConnect("a.test", 80));
  EXPECT_EQ(client.readToClose(20s).bytes, kSelection + kFailure);
  EXPECT_TRUE(log_.waitFor(fmt::format(
      "[ERROR] Failed to connect to proxy after 5 attempts: dial tcp 127.0.0.1:{}: connect: "
      "Connection refused",
      closedPort)));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_TRUE(log_.waitFor(fmt::format(
        "[DEBUG] Connection attempt {} failed: dial tcp 127.0.0.1:{}: connect: Connection refused",
        attempt, closedPort)));
  }
  EXPECT_EQ(breaker_.proxyFailures(), 1);
}

TEST_F(TunnelTest, OpenBreakerAndUnsafeTargetsAreRefusedWithoutDialing) {
  ScriptedProxy proxy({kEstablished});
  startServer(true, proxy.port());
  {
    Client client(port_);
    client.send(socksConnect("bad host\r\nX: y", 80));
    EXPECT_EQ(client.readToClose(10s).bytes, kSelection + kFailure);
  }
  for (int i = 0; i < 10; ++i) breaker_.recordProxyFailure();
  {
    Client client(port_);
    client.send(socksConnect("a.test", 80));
    EXPECT_EQ(client.readToClose(10s).bytes, kSelection + kFailure);
  }
  EXPECT_TRUE(log_.waitFor(
      "[ERROR] Proxy is temporarily blocked (circuit breaker), rejecting connection"));
  EXPECT_TRUE(log_.waitFor(
      "[ERROR] Refusing to send target [bad host\\x0d\\x0aX: y]:80 to the proxy: it holds bytes "
      "that would change the CONNECT request"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(breaker_.proxyFailures(), 10) << "a refusal by the breaker is not a failure";
}

}  // namespace
}  // namespace vexa::test
