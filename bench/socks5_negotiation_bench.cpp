// SOCKS5 negotiation through the real listener, next to a reference with the
// same socket work and no SOCKS5 at all, in one run on loopback.
//
// One iteration is one client connection, as a browser opens it: connect,
// send the greeting (3 bytes), read the method selection (2 bytes), send a
// request (10 bytes), read until the server closes. The request is a BIND,
// which the server refuses by closing after logging it, so the figure stays
// the negotiation's whatever CONNECT and UDP ASSOCIATE do later.
//
//   Socks5Negotiation   SOCKS5Server::Handle behind acceptConnections: the
//                       slot semaphore (500 slots, as configured by default),
//                       the 30 s deadline, one read per message as it arrives,
//                       the target text, the log calls (debug off).
//   BareRoundTrip       the same accept task shape (a strand and a coroutine
//                       per connection) reading 3 bytes, writing 2, reading
//                       10 and closing: what the sockets and the runtime cost
//                       alone.
//
// The server side runs on one io thread; the client is the benchmark thread.
// The client closes with a reset (linger 0) so that no connection lingers in
// TIME_WAIT and the loopback ports are not used up over a long run.
#include "socks5/socks5_server.hpp"
#include "support/no_resolver.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vexa;
using asio::ip::tcp;

constexpr unsigned char kGreeting[] = {5, 1, 0};
constexpr unsigned char kBindRequest[] = {5, 2, 0, 1, 127, 0, 0, 1, 0, 80};

// An io_context on its own thread, with a listener on 127.0.0.1 and an
// ephemeral port; stopped and joined at exit.
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
  }
  ~LoopbackServer() { stop(); }

  uint16_t port() const { return port_; }

 protected:
  void run() { thread_ = std::thread([this] { io_.run(); }); }
  // Stops the io thread; a derived server calls it before its own members go.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class Socks5Listener : public LoopbackServer {
 public:
  Socks5Listener()
      : devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), logger_(false, devNull_) {
    config_.Advanced.MaxConnections = 500;
    auto server = std::make_shared<socks5::SOCKS5Server>(
        config_, logger_, nullptr, "", 0, TimedSemaphore(500),
        directOnly_.routing());
    asio::co_spawn(io_, socks5::acceptConnections(acceptor_, std::move(server)), asio::detached);
    run();
  }
  ~Socks5Listener() {
    stop();
    ::close(devNull_);
  }

 private:
  test::DirectOnlyRouting directOnly_;
  Config config_;
  int devNull_;
  Logger logger_;
};

awaitable<void> bareConnection(tcp::socket socket) {
  unsigned char in[10];
  auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(in, 3), useTuple);
  if (e1) co_return;
  auto [e2, n2] = co_await asio::async_write(socket, asio::buffer("\x05\x00", 2), useTuple);
  if (e2) co_return;
  auto [e3, n3] = co_await asio::async_read(socket, asio::buffer(in, 10), useTuple);
  (void)n1, (void)n2, (void)n3, (void)e3;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

awaitable<void> bareAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, useTuple);
    if (ec) co_return;
    asio::co_spawn(strand, bareConnection(std::move(socket)), asio::detached);
  }
}

class BareListener : public LoopbackServer {
 public:
  BareListener() {
    asio::co_spawn(io_, bareAccept(acceptor_), asio::detached);
    run();
  }
};

// One client connection; false (and the reason) when it did not go as
// expected.
bool clientRoundTrip(uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket";
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  const timeval limit{5, 0};  // a stuck server fails the run instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  bool ok = false;
  unsigned char reply[16];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    error = "connect";
  } else if (::send(fd, kGreeting, sizeof kGreeting, MSG_NOSIGNAL) != sizeof kGreeting) {
    error = "send greeting";
  } else if (::recv(fd, reply, 2, MSG_WAITALL) != 2 || reply[0] != 5 || reply[1] != 0) {
    error = "method selection";
  } else if (::send(fd, kBindRequest, sizeof kBindRequest, MSG_NOSIGNAL) !=
             sizeof kBindRequest) {
    error = "send request";
  } else if (::recv(fd, reply, sizeof reply, 0) != 0) {
    error = "close after the request";
  } else {
    ok = true;
  }
  ::close(fd);
  return ok;
}

template <typename Server>
void roundTrips(benchmark::State& state) {
  static Server server;
  std::string error;
  for (auto _ : state) {
    if (!clientRoundTrip(server.port(), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Socks5Negotiation(benchmark::State& state) { roundTrips<Socks5Listener>(state); }
void BareRoundTrip(benchmark::State& state) { roundTrips<BareListener>(state); }

BENCHMARK(Socks5Negotiation)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
