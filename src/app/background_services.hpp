// The two periodic tasks that run beside the SOCKS5 server while a session
// serves: the heartbeat to the central server every five minutes and the
// statistics line every minute. Each ends soon after its stop signal closes.
#pragma once

#include "app/session_environment.hpp"
#include "central/central_api.hpp"
#include "common/asio.hpp"
#include "common/one_shot_signal.hpp"
#include "core/logger.hpp"

#include <chrono>

namespace vexa::app {

inline constexpr std::chrono::seconds kHeartbeatPeriod{300};
inline constexpr std::chrono::seconds kStatsPeriod{60};

// Sends the current user key every period; a failed beat is logged and the
// next one waits for the next period.
awaitable<void> runHeartbeat(const UserKeyHolder& userKey, const Logger& logger, OneShotSignal stop,
                             central::CentralApi& central,
                             std::chrono::steady_clock::duration period = kHeartbeatPeriod);

// Logs the live TCP tunnels and UDP sessions every period.
awaitable<void> startStatsLogger(const Logger& logger, OneShotSignal stop,
                                 std::chrono::steady_clock::duration period = kStatsPeriod);

}  // namespace vexa::app
