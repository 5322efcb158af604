#include "app/background_services.hpp"

#include "app/control_endpoint.hpp"
#include "app/io_runtime.hpp"
#include "common/traffic_counters.hpp"
#include "support/captured_log.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/held_port.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <poll.h>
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

// Waits until the endpoint on `port` accepts connections (it binds in a task
// of its own).
bool waitUntilListening(uint16_t port) {
  return waitFor([&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  });
}

// What the server sends on `s` until it closes, `enough` holds for the bytes
// so far, or `limit` passes.
std::string receive(asio::ip::tcp::socket& s, const std::function<bool(const std::string&)>& enough,
                    std::chrono::milliseconds limit = 10s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Whole answers ("OK" bodies) among the bytes so far.
std::size_t answersIn(const std::string& bytes) {
  std::size_t n = 0;
  for (auto at = bytes.find("\r\n\r\nOK"); at != std::string::npos;
       at = bytes.find("\r\n\r\nOK", at + 1)) {
    ++n;
  }
  return n;
}

// Requests past the sizes an HTTP library reads by default (a 1 MiB body, an
// 8 KiB head) are answered like any other: the body is read and dropped,
// however it is framed; a head too large to read whole (over 60 KiB, one
// field or many) or a chunk line longer than the read-ahead is answered, and
// its connection closed after the answer.
TEST(ControlEndpoint, AnswersRequestsOfAnySize) {
  IoRuntime runtime(2);
  Logger logger(false, -1);
  const test::HeldPort held;
  const uint16_t port = held.port();
  auto server = ControlServer::start(runtime.context(), logger, "127.0.0.1", port);
  ASSERT_TRUE(waitUntilListening(port));

  const std::string bigBody(2 * 1024 * 1024, 'b');
  std::string chunked;
  for (int i = 0; i < 64; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string get = "GET /again HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct Case {
    const char* name;
    std::string request;
    bool closedAfter;  // by the server, after the answer
  } cases[] = {
      {"2 MiB body with a length",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigBody.size()) +
           "\r\n\r\n" + bigBody + get,
       false},
      {"2 MiB chunked body", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  chunked + get,
       false},
      {"48 KiB header field",
       "GET /x HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(48 * 1024, 'k') + "\r\n\r\n" + get,
       false},
      {"100 KiB header field",
       "GET /x HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(100 * 1024, 'k') + "\r\n\r\n",
       true},
      {"100 KiB chunk extension",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" +
           std::string(100 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n",
       true},
      {"2 MiB of header fields", [] {
         std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
         while (head.size() < 2 * 1024 * 1024) head += "X-Many: " + std::string(1000, 'm') + "\r\n";
         return head;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Written from a thread of its own: the answer may come before the
    // request has been written whole.
    std::thread writer([&] {
      error_code ignored;
      asio::write(s, asio::buffer(c.request), ignored);
      if (c.closedAfter) s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    const std::size_t want = c.closedAfter ? 1 : 2;
    const std::string got = receive(s, [&](const std::string& b) {
      return answersIn(b) >= want && !c.closedAfter;
    });
    writer.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(answersIn(got), want) << got;
    if (c.closedAfter) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
  }
}

// A client that waits for leave to send its body (curl does, for a large
// one) is told to go on at once, then answered.
TEST(ControlEndpoint, LetsAWaitingClientSendItsBody) {
  IoRuntime runtime(2);
  Logger logger(false, -1);
  const test::HeldPort held;
  const uint16_t port = held.port();
  auto server = ControlServer::start(runtime.context(), logger, "127.0.0.1", port);
  ASSERT_TRUE(waitUntilListening(port));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                          "Expect: 100-continue\r\n\r\n")));
  const std::string interim = receive(s, [](const std::string& b) {
    return b.find("\r\n\r\n") != std::string::npos;
  });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hello")));
  const std::string got = receive(s, [](const std::string& b) { return answersIn(b) == 1; });
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

// Out of descriptors, the endpoint does not end: it logs the shortage once,
// waits, and serves the waiting client as soon as a descriptor is free.
TEST(ControlEndpoint, ServesAgainOnceDescriptorsAreBack) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  IoRuntime runtime(2);
  test::CapturedLog log;
  Logger logger(false, log.fd());
  const test::HeldPort held;
  const uint16_t port = held.port();
  auto server = ControlServer::start(runtime.context(), logger, "127.0.0.1", port);
  asio::io_context io;  // its own descriptors come before the shortage
  // A connection that stays open: the server closes none of its descriptors
  // while the test counts them.
  asio::ip::tcp::socket open(io);
  ASSERT_TRUE(waitFor([&] {
    error_code ec;
    open.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) open.close(ec);
    return open.is_open();
  }));
  asio::write(open, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(answersIn(receive(open, [](const std::string& b) { return answersIn(b) == 1; })), 1u);

  const std::string shortageLine =
      "[ERROR] Control API accept error (retrying): Too many open files\n";
  asio::ip::tcp::socket s(io);
  {
    test::DescriptorShortage shortage(2);
    shortage.makeRoom();
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(waitFor([&] { return log.contains(shortageLine); })) << log.text();
    EXPECT_EQ(receive(s, [](const std::string&) { return false; }, 100ms), "")
        << "nothing is served while no descriptor is free";
    // A descriptor comes free (a connection ended): the waiting client is
    // taken and answered, the limit still as low as before.
    shortage.makeRoom();
    const std::string got = receive(s, [](const std::string& b) { return answersIn(b) == 1; });
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  EXPECT_EQ(ask(port, http::verb::get, "/").result_int(), 200);
  server->Close();
  const std::string text = log.text();
  EXPECT_EQ(text.find(shortageLine), text.rfind(shortageLine)) << "one line per burst: " << text;
  EXPECT_EQ(text.find("Control API error"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexa::app
