// The session loop of the program driver: one pass obtains a city and its
// proxy server, checks that the server can be reached, runs the access-code
// and allowed-sites steps, starts the session's services and serves until a
// signal or a UDP relay failure. Every failure on that road ends in the error
// menu, whose answer retries the same city, goes back to the list of cities,
// or ends the process.
#pragma once

#include "app/session_environment.hpp"
#include "common/asio.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vexa::app {

class SessionLoop {
 public:
  // `io` runs on threads of its own for as long as the loop runs.
  SessionLoop(const Config& config, const Logger& logger, SessionEnvironment& environment,
              asio::io_context& io);

  // Runs sessions until the user or a signal ends the process; returns the
  // exit status. `pendingCity` (the command-line option) serves the first
  // session only.
  int run(std::string pendingCity);

  // The signals a serving session subscribes to (the platform's termination
  // signals by default; tests use others).
  void setStopSignals(std::vector<int> numbers) { stopSignals_ = std::move(numbers); }

 private:
  enum class Next { SameCity, CityList, Exit };

  Next runSession(const std::string& city);
  Next serve(const central::ProxyServerInfo& server);
  Next afterMenu(ErrorMenuAnswer answer, bool farewell);

  const Config& config_;
  const Logger& logger_;
  SessionEnvironment& environment_;
  asio::io_context& io_;
  UserKeyHolder userKey_;
  std::vector<int> stopSignals_;
  // Signal subscriptions are never withdrawn: a signal that arrives while no
  // session serves is taken by an old subscription and not acted on.
  std::vector<std::unique_ptr<asio::signal_set>> subscriptions_;
};

}  // namespace vexa::app
