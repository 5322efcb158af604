// The exchanges with the user at the console during a session: the menu of
// cities, the error menu, the access-code prompt, the allowed-sites step and
// the welcome boxes. They run on the driver's thread, one at a time, and
// write straight to standard output; only the lines said to be logged go
// through the Logger.
#pragma once

#include "app/console_input.hpp"
#include "app/session_environment.hpp"
#include "central/central_api.hpp"
#include "central/routing_policy.hpp"
#include "common/asio.hpp"
#include "core/logger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::app {

class Dialogues {
 public:
  Dialogues(const Logger& logger, ConsoleInput& input, int outputFd, central::CentralApi& central,
            central::RoutingPolicy& routing, asio::any_io_executor executor,
            std::string channelLink, std::string webAddress);

  Result<std::string> chooseCityInteractively();
  ErrorMenuAnswer showErrorMenu(std::string_view title, const Error& error);
  AccessCodeOutcome promptAccessCode();
  void loadAllowedSites();
  void printWelcomeBox();

 private:
  void print(std::string_view text);

  const Logger& logger_;
  ConsoleInput& input_;
  int outputFd_;
  central::CentralApi& central_;
  central::RoutingPolicy& routing_;
  asio::any_io_executor executor_;
  std::string channelLink_;
  std::string webAddress_;
};

// A decimal integer: an optional sign, then digits only, within int64.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace vexa::app
