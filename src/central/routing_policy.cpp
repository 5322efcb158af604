/*
 * Decides for a target whether it is proxied, and keeps the site list behind that decision.
 * shouldProxy looks at the atomic flag first, then cuts out the host with targetHost and matches
 * it under a shared lock. fetchAllowedSitesCached holds fetchLock_ throughout but sitesLock_ only
 * for the brief read or replacement, so routing goes on with the old list during a slow fetch.
 */
#include "central/routing_policy.hpp"

namespace vexa::central {

std::string_view targetHost(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    const auto close = target.find(']');
    // "[host]:port" only; anything else does not split.
    if (close != std::string_view::npos && close + 1 < target.size() && target[close + 1] == ':' &&
        target.find(':', close + 2) == std::string_view::npos &&
        target.find('[', 1) == std::string_view::npos &&
        target.find(']', close + 1) == std::string_view::npos) {
      // For "[::1]:443" the closing bracket is at 4, so three characters from position 1 give
      // "::1".
      return target.substr(1, close - 1);
    }
    return target;
  }
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return target;
  const auto host = target.substr(0, colon);
  // A second colon outside brackets (an IPv6 address without them) or a
  // bracket in the host does not split.
  if (host.find(':') != std::string_view::npos ||
      host.find_first_of("[]") != std::string_view::npos ||
      target.find_first_of("[]", colon) != std::string_view::npos) {
    return target;
  }
  return host;
}

bool RoutingPolicy::shouldProxy(std::string_view target) const {
  if (proxyAllTraffic_.load()) return true;
  return isHostAllowed(targetHost(target));
}

bool RoutingPolicy::isHostAllowed(std::string_view host) const {
  std::shared_lock lock(sitesLock_);
  if (!allowedSites_ || allowedSites_->empty()) return true;
  for (const std::string& pattern : *allowedSites_) {
    if (host == pattern) return true;
    // Only the star is cut off, the dot stays: "*.example.com" matches "a.example.com" but neither
    // "example.com" nor "badexample.com".
    if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.' &&
        host.ends_with(std::string_view(pattern).substr(1))) {
      return true;
    }
  }
  return false;
}

Result<TextList> RoutingPolicy::fetchAllowedSitesCached(const Logger& logger) {
  // Callers that arrive during a fetch wait here and then normally find the fresh list instead of
  // fetching again.
  std::lock_guard fetching(fetchLock_);
  if (fetchedAt_ && now_() - *fetchedAt_ < kCacheLifetime) {
    std::shared_lock lock(sitesLock_);
    if (allowedSites_) return allowedSites_;
  }
  logger.Debug("Fetching allowed sites from central server (cache expired)...");
  auto answer = fetch_();
  if (!answer) return answer.error();
  setAllowedSites(*answer);
  // Stamped after the answer arrived, so the hour starts then. A failed fetch has returned
  // earlier, and the next call tries again.
  fetchedAt_ = now_();
  return answer;
}

void RoutingPolicy::setAllowedSites(TextList sites) {
  std::unique_lock lock(sitesLock_);
  allowedSites_ = std::move(sites);
}

}  // namespace vexa::central
