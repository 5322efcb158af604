#include "app/background_services.hpp"

#include "app/control_endpoint.hpp"
#include "app/io_runtime.hpp"
#include "common/traffic_counters.hpp"
#include "support/captured_log.hpp"
#include "support/held_port.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace vexa::app {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

class CountingCentral : public central::CentralApi {
 public:
  std::atomic<int> beats{0};
  std::string lastKey;
  bool fail = false;

  awaitable<Result<central::TextList>> fetchCities() override { co_return Error("unused"); }
  awaitable<Result<central::ProxyServerInfo>> fetchServerInfo(std::string) override {
    co_return Error("unused");
  }
  awaitable<Result<void>> sendHeartbeat(std::string key, const Logger&) override {
    lastKey = key;
    ++beats;
    if (fail) co_return Error("heartbeat failed: 500 Internal Server Error - down");
    co_return Result<void>();
  }
  awaitable<Result<bool>> verifyCode(std::string) override { co_return Error("unused"); }
  awaitable<Result<central::TextList>> fetchAllowedSites() override { co_return Error("unused"); }
};

// Waits until `done` holds, at most `limit`.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Heartbeat, BeatsEveryPeriodWithTheCurrentKeyAndStopsOnTheSignal) {
  IoRuntime runtime(2);
  test::CapturedLog log;
  Logger logger(false, log.fd());
  CountingCentral central;
  central.fail = true;
  UserKeyHolder key;
  key.set("key-1");
  OneShotSignal stop;
  auto ended = asio::co_spawn(runtime.context(),
                              runHeartbeat(key, logger, stop, central, 20ms), asio::use_future);
  ASSERT_TRUE(waitFor([&] { return central.beats >= 2; }));
  EXPECT_EQ(central.lastKey, "key-1");
  EXPECT_TRUE(log.contains("[ERROR] Heartbeat error: heartbeat failed: 500 Internal Server Error - down\n"));
  stop.close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  const int after = central.beats;
  std::this_thread::sleep_for(60ms);  // a stopped task sends nothing more
  EXPECT_EQ(central.beats, after);
}

TEST(Heartbeat, NoBeatBeforeTheFirstPeriod) {
  IoRuntime runtime(1);
  Logger logger(false, -1);
  CountingCentral central;
  UserKeyHolder key;
  OneShotSignal stop;
  auto ended = asio::co_spawn(runtime.context(), runHeartbeat(key, logger, stop, central, 1h),
                              asio::use_future);
  stop.close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(central.beats, 0);
}

TEST(StatsLogger, LogsTheCountersEveryPeriod) {
  IoRuntime runtime(1);
  test::CapturedLog log;
  Logger logger(false, log.fd());
  OneShotSignal stop;
  activeTCPTunnels += 3;
  auto ended =
      asio::co_spawn(runtime.context(), startStatsLogger(logger, stop, 20ms), asio::use_future);
  ASSERT_TRUE(waitFor([&] { return log.contains("Stats:"); }));
  stop.close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  activeTCPTunnels -= 3;
  const std::regex line("\\[\\d\\d:\\d\\d:\\d\\d\\] \\[INFO\\] Stats: active TCP tunnels: 3, "
                        "active UDP sessions: 0\n");
  EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
}

// One HTTP exchange with the control endpoint.
http::response<http::string_body> ask(uint16_t port, http::verb method, std::string target,
                                      std::string body = "") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = std::move(body);
  request.prepare_payload();
  http::write(s, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(s, buffer, parser);
  return parser.release();
}

TEST(ControlEndpoint, AnswersEveryRequestWithOk) {
  IoRuntime runtime(2);
  Logger logger(false, -1);
  const test::HeldPort held;
  const uint16_t port = held.port();
  auto server = ControlServer::start(runtime.context(), logger, "127.0.0.1", port);
  // The server binds in its own task.
  ASSERT_TRUE(waitFor([&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }));
  const struct {
    http::verb method;
    const char* target;
  } cases[] = {{http::verb::get, "/"}, {http::verb::post, "/no/such/path?x=1"},
               {http::verb::delete_, "/status"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ask(port, c.method, c.target, "payload");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "OK");
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  }
  auto head = ask(port, http::verb::head, "/");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "2");
  EXPECT_EQ(head.body(), "");

  // Closing closes open connections too.
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(waitFor([&] {
    // The connection is registered once the server accepted it; a request
    // proves that.
    return ask(port, http::verb::get, "/").result_int() == 200;
  }));
  server->Close();
  char byte;
  error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  asio::ip::tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener is closed";
}

TEST(ControlEndpoint, TakenPortIsLoggedOnce) {
  IoRuntime runtime(1);
  test::CapturedLog log;
  Logger logger(false, log.fd());
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  auto server = ControlServer::start(runtime.context(), logger, "127.0.0.1", port);
  ASSERT_TRUE(waitFor([&] { return log.contains("Control API error"); }));
  server->Close();
  EXPECT_TRUE(log.contains(fmt::format(
      "[ERROR] Control API error: listen tcp 127.0.0.1:{}: bind: Address already in use\n", port)));
}

}  // namespace
}  // namespace vexa::app
