/*
 * Measures how many UDP datagrams survive a trip through a SOCKS5 relay and back. flood sends from
 * the calling thread while one helper thread counts answers and another samples the client
 * process; UdpEcho answers on a further thread and counts what reached it. Threads stop through
 * atomic flags that they check between short waits, and are joined before their socket is closed.
 * udpRoundTrip is the small single-threaded check, with retries instead of counters.
 */
#include "udp_flood.hpp"

#include "client_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::stress {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in toSockaddr(const udp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  auto b = e.address().to_v4().to_bytes();
  // to_bytes is already in network order, so the address is copied as it is; only the port needs
  // htons.
  std::memcpy(&a.sin_addr, b.data(), 4);
  return a;
}

// A UDP socket on 127.0.0.1 and a free port, with large buffers (the system
// caps them at its maximum) so that losses happen in the relay, not here.
int loopbackSocket(udp::endpoint* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into `a`.
  sockaddr_in a = toSockaddr(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  if (bound) *bound = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  return fd;
}

// Waits up to `wait` for the socket to be readable.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give false, so callers simply loop and check their
  // stop condition again.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// The SOCKS5 UDP header naming an IPv4 target: RSV, FRAG 0, ATYP 1, the
// address and the port.
std::vector<unsigned char> header(const udp::endpoint& target) {
  std::vector<unsigned char> h{0, 0, 0, 1};
  auto b = target.address().to_v4().to_bytes();
  h.insert(h.end(), b.begin(), b.end());
  h.push_back(static_cast<unsigned char>(target.port() >> 8));
  h.push_back(static_cast<unsigned char>(target.port() & 0xff));
  return h;
}

}  // namespace

UdpEcho::UdpEcho() {
  // In the body: the socket writes endpoint_, which the member initializers
  // would set again afterwards.
  fd_ = loopbackSocket(&endpoint_);
  // Started last, once fd_ is open, because the thread uses it at once.
  thread_ = std::thread([this] {
    std::vector<unsigned char> buf(65536);
    while (!stop_) {
      if (!readable(fd_, 100ms)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps the thread from blocking if the datagram is gone after poll reported
      // it; a block here would hang the destructor's join.
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      received_.fetch_add(1, std::memory_order_relaxed);
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  // The thread sees the flag within about 100 ms, its poll timeout. The descriptor is closed only
  // after the join, as the thread still uses it until then.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

FloodResult flood(const FloodOptions& options, const UdpEcho& echo) {
  FloodResult r;
  int fd = loopbackSocket(nullptr);
  const auto relay = toSockaddr(options.relay);
  auto datagram = header(options.target);
  // Copied before the payload is appended: the 10 header bytes are what an answer must start with.
  // With the default 1200 bytes of payload the datagram is 1210 long.
  const auto expectedHeader = datagram;
  datagram.resize(datagram.size() + options.payloadBytes, 'u');
  // The echo counter runs for the object's whole life, so the flood reports the difference. It is
  // meaningful only if options.target is this echo's endpoint and nobody else sends there.
  const uint64_t echoedBefore = echo.received();
  if (auto s = sampleProcess(options.clientPid)) r.rssBeforeKiB = r.rssPeakKiB = s->rssKiB;

  std::atomic<bool> sending{true}, counting{true};
  std::atomic<uint64_t> answered{0}, malformed{0};
  std::thread receiver([&] {
    std::vector<unsigned char> buf(65536);
    while (counting) {
      if (!readable(fd, 50ms)) continue;
      auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      // The length is compared first, so a short datagram never has leftover bytes of an earlier
      // one checked as its header.
      bool ok = static_cast<size_t>(n) == datagram.size() &&
                std::equal(expectedHeader.begin(), expectedHeader.end(), buf.begin());
      (ok ? answered : malformed).fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Writes only the peak fields of `r` while the sending loop writes other fields, so no lock is
  // needed; the peaks may be read only after the join.
  std::thread sampler([&] {
    while (counting) {
      if (auto s = sampleProcess(options.clientPid)) {
        r.rssPeakKiB = std::max(r.rssPeakKiB, s->rssKiB);
        r.descriptorsPeak = std::max(r.descriptorsPeak, s->descriptors);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  auto start = Clock::now();
  auto end = start + options.bound;
  for (uint64_t i = 0; i < options.datagrams; ++i) {
    // The clock is read once per 256 datagrams (i = 0, 256, 512...) to keep the loop fast, so
    // sending can pass the bound by up to 255 datagrams.
    if ((i & 255) == 0 && Clock::now() >= end) break;
    auto n = ::sendto(fd, datagram.data(), datagram.size(), 0,
                      reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    // A failed send is counted and not retried; it still uses up one of options.datagrams.
    if (n < 0) {
      ++r.sendErrors;
    } else {
      ++r.sent;
    }
  }
  // Taken before the drain, so a rate computed from it covers sending alone.
  r.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  // Receiver and sampler keep running here, so answers still in flight are counted.
  std::this_thread::sleep_for(options.drain);
  counting = false;
  receiver.join();
  sampler.join();
  ::close(fd);
  r.answered = answered;
  r.malformed = malformed;
  // For example, 200000 sent, 150000 here and 140000 answered with none malformed means 50000 lost
  // on the way to the target and 10000 on the way back.
  r.targetReceived = echo.received() - echoedBefore;
  return r;
}

bool udpRoundTrip(const udp::endpoint& relay, const udp::endpoint& target,
                  std::chrono::milliseconds wait) {
  int fd = loopbackSocket(nullptr);
  const auto to = toSockaddr(relay);
  auto datagram = header(target);
  datagram.push_back('p');
  bool answered = false;
  // All tries share one socket and identical bytes, so a late answer to an earlier try also
  // counts.
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    auto until = Clock::now() + wait;
    unsigned char buf[2048];
    while (!answered && Clock::now() < until) {
      if (!readable(fd, 50ms)) continue;
      auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // The length must match first (10 header bytes and 'p', 11 in all), which also keeps buf[n -
      // 1] from being indexed after a failed or empty receive.
      answered = n == static_cast<ssize_t>(datagram.size()) && buf[n - 1] == 'p';
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace vexa::stress
