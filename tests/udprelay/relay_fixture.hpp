// A UDP relay on loopback for tests: the relay client on a two-thread
// io_context, a resolver that answers every name with 127.0.0.1 (counting
// lookups, optionally slow), UDP echo targets and blocking SOCKS5-side
// client sockets whose reads are bounded.
#pragma once

#include "common/traffic_counters.hpp"
#include "netutil/https_client.hpp"
#include "udprelay/udp_header.hpp"
#include "udprelay/udp_websocket_client.hpp"

#include "socks5/socks5_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa::test {

using namespace std::chrono_literals;

// Answers every lookup with one A record, 127.0.0.1, after `delay`.
class LoopbackResolver : public netutil::HttpsClient {
 public:
  awaitable<Result<netutil::HttpResponse>> send(netutil::HttpRequest request) override {
    // Counted before the name is looked at and before the wait, so a failing lookup and one still
    // under way are both in the count.
    ++lookups;
    if (request.url.find("name=unknown.test") != std::string::npos) {
      // The HTTP exchange succeeds; the failure is in the body, where DNS status 3 (NXDOMAIN) says
      // the name does not exist.
      co_return netutil::HttpResponse{200, "200 OK", R"({"Status":3})"};
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(useTuple);
    }
    co_return netutil::HttpResponse{200, "200 OK",
                                    R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"};
  }
  std::atomic<int> lookups{0};
  std::chrono::milliseconds delay{0};
};

// A blocking UDP socket on 127.0.0.1 and an ephemeral port.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    // sin_port stays 0 from the zero initialisation, so the kernel picks a free port at bind and
    // port() has to ask for it afterwards.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind");
    // Asks for 4 MiB so that a burst can wait in the kernel until the test reads it. The kernel
    // may grant less, and the result is not checked.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t port() const {
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
    return ntohs(self.sin_port);
  }
  int fd() const { return fd_; }

  void sendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed ASSERT_EQ returns from this function alone: the test is marked as failed, but its
    // caller runs on and usually meets a timeout next.
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  void sendTo(const sockaddr_in& to, const std::string& bytes) {
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, or nothing within `limit`; `from`, when given,
  // receives its sender.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 10s,
                                     sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as nothing.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // The largest UDP payload over IPv4 is 65,507 bytes, so no datagram is cut short here. With
    // the 10 bytes of ipv4Header in front, 65,497 bytes are left for data.
    std::string buffer(70'000, '\0');
    socklen_t size = sizeof(sockaddr_in);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(from), from ? &size : nullptr);
    if (n < 0) return std::nullopt;
    // An empty datagram has n = 0 and gives an empty string, which differs from the nullopt of a
    // timeout.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // The socket's own address, as the relay sees it.
  asio::ip::udp::endpoint endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), port()};
  }

 private:
  int fd_;
};

// Sends every datagram it receives back to its sender, until destroyed.
class UdpEcho {
 public:
  UdpEcho() : thread_([this] { run(); }) {}
  ~UdpEcho() {
    // The thread sees the flag after its current poll, so destruction can take about 50 ms. The
    // join must come before the socket is closed by its own destructor.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_.port(); }
  int received() const { return received_.load(); }

 private:
  void run() {
    std::string buffer(70'000, '\0');
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      // Raised before the answer is sent, so a test that holds the answer already finds its
      // datagram in received().
      ++received_;
      ::sendto(socket_.fd(), buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&from), size);
    }
  }
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// High byte first, as on the wire: port 443 is 0x01bb and gives 01 bb. The braces make a string of
// two characters; parentheses would mean a count and a character.
inline std::string portBytes(uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}
// "00 00 00 01 7f 00 00 01 <port>": the request header for 127.0.0.1:port.
inline std::string ipv4Header(uint16_t port) { return hex("00 00 00 01 7f 00 00 01") + portBytes(port); }
// The name follows its length in one byte, so it must not exceed 255 bytes. "proxy.test" has
// length byte 0a and makes a header of 4 + 1 + 10 + 2 = 17 bytes.
inline std::string nameHeader(const std::string& name, uint16_t port) {
  return hex("00 00 00 03") + std::string(1, static_cast<char>(name.size())) + name +
         portBytes(port);
}

// Polls on the calling thread, so `done` needs its own locking for state that other threads
// change. It is tried at least once, even with a bound of zero, and not again after it has
// returned true.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Watches a map of the relay from a thread of its own, looking again as soon
// as it has looked, and closes the first session `find` returns the moment
// the map holds it, as the cleanup or Stop may do. join() tells whether one
// was found in time.
class CloseOnSight {
 public:
  // `find` is copied into the thread and runs there; whatever it captures by reference must
  // outlive this object.
  template <typename Find>
  explicit CloseOnSight(Find find, std::chrono::milliseconds bound = 10s)
      : thread_([this, find, bound] {
          const auto end = std::chrono::steady_clock::now() + bound;
          while (std::chrono::steady_clock::now() < end) {
            if (auto session = find()) {
              session->Close();
              found_ = true;
              return;
            }
            // Yields instead of sleeping, since a sleep could miss the short moment between
            // storing a session and its next use.
            std::this_thread::yield();
          }
        }) {}
  ~CloseOnSight() {
    if (thread_.joinable()) thread_.join();
  }
  // To be called at most once, as joining a thread twice throws. Reading found_ after the join
  // needs no atomic.
  bool join() {
    thread_.join();
    return found_;
  }

