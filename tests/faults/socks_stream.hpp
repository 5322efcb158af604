// Blocking loopback clients of the SOCKS5 server for the fault tests: a
// socket that tolerates its connection being cut under it (a failed send is
// an answer, not a test failure), and a healthy echo stream that keeps
// bytes flowing both ways until told the fault is over, then checks that
// every byte came back in order.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vexa::test {

using namespace std::chrono_literals;

class SocksStream {
 public:
  explicit SocksStream(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~SocksStream() { ::close(fd_); }
  SocksStream(const SocksStream&) = delete;
  SocksStream& operator=(const SocksStream&) = delete;

  bool connected() const { return connected_; }

  // False once the connection is gone (reset, closed by the server).
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Received {
    std::string bytes;
    bool closed = false;  // end of stream or a reset seen
  };
  // Reads until `want` bytes came, the connection ended, or `limit` passed.
  Received read(std::size_t want, std::chrono::milliseconds limit) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[64 * 1024];
    while (r.bytes.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - r.bytes.size()), 0);
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return r;
  }
  Received readToClose(std::chrono::milliseconds limit) { return read(SIZE_MAX, limit); }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  bool connected_ = false;
};

// `size` bytes unlike their neighbours, different for each seed.
inline std::string streamBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(i * 7 + i / 253 + seed * 31);
  }
  return out;
}

// One healthy tunnel through an echo target, run on a thread of its own
// while a fault hits another tunnel: it opens with `request` (greeting and
// CONNECT), then sends chunks until it has sent at least `minimum` bytes and
// `faultOver` is set (or `maximum` is reached), reading the echo all along;
// then it ends its output and reads to the end. `outcome` is empty when every
// byte came back in order and the tunnel ended cleanly, else what went wrong.
class EchoStream {
 public:
  EchoStream(uint16_t socksPort, std::string request, std::string expectedReply, unsigned seed,
             const std::atomic<bool>& faultOver)
      : faultOver_(faultOver),
        thread_([this, socksPort, request = std::move(request),
                 expectedReply = std::move(expectedReply), seed] {
          run(socksPort, request, expectedReply, seed);
        }) {}
  ~EchoStream() { join(); }
  EchoStream(const EchoStream&) = delete;
  EchoStream& operator=(const EchoStream&) = delete;

  // True once the tunnel is open and bytes flow (at most `bound`).
  bool waitFlowing(std::chrono::milliseconds bound = 10s) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!flowing_ && !done_) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return flowing_.load();
  }
  // What went wrong, "" when nothing did; waits for the stream's end.
  std::string outcome() {
    join();
    return outcome_;
  }
  std::size_t sent() const { return sent_.load(); }

  static constexpr std::size_t kChunk = 16 * 1024;
  static constexpr std::size_t kMinimum = 256 * 1024;
  static constexpr std::size_t kMaximum = 16u << 20;

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  void run(uint16_t socksPort, const std::string& request, const std::string& expectedReply,
           unsigned seed) {
    // Made before the tunnel opens: on a slow (instrumented) build the
    // making could otherwise outlast the relay's idle limit.
    const std::string data = streamBytes(kMaximum, seed);
    SocksStream s(socksPort);
    if (!s.connected() || !s.sendAll(request)) return finish("cannot reach the SOCKS5 server");
    const auto reply = s.read(expectedReply.size(), 10'000ms);
    if (reply.bytes != expectedReply) return finish("no success reply");
    flowing_ = true;
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
      std::size_t at = 0;
      while (at < kMinimum || (!faultOver_ && at < kMaximum)) {
        if (!s.sendAll(std::string_view(data).substr(at, kChunk))) {
          sendFailed = true;
          return;
        }
        at += kChunk;
        sent_ = at;
        std::this_thread::sleep_for(1ms);
      }
      s.shutdownSend();
    });
    std::string received;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < end) {
      auto part = s.read(SIZE_MAX, 200ms);
      received += part.bytes;
      closed = part.closed;
    }
    sender.join();
    if (sendFailed) return finish(fmt::format("send failed after {} bytes", sent_.load()));
    if (!closed) return finish("the tunnel did not end after the stream");
    if (received != std::string_view(data).substr(0, sent_)) {
      std::size_t at = 0;
      while (at < received.size() && at < sent_ && received[at] == data[at]) ++at;
      return finish(fmt::format("{} bytes sent, {} came back, first difference at {}", sent_.load(),
                                received.size(), at));
    }
    finish("");
  }
  void finish(std::string outcome) {
    outcome_ = std::move(outcome);
    done_ = true;
  }

  const std::atomic<bool>& faultOver_;
  std::atomic<bool> flowing_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> sent_{0};
  std::string outcome_;
  std::thread thread_;
};

}  // namespace vexa::test
