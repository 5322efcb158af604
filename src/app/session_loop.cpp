/*
 * Drives sessions from one thread, which blocks in dialogues, fetches and the event wait, while
 * the accept, relay and signal work runs on io threads. Each session step returns what to do next:
 * the same city again, the city list, or exit. The io threads report back through a queue shared
 * by the session's tasks, and the first event taken from it starts the stop steps.
 */
#include "app/session_loop.hpp"

#include "app/session_events.hpp"
#include "app/tcp_listener.hpp"
#include "common/timed_semaphore.hpp"
#include "platform/termination_signals.hpp"

#include <exception>
#include <future>

namespace vexa::app {
namespace {

using asio::ip::tcp;

// Runs `f` on `executor` and waits for it: how the driver's thread touches
// objects that io threads also use.
template <typename Executor, typename F>
void runOn(const Executor& executor, F f) {
  // The future makes the caller wait until f has run, and rethrows what f threw. Calling this from
  // the io thread that has to run f would deadlock.
  asio::post(executor, asio::use_future(std::move(f))).get();
}

// The shared pointers live in the coroutine frame, so the relay and the queue last as long as this
// task. The logger is only referenced and must outlive it.
awaitable<void> runRelay(std::shared_ptr<UdpRelayClient> relay,
                         std::shared_ptr<SessionEvents> events, const Logger& logger) {
  std::string fault;
  try {
    auto result = co_await relay->StartUDPRelay();
    // A clean end, as after Stop, queues nothing; only a failure wakes the driver.
    if (!result) events->putRelayError(result.error());
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The task is spawned detached, which discards exceptions. Without this conversion the driver
  // would go on waiting for a relay that is gone. An exception reading "bad frame" arrives as
  // "panic: bad frame".
  logger.Error("Fatal error in UDP relay: {}", fault);
  events->putRelayError(Error(fmt::format("panic: {}", fault)));
}

// Holds the listener and server for the whole accept loop, which gets the listener only by
// reference.
awaitable<void> runAccept(std::shared_ptr<tcp::acceptor> listener,
                          std::shared_ptr<socks5::SOCKS5Server> server) {
  co_await socks5::acceptConnections(*listener, std::move(server));
}

}  // namespace

SessionLoop::SessionLoop(const Config& config, const Logger& logger,
                         SessionEnvironment& environment, asio::io_context& io)
    : config_(config),
      logger_(logger),
      environment_(environment),
      io_(io),
      stopSignals_(platform::terminationSignals()) {}

// An empty city means one must still be chosen; a kept city means the next pass retries it.
int SessionLoop::run(std::string pendingCity) {
  std::string city;
  for (;;) {
    if (city.empty()) {
      if (!pendingCity.empty()) {
        logger_.Debug("Using city from flag: {}", pendingCity);
        city = std::move(pendingCity);
        // A moved-from string has unspecified content, and the option must be seen as empty on
        // later passes.
        pendingCity.clear();
      } else {
        auto chosen = environment_.chooseCityInteractively();
        if (!chosen) {
          const auto answer =
              environment_.showErrorMenu("Не удалось получить список городов", chosen.error());
          // No city was chosen, so retry and another city both show the list.
          if (afterMenu(answer, true) == Next::Exit) return 0;
          continue;
        }
        city = std::move(*chosen);
      }
    }
    switch (runSession(city)) {
      // Leaves only the switch; the city stays set and the loop runs it again.
      case Next::SameCity: break;
      case Next::CityList: city.clear(); break;
      case Next::Exit: return 0;
    }
  }
}

// The farewell flag affects only the log line on exit, never the step returned.
SessionLoop::Next SessionLoop::afterMenu(ErrorMenuAnswer answer, bool farewell) {
  switch (answer) {
    case ErrorMenuAnswer::Retry: return Next::SameCity;
    case ErrorMenuAnswer::OtherCity: return Next::CityList;
    case ErrorMenuAnswer::Exit: break;
  }
  if (farewell) logger_.Info("Выход по запросу пользователя.");
  return Next::Exit;
}

SessionLoop::Next SessionLoop::runSession(const std::string& city) {
  logger_.Debug("Fetching server info for city {}...", city);
  auto server = environment_.fetchServerInfo(city);
  if (!server) {
    return afterMenu(
        environment_.showErrorMenu("Не удалось получить информацию о сервере", server.error()),
        true);
  }
  // Set before the heartbeat starts, so its first beat already reads this server's key.
  userKey_.set(server->userKey);
  logger_.Debug("Server info received: {}:{}", server->domain, server->port);

  logger_.Debug("Checking connectivity to proxy server {}:{} using DoH...", server->domain,
                server->port);
  if (auto reachable = environment_.checkConnection(server->domain, server->port); !reachable) {
    return afterMenu(
        environment_.showErrorMenu("Не удаётся подключиться к прокси-серверу", reachable.error()),
        true);
  }
  logger_.Success("Connected to server: {}:{}", server->domain, server->port);

  // A rejected code returns to the city list without the error menu; no code and an accepted code
  // both go on.
  if (environment_.promptAccessCode() == AccessCodeOutcome::Rejected) return Next::CityList;
  environment_.loadAllowedSites();
  environment_.printWelcomeBox();
  return serve(*server);
}

SessionLoop::Next SessionLoop::serve(const central::ProxyServerInfo& server) {
  OneShotSignal heartbeatStop;
  environment_.startHeartbeat(userKey_, heartbeatStop);

  auto relay = environment_.newUDPWebSocketClient(server);
  auto events = std::make_shared<SessionEvents>();
  asio::co_spawn(asio::make_strand(io_), runRelay(relay, events, logger_), asio::detached);

  std::optional<TimedSemaphore> semaphore;
  // With a limit of 0 or less the optional stays empty and the server gets no semaphore.
  if (config_.Advanced.MaxConnections > 0) semaphore.emplace(config_.Advanced.MaxConnections);
  auto socksServer = std::make_shared<socks5::SOCKS5Server>(
      config_, logger_, relay, server.domain, server.port, std::move(semaphore),
      environment_.tcpRouting());

  auto listener = openListener(io_, config_.Local.BindAddr, config_.Local.SOCKS5Port);
  if (!listener) {
    logger_.Error("Failed to start SOCKS5 listener: {}", listener.error());
    // The relay and the heartbeat keep running while the menu waits.
    const auto answer =
        environment_.showErrorMenu("Не удалось запустить SOCKS5-сервер", listener.error());
    // Only the relay and heartbeat have been started at this point, so they are all there is to
    // stop.
    relay->Stop();
    heartbeatStop.close();
    return afterMenu(answer, false);
  }
  logger_.Debug("SOCKS5 proxy started");

  auto control = environment_.startControlEndpoint(config_.Local.BindAddr,
                                                   config_.Advanced.ControlPort);
  logger_.Debug("Control API started");

  OneShotSignal statsStop;
  environment_.startStatsLogger(statsStop);

  logger_.Success("Proxy is ready. Press Ctrl+C to stop.");

  // The reference is to the heap object, so it stays valid when later sessions grow the vector.
  auto& subscription = *subscriptions_.emplace_back(std::make_unique<asio::signal_set>(io_));
  for (int number : stopSignals_) subscription.add(number);
  // Every delivery re-arms the wait; the session's queue keeps the first.
  auto forward = std::make_shared<std::function<void(error_code, int)>>();
  *forward = [&subscription, events, weak = std::weak_ptr(forward)](error_code ec, int number) {
    if (ec) return;
    events->putSignal(number);
    if (auto self = weak.lock()) subscription.async_wait(*self);
  };
  subscription.async_wait(*forward);

  // The accept task and the close below share one strand, so the listener
  // is never used from two threads at once.
  auto acceptStrand = asio::make_strand(io_);
  asio::co_spawn(acceptStrand, runAccept(*listener, socksServer), asio::detached);

  const auto event = events->wait();
  // Points into the event, which therefore has to stay in scope until the menu below has used the
  // error.
  const Error* relayError = std::get_if<Error>(&event);
  if (relayError) {
    logger_.Error("UDP relay stopped with error: {}", *relayError);
  } else {
    logger_.Info("Shutting down...");
  }
  heartbeatStop.close();
  statsStop.close();
  relay->Stop();
  // The closure takes its own reference to the listener. Closing it cancels the pending accept,
  // and waiting here means the port is released before the session returns.
  runOn(acceptStrand, [l = *listener] {
    error_code ignored;
    l->close(ignored);
  });
  control->Close();
  // Drops the owning pointer, so the next signal delivered to this subscription is queued but the
  // wait is not armed again.
  forward.reset();

  if (!relayError) return Next::Exit;
  // The menu opens after the stop steps, so a retry can bind the same local port.
  return afterMenu(environment_.showErrorMenu("UDP-ретранслятор остановлен", *relayError), false);
}

}  // namespace vexa::app
