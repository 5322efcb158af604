// The two ends of a measured UDP route on loopback: an echo target, and the
// client's way to it, either straight (raw) or through a SOCKS5 server's UDP
// ASSOCIATE, each datagram then wrapped in the SOCKS5 UDP request header.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace vexa::udpload {

// A blocking UDP socket on 127.0.0.1 with large buffers; closed with the
// object.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const;

 private:
  int fd_;
};

// Sends every datagram back to its sender from a thread of its own, until
// destroyed.
class EchoTarget {
 public:
  EchoTarget();
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;
  uint16_t port() const { return socket_.port(); }
  uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }

 private:
  void run();
  Socket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoed_{0};
  std::thread thread_;
};

// Where the client sends and what it puts in front of each payload.
struct Route {
  sockaddr_in sendTo{};   // the echo target (raw) or the server's relay socket
  std::string header;     // empty (raw) or the SOCKS5 UDP request header
  int control = -1;       // the association's TCP connection, held open
};

// The raw route: straight to 127.0.0.1:targetPort.
Route rawRoute(uint16_t targetPort);

// Associates with the SOCKS5 server at 127.0.0.1:socksPort (no
// authentication) for the client socket `client`, and builds the header that
// names `targetHost` (an IPv4 literal, else a name) and `targetPort`. Throws
// with the reason on failure.
Route socksRoute(uint16_t socksPort, const Socket& client, const std::string& targetHost,
                 uint16_t targetPort);

void closeRoute(Route& route);

}  // namespace vexa::udpload
