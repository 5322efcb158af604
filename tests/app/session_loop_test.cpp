/*
 * Drives the session loop from choosing a city to stopping the services, with a fake environment
 * in place of dialogues, server and services while the SOCKS5 listener is real. The fake hands out
 * scripted results and records each call as text, so most tests compare the whole sequence with an
 * expected list. The loop runs on a second thread, which lets the test's thread act as a client or
 * raise the stop signal. Scripts that run dry fall back to values that bring the loop to its end,
 * unless a relay is left serving.
 */
#include "app/session_loop.hpp"

#include "app/io_runtime.hpp"
#include "support/captured_log.hpp"
#include "support/held_port.hpp"
#include "support/no_resolver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <future>
#include <thread>

namespace vexa::app {
namespace {

using central::ProxyServerInfo;
using namespace std::chrono_literals;

// Tells whether something listens on the local port by really connecting; the connection closes
// again on return.
bool portAccepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Stands in for the dialogues, the central server and the services, and
// records every call in order.
class FakeEnvironment : public SessionEnvironment {
 public:
  std::deque<Result<std::string>> cities;
  std::deque<Result<ProxyServerInfo>> servers;
  std::deque<Result<void>> checks;
  std::deque<ErrorMenuAnswer> menuAnswers;  // Exit once used up
  std::deque<AccessCodeOutcome> codes;      // NoCode once used up
  // Per session: how StartUDPRelay ends. Empty: it runs until Stop.
  std::deque<std::function<Result<void>()>> relayOutcomes;
  uint16_t socksPort = 0;

  // Returns a copy made under the mutex, because the test polls the record while the loop's
  // threads are still adding to it.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& what) {
    auto c = calls();
    return std::find(c.begin(), c.end(), what) != c.end();
  }

  Result<std::string> chooseCityInteractively() override {
    record("chooseCity");
    // An unscripted choice fails, which leads to the error menu, where the fallback is Exit.
    // Together the two fallbacks keep a test from looping forever.
    return take(cities, Result<std::string>(Error("no more cities")));
  }
  ErrorMenuAnswer showErrorMenu(std::string_view title, const Error& error) override {
    record(fmt::format("menu:{}:{}", title, error.message()));
    return take(menuAnswers, ErrorMenuAnswer::Exit);
  }
  AccessCodeOutcome promptAccessCode() override {
    record("code");
    return take(codes, AccessCodeOutcome::NoCode);
  }
  void loadAllowedSites() override { record("sites"); }
  void printWelcomeBox() override { record("welcome"); }
  Result<ProxyServerInfo> fetchServerInfo(const std::string& city) override {
    record("fetch:" + city);
    // The default server and the default successful check let a test reach a running session
    // without scripting either.
    return take(servers, Result<ProxyServerInfo>(ProxyServerInfo{"proxy.test", 443, "key"}));
  }
  Result<void> checkConnection(const std::string& domain, int64_t port) override {
    record(fmt::format("check:{}:{}", domain, port));
    return take(checks, Result<void>());
  }
  void startHeartbeat(const UserKeyHolder& key, OneShotSignal stop) override {
    record("heartbeat.start:" + key.get());
    // The kept copy shares its state with the loop's signal, so the relay can later tell whether
    // the heartbeat had been told to stop.
    heartbeatStop_ = stop;
  }
  std::shared_ptr<UdpRelayClient> newUDPWebSocketClient(const ProxyServerInfo& server) override {
    record("relay.new:" + server.domain);
    // Taken when the relay is created, so entries go to sessions in order, one for each.
    auto outcome = take(relayOutcomes, std::function<Result<void>()>());
    return std::make_shared<Relay>(*this, std::move(outcome));
  }
  std::shared_ptr<ControlEndpoint> startControlEndpoint(const std::string& bindAddr,
                                                        int64_t port) override {
    record(fmt::format("control.start:{}:{}", bindAddr, port));
    return std::make_shared<Control>(*this);
  }
  void startStatsLogger(OneShotSignal stop) override {
    record("stats.start");
    statsStop_ = stop;
  }
  socks5::TcpRouting tcpRouting() override { return directOnly_.routing(); }

