// What scripts/demo promises, without its bootstrap and build: the built
// vexa-testbed started with the script's flags and the demo data file (on
// ports the kernel picks, as 0 asks), a SOCKS5 server set up as the client
// is for the demo's "auto" server (the data's proxy domain looked up through
// the testbed's resolver, its user key, its allowed sites), and the two curl
// commands the script prints, taken from the script itself, each answered
// with the page text the script announces.
#include "netutil/address_text.hpp"
#include "netutil/curl_https_client.hpp"
#include "socks5/listener_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/subprocess.hpp"
#include "testbed/testbed_data.hpp"
#include "testbed/testbed_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = besideTestProgram(VEXA_SOURCE_DIR);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One command the script tells the user to try, and the page line it says
// the answer carries.
struct PrintedCommand {
  std::string url;  // still with $web_port in it
  std::string reached;
};

// The "curl --socks5-hostname 127.0.0.1:1080 URL" lines of the script, each
// with the "(the page says "…")" note that follows it.
std::vector<PrintedCommand> printedCommands(const std::string& script) {
  static const std::regex command(R"(^\s*curl --socks5-hostname 127\.0\.0\.1:1080 (\S+)\s*$)");
  static const std::regex note(R"re(\(the page says "([^"]+)"\))re");
  std::vector<PrintedCommand> out;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, command)) {
      out.push_back({m[1], ""});
    } else if (!out.empty() && out.back().reached.empty() && std::regex_search(line, m, note)) {
      out.back().reached = m[1];
    }
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class DemoScript : public Socks5Listener {
 protected:
  void SetUp() override {
    curl_ = testbed::test::onPath("curl");
    ASSERT_FALSE(curl_.empty()) << "curl not on PATH (scripts/bootstrap installs it)";
    stateDir_ = fs::temp_directory_path() / ("vexa-demo-test-" + std::to_string(::getpid()));
    fs::create_directories(stateDir_);
  }
  void TearDown() override {
    Socks5Listener::TearDown();
    std::error_code ignored;
    fs::remove_all(stateDir_, ignored);
  }

  // The testbed's start lines by their first word.
  std::map<std::string, std::string> startLines(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) values[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return values;
  }

  class Key : public socks5::UdpRelayClientView {
   public:
    explicit Key(std::string key) : key_(std::move(key)) {}
    std::string userKey() const override { return key_; }

   private:
    std::string key_;
  };

  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    for (const auto& line : log_.lines()) {
      if (line.starts_with("[ERROR]")) errors.push_back(line);
    }
    return errors;
  }

  std::string curl_;
  fs::path stateDir_;
  std::unique_ptr<netutil::CurlHttpsClient> https_;
  netutil::CircuitBreaker breaker_;
};

TEST_F(DemoScript, PrintedCurlCommandsReachTheWebPageThroughTheProxyAndDirectly) {
  const std::string script = readFile(kSourceDir / "scripts/demo");
  ASSERT_FALSE(script.empty());
  // The testbed runs with these flags there; the values here differ only in
  // the ports and the state directory.
  for (const char* flag : {"--central-port", "--doh-port", "--proxy-port", "--web-port",
                           "--state-dir", "--data tools/testbed/demo_data.json"}) {
    EXPECT_NE(script.find(flag), std::string::npos) << flag;
  }
  const auto commands = printedCommands(script);
  ASSERT_EQ(commands.size(), 2u) << "the script prints two curl commands";

  const fs::path dataFile = kSourceDir / "tools/testbed/demo_data.json";
  ChildProcess testbedProcess({besideTestProgram(VEXA_TESTBED_PROGRAM).string(), "--central-port", "0", "--doh-port", "0",
                               "--proxy-port", "0", "--web-port", "0", "--state-dir",
                               stateDir_.string(), "--data", dataFile.string()});
  ASSERT_TRUE(testbedProcess.started());
  ASSERT_TRUE(testbedProcess.waitForOutput("\nweb-port ", 10s)) << testbedProcess.errorOutput();
  ASSERT_TRUE(testbedProcess.waitForOutput("\n", 5s));
  auto values = startLines(testbedProcess.output());
  const auto proxyPort = std::stoi(values["proxy-port"]);
  const std::string webPort = values["web-port"];
  ASSERT_FALSE(webPort.empty()) << testbedProcess.output();
  EXPECT_EQ(values["ca-file"], (stateDir_ / "ca.pem").string());

  // The client as it runs for the city "auto": the data's server with the
  // port the testbed reports (the file names the script's fixed port).
  auto data = testbed::loadDataFile(dataFile);
  ASSERT_TRUE(data) << data.error().message();
  netutil::CurlHttpsClientOptions trust;
  trust.caFile = values["ca-file"];
  https_ = std::make_unique<netutil::CurlHttpsClient>(trust);
  const std::vector<std::string> allowed = data->allowedSites.value_or(std::vector<std::string>{});
  socks5::TcpRouting routing{[allowed](std::string_view target) {
                               const auto split = netutil::splitHostPort(target);
                               return split && std::find(allowed.begin(), allowed.end(),
                                                         split->host) != allowed.end();
                             },
                             &breaker_, netutil::DohResolver(*https_, values["doh-url"])};
  config_.Advanced.ConnectTimeout = 5;
  config_.Advanced.IdleTimeout = 5;
  socks5::Socks5Timeouts timeouts;
  timeouts.retryWait = std::chrono::milliseconds(10);
  timeouts.negotiation = std::chrono::seconds(10);
  start(std::make_shared<socks5::SOCKS5Server>(
      config_, log_.logger(), std::make_shared<Key>(data->server.userKey), data->server.domain,
      proxyPort, std::nullopt, routing, timeouts));

  for (const auto& command : commands) {
    const std::string url = replaceAll(command.url, "$web_port", webPort);
    SCOPED_TRACE(url);
    const auto run = runProcess({curl_, "-q", "--silent", "--show-error", "--max-time", "20",
                                 "--socks5-hostname", fmt::format("127.0.0.1:{}", port_), url},
                                "", {}, std::chrono::seconds(30));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("\n" + command.reached + "\n"), std::string::npos) << run.out;
    // "http://host:port/": the page names the Host header, the client's log
    // the road it chose.
    const auto hostStart = url.find("://") + 3;
    const std::string target = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    EXPECT_NE(run.out.find("host: " + target + "\n"), std::string::npos) << run.out;
    const auto host = netutil::splitHostPort(target);
    ASSERT_TRUE(host);
    const bool viaProxy = std::find(allowed.begin(), allowed.end(), host->host) != allowed.end();
    const std::string routeLine =
        viaProxy ? "[INFO] CONNECT " + target + " via proxy"
                 : "[INFO] Direct connection to " + target + " (not in allowed list)";
    EXPECT_EQ(log_.count(routeLine), 1u) << ::testing::PrintToString(log_.lines());
  }
  EXPECT_TRUE(errorLines().empty());
  const std::string allowedTarget = fmt::format("{}:{}", allowed.at(0), webPort);
  // The testbed saw the tunnel asked for with the demo's user key.
  EXPECT_TRUE(testbedProcess.waitForOutput(
      fmt::format(R"("service":"proxy","method":"CONNECT","target":"{}")", allowedTarget), 5s));
  EXPECT_TRUE(testbedProcess.waitForOutput(
      fmt::format(R"("user_key":"{}")", data->server.userKey), 5s));

  testbedProcess.signal(SIGTERM);
  EXPECT_EQ(testbedProcess.wait(10s), 0);
}

}  // namespace
}  // namespace vexa::test
