/*
 * Opens loopback UDP sockets, echoes datagrams from a background thread, and works out where a
 * client must send and what header it must prepend. The raw way fills in just the echo port. The
 * SOCKS5 way talks to the server over TCP first, and the relay address from its reply becomes the
 * destination. That TCP connection stays in the route, because the association ends when it
 * closes, so closeRoute belongs after the last datagram.
 */
#include "udp_route.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vexa::udpload {

namespace {

// 8 MiB, asked for in each direction, so that bursts queue in the kernel instead of being dropped.
constexpr int kBufferBytes = 8 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads exactly `n` bytes within 5 s, or throws.
void readExactly(int fd, unsigned char* out, std::size_t n) {
  // TCP may deliver a reply in fragments, so the loop adds up partial reads until `n` bytes are
  // in.
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("SOCKS5 server did not answer in 5 s");
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) throw std::runtime_error("SOCKS5 server closed the connection");
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

Socket::Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (fd_ < 0) fail("socket");
  // Past the system's maximum when allowed (root), else up to it.
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd_, SOL_SOCKET, forced, &kBufferBytes, sizeof kBufferBytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, option, &kBufferBytes, sizeof kBufferBytes);
    }
  }
  // Port 0 lets the kernel pick a free port; port() asks for it afterwards.
  const auto at = loopback(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fail("bind");
}

Socket::~Socket() { ::close(fd_); }

uint16_t Socket::port() const {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
  return ntohs(self.sin_port);
}

// `thread_` is the last member declared, so the socket and both atomics exist before run() touches
// them.
EchoTarget::EchoTarget() : thread_([this] { run(); }) {}

EchoTarget::~EchoTarget() {
  // The thread sees the flag once its queue is empty, after a poll of at most 50 ms. The join must
  // come before the members go, as run() still uses the socket.
  stop_ = true;
  thread_.join();
}

void EchoTarget::run() {
  std::vector<char> buffer(65'536);
  while (!stop_) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Everything that waits, then back to the check.
    for (;;) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      // Only a negative result ends the drain; an empty datagram gives 0 and is echoed too.
      if (n < 0) break;
      ::sendto(socket_.fd(), buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&from), size);
      echoed_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

Route rawRoute(uint16_t targetPort) {
  Route r;
  r.sendTo = loopback(targetPort);
  return r;
}

Route socksRoute(uint16_t socksPort, const Socket& client, const std::string& targetHost,
                 uint16_t targetPort) {
  Route r;
  r.control = ::socket(AF_INET, SOCK_STREAM, 0);
  if (r.control < 0) fail("socket");
  const auto server = loopback(socksPort);
  if (::connect(r.control, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    // close() may overwrite errno, which fail() turns into the message.
    const int saved = errno;
    ::close(r.control);
    errno = saved;
    fail("connect to the SOCKS5 server");
  }
  try {
    const unsigned char greeting[] = {5, 1, 0};
    if (::write(r.control, greeting, sizeof greeting) != sizeof greeting) fail("write");
    unsigned char method[2];
    readExactly(r.control, method, 2);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("SOCKS5 method 0 refused");
    // UDP ASSOCIATE naming the address the datagrams will come from.
    const uint16_t from = client.port();
    // The port goes high byte first: 40000 is sent as 156, 64.
    const unsigned char request[] = {5, 3, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(from >> 8),
                                     static_cast<unsigned char>(from & 0xff)};
    if (::write(r.control, request, sizeof request) != sizeof request) fail("write");
    unsigned char reply[10];
    // Four bytes first, since the fourth tells the address type and so how much follows.
    readExactly(r.control, reply, 4);
    if (reply[1] != 0) throw std::runtime_error("UDP ASSOCIATE refused, reply " + std::to_string(reply[1]));
    if (reply[3] != 1) throw std::runtime_error("UDP ASSOCIATE reply is not an IPv4 address");
    readExactly(r.control, reply + 4, 6);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    // Address and port arrive in network order, as sockaddr_in keeps them, so they are copied
    // unconverted.
    std::memcpy(&relay.sin_port, reply + 8, 2);
    // 0.0.0.0 means "the address you reached me at".
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.sendTo = relay;
  } catch (...) {
    ::close(r.control);
    throw;
  }

  in_addr literal{};
  if (::inet_pton(AF_INET, targetHost.c_str(), &literal) == 1) {
    r.header.assign({0, 0, 0, 1});
    r.header.append(reinterpret_cast<const char*>(&literal), 4);
  } else {
    if (targetHost.empty() || targetHost.size() > 255) throw std::runtime_error("bad target name");
    r.header.assign({0, 0, 0, 3});
    // The length takes one byte, hence the limit of 255. "localhost" gives a header of 4 + 1 + 9 +
    // 2 = 16 bytes, an IPv4 literal 10.
    r.header.push_back(static_cast<char>(targetHost.size()));
    r.header += targetHost;
  }
  r.header.push_back(static_cast<char>(targetPort >> 8));
  r.header.push_back(static_cast<char>(targetPort & 0xff));
  return r;
}

void closeRoute(Route& route) {
  if (route.control >= 0) ::close(route.control);
  // Makes a second call do nothing, as for a raw route, whose `control` is -1 from the start.
  route.control = -1;
}

}  // namespace vexa::udpload