 private:
  // A relay that either ends at once with the scripted outcome or waits until Stop() closes its
  // signal. It reads the stop signals of the environment that made it and so must not outlive it.
  class Relay : public UdpRelayClient {
   public:
    Relay(FakeEnvironment& env, std::function<Result<void>()> outcome)
        : env_(env), outcome_(std::move(outcome)) {}
    awaitable<Result<void>> StartUDPRelay() override {
      // The outcome runs inside the coroutine, so an exception it throws leaves through
      // StartUDPRelay itself.
      if (outcome_) co_return outcome_();
      co_await stopped_.wait();
      co_return Result<void>();
    }
    void Stop() override {
      // Writes the state of both signals into the call's text, so the expected list checks not
      // only that the relay stops but that heartbeat and statistics were told to stop before it.
      env_.record(fmt::format("relay.stop:heartbeat={}:stats={}",
                              env_.heartbeatStop_.isClosed(), env_.statsStop_.isClosed()));
      // Ends the wait in StartUDPRelay; without it an unscripted relay would never finish.
      stopped_.close();
    }
    std::string userKey() const override { return "key"; }

   private:
    FakeEnvironment& env_;
    std::function<Result<void>()> outcome_;
    OneShotSignal stopped_;
  };

  // Probes the SOCKS5 port at the moment it is closed, which puts the listener's state into the
  // record as well.
  class Control : public ControlEndpoint {
   public:
    explicit Control(FakeEnvironment& env) : env_(env) {}
    void Close() override {
      env_.record(fmt::format("control.close:listener={}",
                              portAccepts(env_.socksPort) ? "open" : "closed"));
    }

   private:
    FakeEnvironment& env_;
  };

  // Takes the next scripted value, or the fallback once the queue is empty.
  template <typename T>
  static T take(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  test::DirectOnlyRouting directOnly_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  OneShotSignal heartbeatStop_;
  OneShotSignal statsStop_;
};

class SessionLoopTest : public ::testing::Test {
 protected:
  SessionLoopTest() : logger_(true, log_.fd()), runtime_(2) {
    config_.Local.BindAddr = "127.0.0.1";
    // The environment gets the same port as the configuration, because the control endpoint's
    // probe and the test's client both connect to it.
    config_.Local.SOCKS5Port = env_.socksPort = socksPort_.port();
    // Only recorded: the fake control endpoint binds nothing, so the number need not be a usable
    // port.
    config_.Advanced.ControlPort = 1;
    config_.Advanced.MaxConnections = 4;
    // Before a session subscribes, the test signal must not end the test.
    std::signal(SIGUSR1, SIG_IGN);
  }
  ~SessionLoopTest() override { std::signal(SIGUSR1, SIG_IGN); }

  // Runs the loop to its end; `whileServing` runs on the test's thread once
  // the first session has started its services.
  int runLoop(std::string pendingCity, std::function<void()> whileServing = {}) {
    SessionLoop loop(config_, logger_, env_, runtime_.context());
    // Replaces the stop signals with one that the test can raise in its own process.
    loop.setStopSignals({SIGUSR1});
    auto result = std::async(std::launch::async, [&] { return loop.run(pendingCity); });
    if (whileServing) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!env_.called("stats.start") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
      }
      whileServing();
    }
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready) << "the loop did not end";
    // The task uses loop and pendingCity by reference, so it has to finish before this function
    // returns.
    return result.get();
  }

  // Sends the stop signal until the loop takes it (signals that arrive
  // before the subscription are ignored).
  void signalUntilStopped() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!env_.called("relay.stop:heartbeat=true:stats=true") &&
           std::chrono::steady_clock::now() < limit) {
      std::raise(SIGUSR1);
      std::this_thread::sleep_for(10ms);
    }
  }

  // The SOCKS5 listener's port, the test's until it ends.
  test::HeldPort socksPort_;
  test::CapturedLog log_;
  Config config_;
  Logger logger_;
  FakeEnvironment env_;
  // Declared last and so destroyed first, while the environment, logger and configuration used by
  // its tasks still exist.
  IoRuntime runtime_;
};

