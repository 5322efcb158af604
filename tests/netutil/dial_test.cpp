#include "netutil/dial.hpp"

#include "common/deadline_stream.hpp"
#include "fake_https_client.hpp"
#include "run_result.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

namespace vexa::netutil {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using test::answerBody;
using test::FakeHttpsClient;

constexpr auto kLimit = 5s;

const asio::ip::address kLoopback1 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kLoopback2 = asio::ip::make_address("127.0.0.2");

// A port on 127.0.0.1 and 127.0.0.2 whose two addresses behave as asked:
// listening (connections complete), refusing (bound without listening: the
// kernel answers with a reset) or hanging (a full accept queue: the kernel
// drops new connection requests).
class TwoAddresses {
 public:
  enum class Mode { listening, refusing, hanging };

  TwoAddresses(asio::io_context& io, Mode first, Mode second)
      : first_(io), second_(io), filler_(io) {
    open(first_, kLoopback1, 0, first);
    open(second_, kLoopback2, first_.local_endpoint().port(), second);
  }
  uint16_t port() const { return first_.local_endpoint().port(); }

 private:
  void open(tcp::acceptor& a, const asio::ip::address& ip, uint16_t port, Mode mode) {
    a.open(tcp::v4());
    a.bind({ip, port});
    if (mode == Mode::refusing) return;
    if (mode == Mode::listening) {
      a.listen();
      return;
    }
    // Backlog 0 holds one connection; with it taken, the next one hangs.
    a.listen(0);
    filler_.connect(a.local_endpoint());
  }

  tcp::acceptor first_;
  tcp::acceptor second_;
  tcp::socket filler_;
};

std::string endpointText(const asio::ip::address& ip, uint16_t port) {
  return fmt::format("{}:{}", ip.to_string(), port);
}

TEST(SetSocketBufferOptions, TunesTcpSocketsAndLeavesOthersAlone) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {kLoopback1, 0});
  DeadlineStream<tcp::socket> layered(io);
  layered.next_layer().connect(acceptor.local_endpoint());
  tcp::socket plain(io);
  plain.connect(acceptor.local_endpoint());

  setSocketBufferOptions(plain);
  setSocketBufferOptions(layered);
  for (tcp::socket* s : {&plain, &layered.next_layer()}) {
    asio::socket_base::receive_buffer_size receive;
    asio::socket_base::send_buffer_size send;
    asio::socket_base::keep_alive keepAlive;
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
    s->get_option(receive);
    s->get_option(send);
    s->get_option(keepAlive);
    s->get_option(idle);
    // Linux reports twice the size asked for (its bookkeeping share).
    EXPECT_GE(receive.value(), kSocketBufferBytes);
    EXPECT_GE(send.value(), kSocketBufferBytes);
    EXPECT_TRUE(keepAlive.value());
    EXPECT_EQ(idle.value(), 30);
  }

  udp::socket datagram(io, udp::endpoint(kLoopback1, 0));
  asio::socket_base::receive_buffer_size before, after;
  datagram.get_option(before);
  setSocketBufferOptions(datagram);
  datagram.get_option(after);
  EXPECT_EQ(before.value(), after.value());
}

TEST(DialWithDoH, DialsIpLiteralsWithoutLookup) {
  asio::io_context io;
  auto client = FakeHttpsClient::withBody("{}");
  const DohResolver resolver(client, "https://r.test");

  tcp::acceptor v4(io, {kLoopback1, 0});
  auto socket = test::runResult(
      io, dialWithDoH(resolver, endpointText(kLoopback1, v4.local_endpoint().port()), kLimit));
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  EXPECT_EQ(socket->remote_endpoint(), v4.local_endpoint());

  error_code ec;
  tcp::acceptor v6(io);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    const auto address = fmt::format("[::1]:{}", v6.local_endpoint().port());
    auto socket6 = test::runResult(io, dialWithDoH(resolver, address, kLimit));
    ASSERT_TRUE(socket6.ok()) << socket6.error().message();
    EXPECT_EQ(socket6->remote_endpoint(), v6.local_endpoint());
  }
  EXPECT_TRUE(client.requests.empty());
}

// A name that only starts with an IP literal (a NUL byte follows) is a name:
// it goes to the resolver, and nothing is dialed at the literal.
TEST(DialWithDoH, NameBehindALiteralAndANulIsLookedUp) {
  asio::io_context io;
  auto client = FakeHttpsClient::withBody("{}");
  const DohResolver resolver(client, "https://r.test");
  tcp::acceptor listener(io, {kLoopback1, 0});
  const std::string address = std::string("127.0.0.1\0.example.com", 22) + ":" +
                              std::to_string(listener.local_endpoint().port());
  auto socket = test::runResult(io, dialWithDoH(resolver, address, kLimit));
  EXPECT_FALSE(socket.ok()) << "dialed " << socket->remote_endpoint();
  EXPECT_EQ(client.requests.size(), 1u);
}

