/*
 * Counts failures in one atomic and keeps the end of the block in another, which is what
 * isProxyBlocked compares with the clock.
 */
#include "netutil/circuit_breaker.hpp"

namespace vexa::netutil {

int64_t CircuitBreaker::wallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds CircuitBreaker::blockDelay(int32_t failures) {
  if (failures < kThreshold) return std::chrono::nanoseconds::zero();
  // 2 s << (n - 10) reaches the cap at n = 14; stop shifting well before the
  // shift could overflow.
  const int32_t doublings = failures - kThreshold;
  // At 13 failures the delay is 2 s << 3 = 16 s; at 14 it would be 32 s and is cut to 30.
  if (doublings >= 5) return kMaxDelay;
  const auto delay = kBaseDelay * (int64_t{1} << doublings);
  return delay < kMaxDelay ? std::chrono::nanoseconds(delay) : std::chrono::nanoseconds(kMaxDelay);
}

void CircuitBreaker::recordProxyFailure() {
  // fetch_add returns the old count, so concurrent callers each get a distinct number to compute
  // their delay from.
  const int32_t failures = proxyFailures_.fetch_add(1) + 1;
  if (failures < kThreshold) return;
  proxyBlockedUntil_.store(clock_() + blockDelay(failures).count());
}

void CircuitBreaker::resetProxyFailures() {
  proxyFailures_.store(0);
  proxyBlockedUntil_.store(0);
}

}  // namespace vexa::netutil