TEST_F(SessionLoopTest, ServesUntilASignalThenStopsInOrder) {
  std::string greetingReply;
  const int status = runLoop("Berlin", [&] {
    // The SOCKS5 listener serves while the session does.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), env_.socksPort});
    // A SOCKS5 greeting: version 5, one method offered, and that method is 0, no authentication.
    // The length is given because the last byte is a zero, like the one that ends the literal.
    asio::write(s, asio::buffer("\x05\x01\x00", 3));
    char reply[2];
    asio::read(s, asio::buffer(reply));
    greetingReply.assign(reply, 2);
    signalUntilStopped();
  });
  EXPECT_EQ(status, 0);
  // Version 5 and method 0 chosen. The explicit length keeps the zero byte, which would otherwise
  // end the string after one character.
  EXPECT_EQ(greetingReply, std::string("\x05\x00", 2));
  // Stopping has its own order: heartbeat and statistics are signalled, the relay stops, the
  // SOCKS5 listener closes, and the control endpoint goes last.
  const std::vector<std::string> expected{
      "fetch:Berlin",
      "check:proxy.test:443",
      "code",
      "sites",
      "welcome",
      "heartbeat.start:key",
      "relay.new:proxy.test",
      "control.start:127.0.0.1:1",
      "stats.start",
      "relay.stop:heartbeat=true:stats=true",
      "control.close:listener=closed",
  };
  EXPECT_EQ(env_.calls(), expected);
  const std::string text = log_.text();
  EXPECT_NE(text.find("[DEBUG] Using city from flag: Berlin\n"), std::string::npos);
  EXPECT_NE(text.find("[OK] Connected to server: proxy.test:443\n"), std::string::npos);
  EXPECT_NE(text.find("[OK] Proxy is ready. Press Ctrl+C to stop.\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] Shutting down...\n"), std::string::npos);
  EXPECT_EQ(text.find("key\n"), std::string::npos) << "the user key is never logged";
  EXPECT_LT(text.find("SOCKS5 proxy started"), text.find("Control API started"));
}

TEST_F(SessionLoopTest, ErrorMenuAnswersAfterFailedRequests) {
  env_.servers = {Error("server down"), Error("still down")};
  // The four answers lead to a second fetch, then to three choices of a city. The third choice
  // finds its queue empty, gives "no more cities", and the menu, also out of answers, returns
  // Exit.
  env_.menuAnswers = {ErrorMenuAnswer::Retry, ErrorMenuAnswer::OtherCity, ErrorMenuAnswer::Retry,
                      ErrorMenuAnswer::OtherCity};
  env_.cities = {Error("invalid selection"), Error("invalid selection")};
  const int status = runLoop("auto");
  EXPECT_EQ(status, 0);
  const std::vector<std::string> expected{
      "fetch:auto",
      "menu:Не удалось получить информацию о сервере:server down",
      "fetch:auto",  // retry keeps the city
      "menu:Не удалось получить информацию о сервере:still down",
      "chooseCity",  // another city: the flag is used up, the list is shown
      "menu:Не удалось получить список городов:invalid selection",
      "chooseCity",  // retry after a failed choice shows the list again
      "menu:Не удалось получить список городов:invalid selection",
      "chooseCity",  // and so does another city
      "menu:Не удалось получить список городов:no more cities",
  };
  EXPECT_EQ(env_.calls(), expected);
  EXPECT_TRUE(log_.contains("[INFO] Выход по запросу пользователя.\n"));
}

// The failed check comes before the access code and the services, so nothing has to be stopped.
// Leaving at the menu is a normal end with status 0 and a farewell line.
TEST_F(SessionLoopTest, UnreachableServerAndExit) {
  env_.checks = {Error("all IPs failed: refused")};
  EXPECT_EQ(runLoop("Paris"), 0);
  const std::vector<std::string> expected{
      "fetch:Paris", "check:proxy.test:443",
      "menu:Не удаётся подключиться к прокси-серверу:all IPs failed: refused"};
  EXPECT_EQ(env_.calls(), expected);
  EXPECT_TRUE(log_.contains("[INFO] Выход по запросу пользователя.\n"));
  EXPECT_FALSE(log_.contains("Connected to server"));
}