TEST(DialWithDoH, TriesTheLookedUpAddressesInOrder) {
  using Mode = TwoAddresses::Mode;
  struct Case {
    const char* name;
    Mode first, second;
    std::chrono::milliseconds limit;
    bool connects;  // to the second address
  };
  const Case cases[] = {
      {"first refuses, second listens", Mode::refusing, Mode::listening, 5000ms, true},
      // Each attempt has the whole limit: the first one's time-out leaves the
      // second one its own.
      {"first hangs past the limit, second listens", Mode::hanging, Mode::listening, 300ms, true},
      {"both refuse", Mode::refusing, Mode::refusing, 5000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TwoAddresses target(io, c.first, c.second);
    auto client = FakeHttpsClient::withBody(
        answerBody({{5, "alias.test."}, {1, "127.0.0.1"}, {1, "127.0.0.2"}}));
    auto socket = test::runResult(
        io, dialWithDoH(DohResolver(client, "https://r.test"),
                        fmt::format("two.test:{}", target.port()), c.limit));
    ASSERT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(client.requests[0].url, "https://r.test/dns-query?name=two.test&type=A");
    if (c.connects) {
      ASSERT_TRUE(socket.ok()) << socket.error().message();
      EXPECT_EQ(socket->remote_endpoint(), tcp::endpoint(kLoopback2, target.port()));
    } else {
      ASSERT_FALSE(socket.ok());
      EXPECT_EQ(socket.error().message(),
                fmt::format("all IPs failed: dial tcp 127.0.0.2:{}: connect: {}", target.port(),
                            error_code(asio::error::connection_refused).message()));
      EXPECT_EQ(socket.error().code(), std::errc::connection_refused);
    }
  }
}

TEST(DialWithDoH, ReportsEachFailureWithItsCause) {
  asio::io_context io;
  using Mode = TwoAddresses::Mode;
  TwoAddresses target(io, Mode::hanging, Mode::refusing);
  auto client = FakeHttpsClient::withBody(answerBody({{28, "::1"}}));
  const DohResolver resolver(client, "https://r.test");
  struct Case {
    std::string address;
    std::string error;
    std::error_code code;
  };
  const Case cases[] = {
      {"example.com", "address example.com: missing port in address", {}},
      {"[::1]", "address [::1]: missing port in address", {}},
      {"localhost:80", "no A records found for localhost", {}},
      {fmt::format("127.0.0.1:{}", target.port()),
       fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", target.port()),
       error_code(asio::error::timed_out)},
      {fmt::format("[::ffff:127.0.0.2]:{}", target.port()),
       fmt::format("dial tcp 127.0.0.2:{}: connect: {}", target.port(),
                   error_code(asio::error::connection_refused).message()),
       error_code(asio::error::connection_refused)},
      {"127.0.0.1:65536", "dial tcp: address 65536: invalid port", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto socket = test::runResult(io, dialWithDoH(resolver, c.address, 200ms));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().message(), c.error);
    if (c.code) {
      EXPECT_EQ(socket.error().code(), c.code);
    }
  }
  // Only the name that is not an IP literal was looked up.
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].url, "https://r.test/dns-query?name=localhost&type=A");
}

TEST(DialUDPWithDoH, ConnectsWithoutSendingAnything) {
  asio::io_context io;
  auto client = FakeHttpsClient::withBody(answerBody({{1, "127.0.0.2"}, {1, "127.0.0.1"}}));
  const DohResolver resolver(client, "https://r.test");
  struct Case {
    std::string address;
    udp::endpoint remote;
  };
  const Case cases[] = {
      // Nothing listens on these ports: a UDP dial does not notice.
      {"127.0.0.1:9", {kLoopback1, 9}},
      {"[::ffff:127.0.0.1]:53", {kLoopback1, 53}},
      {"[::1]:9", {asio::ip::address_v6::loopback(), 9}},
      {"udp.test:5353", {kLoopback2, 5353}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto socket = test::runResult(io, dialUDPWithDoH(resolver, c.address, 5s));
    if (!socket.ok() && c.remote.address().is_v6()) continue;  // no IPv6 here
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    EXPECT_EQ(socket->remote_endpoint(), c.remote);
  }
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].url, "https://r.test/dns-query?name=udp.test&type=A");

  // A socket listening at the dialed address receives nothing from the dial.
  udp::socket receiver(io, udp::endpoint(kLoopback1, 0));
  auto socket = test::runResult(
      io, dialUDPWithDoH(resolver, endpointText(kLoopback1, receiver.local_endpoint().port()), 5s));
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  EXPECT_EQ(socket->remote_endpoint(), receiver.local_endpoint());
  EXPECT_EQ(receiver.available(), 0u);

  auto noPort = test::runResult(io, dialUDPWithDoH(resolver, "udp.test", 5s));
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().message(), "address udp.test: missing port in address");
}

}  // namespace
}  // namespace vexa::netutil
