// Whole sessions of the built program against the testbed's central server
// and resolver, driven through standard input as a user drives them.
#include "common/asio.hpp"
#include "e2e/testbed_program_ports.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program as a child process against an in-process testbed: a test types answers at
// the prompts, waits for the printed text, then checks the exit status and, in two of the tests,
// the requests the testbed recorded. SetUp has to finish first, because startProgram and
// centralTargets both use the testbed it creates. A signal is sent only after greetSocksListener
// has succeeded, which shows that the program is ready to handle it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory,
    // which TearDown removes whole.
    tmp_ = fs::temp_directory_path() / ("vexa-session-" + std::to_string(getpid()));
    fs::create_directories(tmp_);
    // The listener was bound to port 0, so the system picked a free port, and it has to be read
    // back before the server entries below can name it. Nothing here accepts: the kernel completes
    // incoming connections from the listen backlog.
    proxyPort_ = proxyListener_.local_endpoint().port();

    testbed::TestbedOptions options;
    options.centralPort = kCentralPort;
    options.dohPort = kDohPort;
    options.data.cities = std::vector<std::string>{"Berlin", "Москва"};
    options.data.servers["Москва"] = {"proxy.vexa.test", proxyPort_, "user-key-1"};
    options.data.servers["auto"] = {"proxy.vexa.test", proxyPort_, "user-key-2"};
    options.data.dns["proxy.vexa.test"] = {"127.0.0.1"};
    options.data.accessCodes = {"2468"};
    options.data.allowedSites = std::vector<std::string>{"*.allowed.vexa.test"};
    auto started = testbed::Testbed::start(std::move(options));
    // A fatal failure in SetUp makes googletest skip the test body, so no test dereferences a null
    // testbed_; TearDown still runs.
    ASSERT_TRUE(started.ok()) << started.error().message();
    testbed_ = std::move(*started);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::unique_ptr<ChildProcess> startProgram(std::vector<std::string> args = {}) {
    // The program's path goes in front as the first argument, so callers pass only the flags.
    args.insert(args.begin(), besideTestProgram(VEXA_PROGRAM_TESTBED).string());
    return std::make_unique<ChildProcess>(
        args, std::map<std::string, std::string>{{"SSL_CERT_FILE", testbed_->caPath().string()},
                                                 {"TMPDIR", tmp_.string()}});
  }

  // A SOCKS5 greeting answered: the accept task runs, and so the stop signals
  // are subscribed (the subscription comes right before it).
  void greetSocksListener() {
    asio::ip::tcp::socket socks(io_);
    socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
    // The explicit length keeps the literal's terminating zero off the wire: version 5, one method
    // offered, method 0 (no authentication).
    asio::write(socks, asio::buffer("\x05\x01\x00", 3));
    char selection[2];
    asio::read(socks, asio::buffer(selection));
    // Built with a length because the expected answer ends in a zero byte, at which a plain C
    // string would stop.
    EXPECT_EQ(std::string(selection, 2), std::string("\x05\x00", 2));
  }

  // Keeps the order of arrival but drops the resolver's requests, so tests can compare the whole
  // sequence exactly.
  std::vector<std::string> centralTargets() {
    std::vector<std::string> targets;
    for (const auto& r : testbed_->requests()) {
      if (r.service == "central") targets.push_back(r.method + " " + r.target);
    }
    return targets;
  }

  fs::path tmp_;
  // Declared before the listener, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor proxyListener_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  uint16_t proxyPort_ = 0;
  std::unique_ptr<testbed::Testbed> testbed_;
};