// A refused code ends the attempt before the sites are loaded and drops the city from the flag.
// The menu entry comes from the failed choice that follows, not from the code.
TEST_F(SessionLoopTest, RejectedAccessCodeGoesToTheCityListWithoutMenu) {
  env_.codes = {AccessCodeOutcome::Rejected};
  env_.cities = {Error("invalid selection")};
  EXPECT_EQ(runLoop("Rome"), 0);
  const std::vector<std::string> expected{
      "fetch:Rome", "check:proxy.test:443", "code", "chooseCity",
      "menu:Не удалось получить список городов:invalid selection"};
  EXPECT_EQ(env_.calls(), expected);
}

TEST_F(SessionLoopTest, RelayFailureStopsTheSessionAndRetriesTheSameCity) {
  // The relay fails as soon as it runs, yet the control endpoint and statistics still start, and
  // everything is then stopped in the same order as after a signal. The menu comes only after
  // that, and Retry asks for the same city again; the second server result, an error, ends the
  // test.
  env_.relayOutcomes = {[] { return Result<void>(Error("listen udp: address already in use")); }};
  env_.menuAnswers = {ErrorMenuAnswer::Retry};
  env_.servers = {ProxyServerInfo{"proxy.test", 443, "key"}, Error("gone")};
  EXPECT_EQ(runLoop("Oslo"), 0);
  const std::vector<std::string> expected{
      "fetch:Oslo",
      "check:proxy.test:443",
      "code",
      "sites",
      "welcome",
      "heartbeat.start:key",
      "relay.new:proxy.test",
      "control.start:127.0.0.1:1",
      "stats.start",
      "relay.stop:heartbeat=true:stats=true",
      "control.close:listener=closed",
      "menu:UDP-ретранслятор остановлен:listen udp: address already in use",
      "fetch:Oslo",
      "menu:Не удалось получить информацию о сервере:gone",
  };
  EXPECT_EQ(env_.calls(), expected);
  const std::string text = log_.text();
  EXPECT_LT(text.find("[OK] Proxy is ready."),
            text.find("[ERROR] UDP relay stopped with error: listen udp: address already in use"));
  EXPECT_EQ(text.find("Shutting down"), std::string::npos);
}

TEST_F(SessionLoopTest, RelayFaultIsCaughtAndReported) {
  // The exception must not escape the loop. It becomes an error with "panic: " before its text for
  // the menu, while the log line has wording of its own.
  env_.relayOutcomes = {[]() -> Result<void> { throw std::runtime_error("kaboom"); }};
  EXPECT_EQ(runLoop("Oslo"), 0);
  EXPECT_TRUE(env_.called("menu:UDP-ретранслятор остановлен:panic: kaboom"));
  EXPECT_TRUE(log_.contains("[ERROR] Fatal error in UDP relay: kaboom\n"));
  EXPECT_FALSE(log_.contains("Выход по запросу пользователя."))
      << "exit after a relay failure has no farewell line";
}

TEST_F(SessionLoopTest, TakenSocksPortShowsTheMenuBeforeStoppingTheSession) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the open acceptor keeps it taken while the loop
  // tries to bind it.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  config_.Local.SOCKS5Port = holder.local_endpoint().port();
  EXPECT_EQ(runLoop("Oslo"), 0);
  // Here the menu appears while the relay still runs, and the relay is stopped with the heartbeat
  // signal still open. The statistics flag is false because that service never started, and the
  // missing control.start shows that the listener comes first.
  const std::vector<std::string> expected{
      "fetch:Oslo",
      "check:proxy.test:443",
      "code",
      "sites",
      "welcome",
      "heartbeat.start:key",
      "relay.new:proxy.test",
      fmt::format("menu:Не удалось запустить SOCKS5-сервер:listen tcp 127.0.0.1:{}: bind: "
                  "Address already in use",
                  config_.Local.SOCKS5Port),
      "relay.stop:heartbeat=false:stats=false",
  };
  EXPECT_EQ(env_.calls(), expected);
  EXPECT_TRUE(log_.contains("[ERROR] Failed to start SOCKS5 listener: listen tcp 127.0.0.1:"));
  EXPECT_FALSE(log_.contains("Выход по запросу пользователя."));
}

}  // namespace
}  // namespace vexa::app
