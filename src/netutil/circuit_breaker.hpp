// The proxy circuit breaker. The proxied tunnel asks isProxyBlocked() before
// dialing, calls recordProxyFailure() when a tunnel could not be opened (after
// its retries) and resetProxyFailures() when the proxy server accepts a
// CONNECT request.
//
// From the tenth failure since the last accepted tunnel on, each failure
// blocks new proxied connections from that moment for 2 s, doubled per
// failure past the tenth, at most 30 s; a new block replaces one in force
// rather than extending it. The two state variables are separate atomics:
// a reset running at the same moment as a failure may interleave with it
// (leaving a block in force with a zero count), which is accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vexa::netutil {

class CircuitBreaker {
 public:
  // Nanoseconds since the Unix epoch, wall clock.
  using Clock = std::function<int64_t()>;
  static int64_t wallClockNanos();

  static constexpr int32_t kThreshold = 10;
  static constexpr std::chrono::seconds kBaseDelay{2};
  static constexpr std::chrono::seconds kMaxDelay{30};

  // The delay a failure count of `failures` sets (zero below the threshold).
  static std::chrono::nanoseconds blockDelay(int32_t failures);

  explicit CircuitBreaker(Clock clock = &CircuitBreaker::wallClockNanos)
      : clock_(std::move(clock)) {}

  // True while the block instant lies after now; an instant equal to now no
  // longer blocks. One atomic load and one clock read.
  bool isProxyBlocked() const { return proxyBlockedUntil_.load() > clock_(); }
  void recordProxyFailure();
  void resetProxyFailures();

  int32_t proxyFailures() const { return proxyFailures_.load(); }
  int64_t proxyBlockedUntil() const { return proxyBlockedUntil_.load(); }

 private:
  Clock clock_;
  std::atomic<int32_t> proxyFailures_{0};
  std::atomic<int64_t> proxyBlockedUntil_{0};  // ns since the Unix epoch; 0: never blocked
};

}  // namespace vexa::netutil
