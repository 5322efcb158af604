// A loopback SOCKS5 listener for tests: SOCKS5Server and the accept task on
// 127.0.0.1 and an ephemeral port, served by a two-thread io_context, and a
// blocking client socket whose every read is bounded by a poll time-out.
#pragma once

#include "socks5/socks5_server.hpp"
#include "support/no_resolver.hpp"

#include "socks5_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa::test {

using namespace std::chrono_literals;

// A blocking loopback client socket.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connectError_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0 when connected, else the errno of connect.
  int connectError() const { return connectError_; }

  // The client's own port, as the server sees it.
  uint16_t localPort() const {
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
    return ntohs(self.sin_port);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Received {
    std::string bytes;
    bool closed = false;  // end of stream or reset seen
  };

  // Reads until `want` bytes came, the server closed, or `limit` passed.
  Received read(std::size_t want, std::chrono::steady_clock::duration limit) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (r.bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return r;
  }

  // Reads everything up to the server's close, waiting at most `limit`.
  Received readToClose(std::chrono::steady_clock::duration limit = 10s) { return read(SIZE_MAX, limit); }

  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  // Ends this side's sending; reading goes on.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int connectError_ = 0;
};

class Socks5Listener : public ::testing::Test {
 protected:
  // Connections and the accept task a test left running are not waited for:
  // the io threads stop, and what is left goes with the io_context.
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the accept task for `server` on `at` (by default 127.0.0.1 and an
  // ephemeral port; an IPv6 address listens for IPv4 too), and two io
  // threads.
  void start(std::shared_ptr<socks5::SOCKS5Server> server,
             const asio::ip::tcp::endpoint& at = {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, socks5::acceptConnections(acceptor_, std::move(server)),
                   [this](std::exception_ptr) { acceptEnded_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  template <typename Server = socks5::SOCKS5Server>
  std::shared_ptr<Server> makeServer(std::optional<TimedSemaphore> semaphore = std::nullopt,
                                     socks5::Socks5Timeouts timeouts = {}) {
    return std::make_shared<Server>(config_, log_.logger(), nullptr, "", 0, std::move(semaphore),
                                    routing(), timeouts);
  }

  std::string newConnectionLine(const Client& c) {
    return "[DEBUG] New SOCKS5 connection from 127.0.0.1:" + std::to_string(c.localPort());
  }

  // Every target direct, and no resolver: names fail to resolve.
  socks5::TcpRouting routing() { return directOnly_.routing(); }


  test::DirectOnlyRouting directOnly_;
  LogCapture log_;
  Config config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::promise<void> acceptEnded_;
  std::vector<std::thread> threads_;
};

}  // namespace vexa::test
