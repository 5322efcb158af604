/*
 * Two loops, each paced by a ticker of its own and ended when next() yields false.
 */
#include "app/background_services.hpp"

#include "app/periodic_ticker.hpp"
#include "common/traffic_counters.hpp"

namespace vexa::app {

awaitable<void> runHeartbeat(const UserKeyHolder& userKey, const Logger& logger, OneShotSignal stop,
                             central::CentralApi& central,
                             std::chrono::steady_clock::duration period) {
  PeriodicTicker ticker(co_await asio::this_coro::executor, period);
  while (co_await ticker.next(stop)) {
    // The beat is awaited before the ticker is asked again, so beats never overlap. The key is
    // fetched anew for each one.
    if (auto sent = co_await central.sendHeartbeat(userKey.get(), logger); !sent) {
      logger.Error("Heartbeat error: {}", sent.error());
    }
  }
}

awaitable<void> startStatsLogger(const Logger& logger, OneShotSignal stop,
                                 std::chrono::steady_clock::duration period) {
  PeriodicTicker ticker(co_await asio::this_coro::executor, period);
  while (co_await ticker.next(stop)) {
    // The counters are loaded one after the other, so the pair need not describe a single instant.
    const int64_t tunnels = activeTCPTunnels.load();
    const int64_t sessions = activeUDPSessions.load();
    logger.Info("Stats: active TCP tunnels: {}, active UDP sessions: {}", tunnels, sessions);
  }
}

}  // namespace vexa::app
