// A UDP flood through the client's relay socket: one sender blasts
// datagrams wrapped in the SOCKS5 UDP header (RFC 1928, section 7) at the
// relay, naming a UDP echo target on loopback; a receiver counts the
// answers the relay sends back. Past the relay's bound on workers the system
// drops what does not fit in the sockets' buffers: the loss is measured, not
// judged. Plain blocking sockets on threads of their own.
#pragma once

#include "common/asio.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace vexa::stress {

using udp = asio::ip::udp;

// Writes back every datagram it receives, from its own thread, until
// destroyed.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  udp::endpoint endpoint() const { return endpoint_; }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  udp::endpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

struct FloodOptions {
  udp::endpoint relay;
  udp::endpoint target;
  uint64_t datagrams = 200000;
  size_t payloadBytes = 1200;
  std::chrono::milliseconds bound{15000};  // the sending ends then at the latest
  std::chrono::milliseconds drain{2000};   // answers are counted this long after
  pid_t clientPid = 0;                     // sampled every 100 ms during the flood
};

struct FloodResult {
  uint64_t sent = 0;
  uint64_t sendErrors = 0;
  double sendSeconds = 0;
  uint64_t targetReceived = 0;   // reached the echo target
  uint64_t answered = 0;         // came back through the relay, header checked
  uint64_t malformed = 0;        // answers with a wrong header or length
  uint64_t rssBeforeKiB = 0, rssPeakKiB = 0;
  size_t descriptorsPeak = 0;
};

FloodResult flood(const FloodOptions& options, const UdpEcho& echo);

// One datagram through the relay to `target` and its answer, up to three
// tries of `wait` each; true when an answer came back.
bool udpRoundTrip(const udp::endpoint& relay, const udp::endpoint& target,
                  std::chrono::milliseconds wait);

}  // namespace vexa::stress
