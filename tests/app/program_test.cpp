#include "app/program.hpp"

#include "app/session_environment.hpp"
#include "support/no_resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace vexa::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kConfig =
    R"({"local":{"socks5_port":1080,"udp_port":1081,"bind_addr":"127.0.0.1"},)"
    R"("advanced":{"debug":false,"timeout":120,"max_connections":500,"connect_timeout":30,)"
    R"("idle_timeout":120,"max_udp_workers":20,"control_port":1082,"randomize_tls":true}})";

// What the environment saw of the io threads when it was destroyed.
struct Observed {
  std::atomic<int> touches{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ioStoppedAtDestruction{false};
  std::atomic<bool> touchedAfterDestruction{false};
};

// An environment used from an io thread for as long as the program runs, as
// the HTTPS client, the routing policy and the breaker are used by
// connections served past the end of their session. Its one session fails
// at once and the user leaves at the error menu.
class BusyEnvironment : public SessionEnvironment {
 public:
  BusyEnvironment(asio::io_context& io, Observed& observed) : io_(io), observed_(observed) {
    asio::co_spawn(asio::make_strand(io), keepUsing(), asio::detached);
  }
  ~BusyEnvironment() override {
    observed_.ioStoppedAtDestruction = io_.stopped();
    observed_.destroyed = true;
  }

  Result<std::string> chooseCityInteractively() override {
    // The task has run before the program ends.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (observed_.touches == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    return Error("no cities");
  }
  ErrorMenuAnswer showErrorMenu(std::string_view, const Error&) override {
    return ErrorMenuAnswer::Exit;
  }
  AccessCodeOutcome promptAccessCode() override { return AccessCodeOutcome::NoCode; }
  void loadAllowedSites() override {}
  void printWelcomeBox() override {}
  Result<central::ProxyServerInfo> fetchServerInfo(const std::string&) override {
    return Error("unused");
  }
  Result<void> checkConnection(const std::string&, int64_t) override { return Error("unused"); }
  void startHeartbeat(const UserKeyHolder&, OneShotSignal) override {}
  std::shared_ptr<UdpRelayClient> newUDPWebSocketClient(const central::ProxyServerInfo&) override {
    return nullptr;
  }
  std::shared_ptr<ControlEndpoint> startControlEndpoint(const std::string&, int64_t) override {
    return nullptr;
  }
  void startStatsLogger(OneShotSignal) override {}
  socks5::TcpRouting tcpRouting() override { return unused_.routing(); }

 private:
  awaitable<void> keepUsing() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      if (observed_.destroyed) observed_.touchedAfterDestruction = true;
      ++uses_;
      ++observed_.touches;
      tick.expires_after(1ms);
      co_await tick.async_wait(useTuple);
    }
  }

  asio::io_context& io_;
  Observed& observed_;
  test::DirectOnlyRouting unused_;
  int uses_ = 0;  // the environment's own state, used by its task
};

// At exit the io threads stop before anything they use is destroyed: the
// tasks still running then (connections served to their own end) are left
// suspended, never resumed on destroyed objects.
TEST(Program, IoThreadsStopBeforeTheEnvironmentIsDestroyed) {
  const fs::path tmp = fs::temp_directory_path() / ("vexa-program-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  Observed observed;
  const int status = runProgram(
      {"vexa-proxy"}, kConfig,
      [&observed](const Config&, const Logger&, ConsoleInput&,
                  asio::io_context& io) -> std::unique_ptr<SessionEnvironment> {
        return std::make_unique<BusyEnvironment>(io, observed);
      });
  unsetenv("TMPDIR");
  fs::remove_all(tmp);
  EXPECT_EQ(status, 0);
  EXPECT_GT(observed.touches, 0);
  EXPECT_TRUE(observed.destroyed);
  EXPECT_TRUE(observed.ioStoppedAtDestruction);
  EXPECT_FALSE(observed.touchedAfterDestruction);
}

}  // namespace
}  // namespace vexa::app