 private:
  // Declared before thread_, so it is initialised before the thread that writes it starts.
  bool found_ = false;
  std::thread thread_;
};

class UdpRelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session counter is shared by the whole process, so liveSessions() reports the difference
    // from this starting value.
    baseSessions_ = activeUDPSessions.load();
    config_.Local.BindAddr = "127.0.0.1";
    config_.Local.UDPPort = 0;
    config_.Advanced.MaxUDPWorkers = 20;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The client is stopped and released while the io threads still run, so its tasks can finish.
  // Then the context is stopped and the threads are joined, before the members they use are
  // destroyed.
  void TearDown() override {
    if (client_ && !stopped_) client_->Stop();
    client_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Copies timeouts_ as they are now, so tests change them before starting the relay. proxyAll_ is
  // read again at each routing decision and may change later.
  udprelay::UdpRelayDeps deps() {
    udprelay::UdpRelayDeps d{io_.get_executor(),
                             [this](std::string_view) { return proxyAll_.load(); },
                             netutil::DohResolver(resolver_, "https://doh.test")};
    d.timeouts = timeouts_;
    return d;
  }

  // Starts the relay; false when it did not bind.
  bool startRelay(std::string domain = "proxy.test", int64_t port = 443) {
    client_ = udprelay::NewUDPWebSocketClient(config_, log_.logger(), std::move(domain), port,
                                              "user-key", deps());
    asio::co_spawn(asio::make_strand(io_), client_->StartUDPRelay(),
                   [this](std::exception_ptr, Result<void> r) {
                     relayEnded_.set_value(r.ok() ? std::string() : r.error().message());
                   });
    // Also ends when the relay task has ended, so a failed bind gives false at once instead of
    // after the full ten seconds.
    return eventually([this] {
      return client_->relayEndpoint().has_value() ||
             relayEndedFuture_.wait_for(0s) == std::future_status::ready;
    }) && client_->relayEndpoint().has_value();
  }
  // Needs a relay that has started: the endpoint is dereferenced unchecked.
  uint16_t relayPort() { return client_->relayEndpoint()->port(); }

  void stop() {
    // Keeps TearDown from calling Stop a second time.
    stopped_ = true;
    client_->Stop();
  }
  int64_t liveSessions() const { return activeUDPSessions.load() - baseSessions_; }

  LogCapture log_;
  Config config_;
  udprelay::UdpRelayTimeouts timeouts_;
  LoopbackResolver resolver_;
  std::atomic<bool> proxyAll_{false};
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do yet, since the threads start before a
  // client exists.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<udprelay::UDPWebSocketClient> client_;
  // Receives an empty string when the relay ended without error, else the error's message. It can
  // be set once, so a fixture starts one relay.
  std::promise<std::string> relayEnded_;
  // Shared, so that startRelay can wait on it and a test can still get the value. It must stay
  // below relayEnded_, from which it is initialised.
  std::shared_future<std::string> relayEndedFuture_ = relayEnded_.get_future().share();
  bool stopped_ = false;
  int64_t baseSessions_ = 0;
};

}  // namespace vexa::test
