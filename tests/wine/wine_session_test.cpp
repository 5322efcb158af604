// The Windows program under Wine, driven as a user drives it: the city
// menu with a Cyrillic city, the welcome boxes, both routes for TCP and
// UDP, the control endpoint, the single-instance lock, and the ends of a
// session (Ctrl+C, Ctrl+Break, the console closing).
#include "app/welcome_box.hpp"
#include "common/build_settings.hpp"
#include "testbed/echo_target.hpp"
#include "wine_session_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReady = "[OK] Proxy is ready. Press Ctrl+C to stop.\n";

// A loopback UDP echo answering `count` datagrams from a thread of its own.
class UdpEcho {
 public:
  explicit UdpEcho(int count)
      : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}), thread_([this, count] {
          std::vector<char> buffer(70'000);
          for (int i = 0; i < count; ++i) {
            asio::ip::udp::endpoint from;
            error_code ec;
            const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) return;
            socket_.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
          }
        }) {}
  ~UdpEcho() {
    error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
};

std::string pattern(std::size_t size) {
  std::string payload(size, '\0');
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
  return payload;
}

TEST_F(WineSession, AUserPicksACyrillicCityAndEveryRouteWorksUntilCtrlC) {
  ASSERT_NO_FATAL_FAILURE(startTestbed());
  auto program = start(kRandomizedProgram);
  ASSERT_TRUE(program->waitForOutput(
      "\nAvailable cities:\n1. Berlin\n2. Москва\n"
      "0. Автоматический выбор (наименее загруженный сервер)\n"
      "\nEnter city number (0 for auto): ",
      60s))
      << program->output();
  program->write("2\n");
  ASSERT_TRUE(program->waitForOutput(fmt::format("[OK] Connected to server: proxy.vexa.test:{}\n",
                                                 testbed_->proxyPort())))
      << program->output();
  ASSERT_TRUE(program->waitForOutput("Enter (Press Enter): "));
  program->write("\n");
  ASSERT_TRUE(program->waitForOutput("[OK] Loaded 1 allowed sites (wildcard supported)\n"));
  // Both boxes, byte for byte as the Linux build writes them.
  ASSERT_TRUE(program->waitForOutput(app::welcomeBoxes(build::kChannelLink, build::kWebAddress)))
      << program->output();
  ASSERT_TRUE(program->waitForOutput(std::string(kReady))) << program->output();

  // TCP: the allowed site through the proxy server, any other site directly.
  EXPECT_NE(fetchThroughProgram("allowed.vexa.test").find("reached: through the testbed proxy"),
            std::string::npos);
  EXPECT_NE(fetchThroughProgram("direct.vexa.test").find("reached: directly"), std::string::npos);
  const auto connects = proxyConnects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, "allowed.vexa.test:" + std::to_string(testbed_->webPort()));
  EXPECT_EQ(connects[0].transport, "tcp") << "the proxy's port is not 443";
  EXPECT_EQ(connects[0].userKey, "user-key-moskva");

  // UDP: a loopback address directly, the allowed site as WebSocket messages
  // through the proxy server; every answer byte for byte behind the header
  // that names its source.
  {
    asio::io_context io;
    UdpEcho echo(4);
    UdpAssociation association(io);
    ASSERT_TRUE(association.ok());
    for (const char* host : {"127.0.0.1", "allowed.vexa.test"}) {
      for (const std::size_t size : {1, 1200}) {
        SCOPED_TRACE(fmt::format("{} {}", host, size));
        const std::string datagram = udpHeader(host, echo.port()) + pattern(size);
        const auto answer = association.roundTrip(datagram);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(*answer == datagram);
      }
    }
  }

  // The control endpoint answers any request.
  {
    asio::io_context io;
    asio::ip::tcp::socket control(io);
    control.connect({asio::ip::make_address("127.0.0.1"), kWineControlPort});
    asio::write(control, asio::buffer(std::string("GET /status HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string reply(256, '\0');
    reply.resize(control.read_some(asio::buffer(reply)));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\nOK")) << reply;
  }

  // Wine turns the interrupt signal into the console's Ctrl+C.
  program->signal(SIGINT);
  ASSERT_TRUE(program->waitForOutput("[INFO] Shutting down...\n")) << program->output();
  EXPECT_EQ(program->wait(), 0);
  const auto& out = program->output();
  EXPECT_NE(out.find("[INFO] CONNECT allowed.vexa.test:" + std::to_string(testbed_->webPort()) +
                     " via proxy\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] Creating new direct UDP session: 127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "a pipe gets the texts' line ends unchanged";
}

TEST_F(WineSession, ASecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
  ASSERT_NO_FATAL_FAILURE(startTestbed());
  auto first = start(kRandomizedProgram);
  ASSERT_TRUE(first->waitForOutput("Enter city number (0 for auto): ", 60s)) << first->output();
  // The other build takes the same lock.
  for (const char* program : {kRandomizedProgram, kBrowserProgram}) {
    SCOPED_TRACE(program);
    auto second = start(program, {"-city", "auto"});
    ASSERT_TRUE(second->waitForOutput(
        "[ERROR] Программа уже запущена. Завершение.\nНажмите Enter для выхода...\n", 60s))
        << second->output();
    second->write("\n");
    EXPECT_EQ(second->wait(), 0);
  }
  // The first one goes on: it takes a city and serves.
  first->write("0\n");
  ASSERT_TRUE(first->waitForOutput("Enter (Press Enter): ")) << first->output();
  first->write("\n");
  ASSERT_TRUE(first->waitForOutput(std::string(kReady))) << first->output();
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
  // Once it ended, the lock is free again.
  auto third = startReady(kRandomizedProgram);
  ASSERT_TRUE(third);
  third->signal(SIGINT);
  EXPECT_EQ(third->wait(), 0);
}

// Wine's console passes only Ctrl+C on; vexa-console-event gives the
// program the other events as the console does, and each ends the session
// in order: the stop line, then an ordinary exit.
TEST_F(WineSession, CtrlBreakAndTheConsoleClosingEndTheSessionInOrder) {
  ASSERT_NO_FATAL_FAILURE(startTestbed());
  for (const char* event : {"break", "close"}) {
    SCOPED_TRACE(event);
    auto program = startReady(kRandomizedProgram);
    ASSERT_TRUE(program);
    EXPECT_NE(fetchThroughProgram("direct.vexa.test").find("reached: directly"),
              std::string::npos);
    ASSERT_TRUE(programs_->sendConsoleEvent(event, kRandomizedProgram));
    ASSERT_TRUE(program->waitForOutput("[INFO] Shutting down...\n")) << program->output();
    EXPECT_EQ(program->wait(), 0) << program->output();
  }
}

// In a terminal, Wine gives the program a console: the texts go through
// the console's UTF-16 interface and reach the terminal intact, the city
// comes from the UTF-16 command line, typed input comes back through the
// console, and Ctrl+C typed at the console ends the session.
TEST_F(WineSession, AConsoleShowsTheTextsTakesTypingAndCtrlC) {
  ASSERT_NO_FATAL_FAILURE(startTestbed());
  auto program = start(kRandomizedProgram, {"-city", "Москва"}, ChildProcess::Streams::terminal);
  auto shows = [&program](const std::string& text, std::chrono::milliseconds bound = 20s) {
    return waitForTerminalText(*program, text, bound);
  };
  ASSERT_TRUE(shows(
      fmt::format("[OK] Connected to server: proxy.vexa.test:{}", testbed_->proxyPort()), 60s))
      << program->output();
  ASSERT_TRUE(shows("Enter (Press Enter):")) << program->output();
  program->write("\r");
  // Every line of both boxes as the Linux build writes it.
  const std::string boxes = app::welcomeBoxes(build::kChannelLink, build::kWebAddress);
  std::size_t from = 0;
  for (std::size_t to; (to = boxes.find('\n', from)) != std::string::npos; from = to + 1) {
    const std::string line = boxes.substr(from, to - from);
    if (line.empty()) continue;
    ASSERT_TRUE(shows(line)) << line << "\n" << terminalText(program->output());
  }
  ASSERT_TRUE(shows("[OK] Proxy is ready. Press Ctrl+C to stop.")) << program->output();
  EXPECT_NE(fetchThroughProgram("allowed.vexa.test").find("reached: through the testbed proxy"),
            std::string::npos);
  program->write("\x03");
  ASSERT_TRUE(shows("[INFO] Shutting down...")) << program->output();
  EXPECT_EQ(program->wait(), 0);
  const auto connects = proxyConnects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].userKey, "user-key-moskva") << "the city of the command line";
}

}  // namespace
}  // namespace vexa::test
