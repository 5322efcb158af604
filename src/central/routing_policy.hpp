// The route decision: whether a target goes through the proxy server or
// straight to its target. Through the proxy go every target once an access
// code was accepted, every target while the allowed-sites list is empty or
// absent, and otherwise the hosts that match one of the list's patterns.
#pragma once

#include "central/central_api.hpp"
#include "core/logger.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::central {

class RoutingPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // Blocking fetch of the allowed-sites list (the central server's answer).
  using FetchAllowedSites = std::function<Result<TextList>()>;

  static constexpr Clock::duration kCacheLifetime = std::chrono::hours(1);

  explicit RoutingPolicy(FetchAllowedSites fetch, std::function<Clock::time_point()> now = Clock::now)
      : fetch_(std::move(fetch)), now_(std::move(now)) {}

  // True when `target` (host:port, an IPv6 host in brackets; a text that
  // cannot be split counts as a host) goes through the proxy.
  bool shouldProxy(std::string_view target) const;

  // True when the list is empty or absent, or a pattern matches `host`: equal
  // to it, or "*.suffix" with the host ending in ".suffix". Case-sensitive.
  bool isHostAllowed(std::string_view host) const;

  // The allowed-sites list, from the one-hour cache when the last fetch was
  // successful and gave a list (an empty one included), otherwise fetched
  // anew. A failed fetch leaves the cache as it was.
  Result<TextList> fetchAllowedSitesCached(const Logger& logger);

  // Replaces the list as a whole.
  void setAllowedSites(TextList sites);

  // Set once an access code was accepted; never cleared.
  void setProxyAllTraffic() { proxyAllTraffic_.store(true); }
  bool proxyAllTraffic() const { return proxyAllTraffic_.load(); }

 private:
  FetchAllowedSites fetch_;
  std::function<Clock::time_point()> now_;
  std::atomic<bool> proxyAllTraffic_{false};
  mutable std::shared_mutex sitesLock_;
  TextList allowedSites_;  // under sitesLock_
  std::mutex fetchLock_;
  std::optional<Clock::time_point> fetchedAt_;  // under fetchLock_
};

// The host of a target text: "host:port" → host, "[v6]:port" → v6; a text
// that does not split is returned whole.
std::string_view targetHost(std::string_view target);

}  // namespace vexa::central
