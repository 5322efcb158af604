// What one session of the program driver needs from the rest of the system:
// the console dialogues, the central server, the reachability check and the
// session's background services. The driver depends on nothing else, so its
// session loop can run against stand-ins in tests while the real operations
// live in their own folders.
#pragma once

#include "central/proxy_server_info.hpp"
#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/one_shot_signal.hpp"
#include "socks5/socks5_server.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vexa::app {

// Answers of the error menu.
enum class ErrorMenuAnswer { Retry = 0, OtherCity = 1, Exit = 2 };

// Outcome of the access-code prompt.
enum class AccessCodeOutcome { NoCode, Accepted, Rejected };

// The current session's user key: written by the driver, read by the
// heartbeat at every beat.
class UserKeyHolder {
 public:
  void set(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  mutable std::mutex mutex_;
  std::string key_;
};

// The session's UDP relay client.
class UdpRelayClient : public socks5::UdpRelayClientView {
 public:
  // Runs the relay until Stop; an error when the relay cannot run.
  virtual awaitable<Result<void>> StartUDPRelay() = 0;
  // Ends the relay and its sessions; called once, from the driver's thread.
  virtual void Stop() = 0;
};

// The session's control endpoint.
class ControlEndpoint {
 public:
  virtual ~ControlEndpoint() = default;
  // Closes its listener and its open connections; from the driver's thread.
  virtual void Close() = 0;
};

class SessionEnvironment {
 public:
  virtual ~SessionEnvironment() = default;

  // Console dialogues; they run on the driver's thread.
  virtual Result<std::string> chooseCityInteractively() = 0;
  virtual ErrorMenuAnswer showErrorMenu(std::string_view title, const Error& error) = 0;
  virtual AccessCodeOutcome promptAccessCode() = 0;
  virtual void loadAllowedSites() = 0;
  virtual void printWelcomeBox() = 0;

  // The central server's answer for a city, and the reachability check of
  // the proxy server it names.
  virtual Result<central::ProxyServerInfo> fetchServerInfo(const std::string& city) = 0;
  virtual Result<void> checkConnection(const std::string& domain, int64_t port) = 0;

  // Background services of a session. Each starter returns at once; the
  // service runs in tasks of its own on the io context.
  virtual void startHeartbeat(const UserKeyHolder& userKey, OneShotSignal stop) = 0;
  virtual std::shared_ptr<UdpRelayClient> newUDPWebSocketClient(
      const central::ProxyServerInfo& server) = 0;
  virtual std::shared_ptr<ControlEndpoint> startControlEndpoint(const std::string& bindAddr,
                                                                int64_t port) = 0;
  virtual void startStatsLogger(OneShotSignal stop) = 0;

  // What the SOCKS5 server needs to route and dial CONNECT requests.
  virtual socks5::TcpRouting tcpRouting() = 0;
};

}  // namespace vexa::app
