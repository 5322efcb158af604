// The session environment of the shipped program: the console dialogues,
// the central server client, the reachability check through DNS-over-HTTPS,
// and the session's background services.
#pragma once

#include "app/console_input.hpp"
#include "app/dialogues.hpp"
#include "app/session_environment.hpp"
#include "central/central_api.hpp"
#include "central/routing_policy.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "netutil/doh.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa::app {

inline constexpr std::chrono::milliseconds kReachabilityTimeLimit{10'000};
// The proxy server port whose tunnels run inside the browser-like TLS; on
// every other port they run over plain TCP.
inline constexpr int64_t kProxyTlsPort = 443;

class ProgramEnvironment : public SessionEnvironment {
 public:
  struct Services {
    central::CentralApi& central;
    central::RoutingPolicy& routing;
    netutil::CircuitBreaker& breaker;
    netutil::DohResolver resolver;
    std::string channelLink;
    std::string webAddress;
  };

  ProgramEnvironment(const Config& config, const Logger& logger, ConsoleInput& console,
                     asio::io_context& io, Services services);

  Result<std::string> chooseCityInteractively() override;
  ErrorMenuAnswer showErrorMenu(std::string_view title, const Error& error) override;
  AccessCodeOutcome promptAccessCode() override;
  void loadAllowedSites() override;
  void printWelcomeBox() override;

  Result<central::ProxyServerInfo> fetchServerInfo(const std::string& city) override;
  // Dials the proxy server once through DNS-over-HTTPS with a 10 s limit and
  // closes the connection at once, sending nothing.
  Result<void> checkConnection(const std::string& domain, int64_t port) override;

  void startHeartbeat(const UserKeyHolder& userKey, OneShotSignal stop) override;
  std::shared_ptr<UdpRelayClient> newUDPWebSocketClient(
      const central::ProxyServerInfo& server) override;
  std::shared_ptr<ControlEndpoint> startControlEndpoint(const std::string& bindAddr,
                                                        int64_t port) override;
  void startStatsLogger(OneShotSignal stop) override;
  // The routing policy, the breaker and the resolver of the services, TLS
  // on kProxyTlsPort alone, and the TLS dials' settings of the build.
  socks5::TcpRouting tcpRouting() override;

 private:
  const Config& config_;
  const Logger& logger_;
  asio::io_context& io_;
  Services services_;
  Dialogues dialogues_;
};

}  // namespace vexa::app