TEST_F(SessionTest, AUserPicksACityGivesCodesAndStopsWithCtrlC) {
  auto program = startProgram();
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(program->waitForOutput(
      "\nAvailable cities:\n1. Berlin\n2. Москва\n"
      "0. Автоматический выбор (наименее загруженный сервер)\n"
      "\nEnter city number (0 for auto): "))
      << program->output();
  // Entry 2 is Москва, which the request below carries as percent-encoded UTF-8: six letters of
  // two bytes each, so twelve escapes, starting with %D0%9C for М.
  program->write("2\n");
  ASSERT_TRUE(program->waitForOutput(
      fmt::format("[OK] Connected to server: proxy.vexa.test:{}\n", proxyPort_)))
      << program->output();
  ASSERT_TRUE(program->waitForOutput("Enter (Press Enter): "));
  program->write("1357\n");  // not a valid code: back to the list of cities
  ASSERT_TRUE(program->waitForOutput("Непонятно какая цифра, попробуйте снова.\n"));
  ASSERT_TRUE(program->waitForOutput("Enter city number (0 for auto): "));
  program->write("0\n");
  ASSERT_TRUE(program->waitForOutput("Enter (Press Enter): ")) << program->output();
  program->write("2468\n");
  ASSERT_TRUE(program->waitForOutput("[OK] Code accepted. All traffic will go through proxy.\n"));
  ASSERT_TRUE(program->waitForOutput("[OK] Loaded 1 allowed sites (wildcard supported)\n"));
  ASSERT_TRUE(program->waitForOutput("║  Welcome!"));
  ASSERT_TRUE(program->waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"))
      << program->output();

  // The SOCKS5 listener negotiates, the control endpoint answers.
  greetSocksListener();
  asio::ip::tcp::socket control(io_);
  control.connect({asio::ip::make_address("127.0.0.1"), kControlPort});
  asio::write(control, asio::buffer(std::string("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string reply(256, '\0');
  reply.resize(control.read_some(asio::buffer(reply)));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\nOK");

  // Without a subscribed handler, SIGINT's default action would kill the process before the
  // farewell line and the zero status.
  program->signal(SIGINT);
  ASSERT_TRUE(program->waitForOutput("[INFO] Shutting down...\n")) << program->output();
  EXPECT_EQ(program->wait(), 0);

  // The refused code costs a second round of list, server and code requests; the allowed sites are
  // fetched once, after a code is accepted.
  const std::vector<std::string> expected{
      "GET /cities",
      "GET /get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0",
      "POST /verify-code",
      "GET /cities",
      "GET /get-server?city=auto",
      "POST /verify-code",
      "GET /allowed-sites",
  };
  EXPECT_EQ(centralTargets(), expected);
  for (const auto& r : testbed_->requests()) {
    if (r.service != "central") continue;
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.apiKey.has_value());
    if (r.method == "POST") {
      EXPECT_EQ(r.contentType.value_or(""), "application/json");
    }
  }
  const auto requests = testbed_->requests();
  std::vector<std::string> codes;
  for (const auto& r : requests) {
    if (r.target == "/verify-code") codes.push_back(r.body);
  }
  // The typed line break is not part of the code that is sent.
  EXPECT_EQ(codes, (std::vector<std::string>{R"({"code":"1357"})", R"({"code":"2468"})"}));
  bool resolved = false;
  for (const auto& r : requests) {
    resolved = resolved || (r.service == "doh" && r.target == "/dns-query?name=proxy.vexa.test&type=A");
  }
  EXPECT_TRUE(resolved) << "the reachability check resolves through the resolver";
  // All of it over one connection to each server.
  EXPECT_EQ(testbed_->centralCounters().handshakes, 1u);
}

TEST_F(SessionTest, FailingServerShowsTheErrorMenuAndTheUserLeaves) {
  // Set before the program starts, so its very first server request already fails.
  testbed_->setOverride("/get-server", *testbed::parseOverride("status=500,body=text"));
  auto program = startProgram({"-city", "Москва"});
  ASSERT_TRUE(program->waitForOutput("❌ Не удалось получить информацию о сервере: server returned 500 Internal Server Error: "))
      << program->output();
  ASSERT_TRUE(program->waitForOutput("Введите номер (1-3): "));
  program->write("1\n");  // retry: the same city once more
  ASSERT_TRUE(program->waitForOutput("Введите номер (1-3): ")) << program->output();
  program->write("3\n");
  ASSERT_TRUE(program->waitForOutput("[INFO] Выход по запросу пользователя.\n"));
  EXPECT_EQ(program->wait(), 0);
  // With the city given as a flag, the list is never requested; the two entries are the first
  // attempt and the retry, and leaving sends nothing.
  const std::vector<std::string> expected{
      "GET /get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0",
      "GET /get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0",
  };
  EXPECT_EQ(centralTargets(), expected);
}

TEST_F(SessionTest, UnfetchableAllowedSitesStillServe) {
  testbed_->setOverride("/allowed-sites", *testbed::parseOverride("status=502,body=text"));
  auto program = startProgram({"-city=auto"});
  ASSERT_TRUE(program->waitForOutput("Enter (Press Enter): ")) << program->output();
  // An empty line gives no code, and the session goes on to serve all the same.
  program->write("\n");
  ASSERT_TRUE(program->waitForOutput(
      "[WARN] Failed to fetch allowed sites (using empty list, all sites will go through "
      "proxy): server returned 502 Bad Gateway\n"))
      << program->output();
  // An empty list means no restriction, so a failed fetch widens what goes through the proxy
  // instead of blocking it.
  ASSERT_TRUE(program->waitForOutput("[OK] All sites allowed (no restrictions)\n"));
  ASSERT_TRUE(program->waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"));
  greetSocksListener();
  // SIGTERM has to end the session with status 0, just as Ctrl+C does.
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace vexa::test
