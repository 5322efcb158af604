// The testbed's server core through curl: connection reuse as the counters
// see it, the certificate its CA issues, the request log and start lines.
#include "testbed_fixture.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace vexa::testbed::test {
namespace {

using TestbedServer = TestbedFixture;

ServerCounters operator-(const ServerCounters& a, const ServerCounters& b) {
  return {a.connections - b.connections, a.handshakes - b.handshakes, a.requests - b.requests};
}

TEST_F(TestbedServer, CountsConnectionsHandshakesAndRequests) {
  const std::string cities = testbed_->centralUrl() + "/cities";
  const std::string server = testbed_->centralUrl() + "/get-server?city=auto";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint64_t connections;  // = handshakes
    std::vector<int> newConnections;
    const char* httpVersion;
  };
  const Case cases[] = {
      {"two URLs reuse one connection", {"--http1.1"}, 1, {1, 0}, "1.1"},
      {"HTTP/2 offered, HTTP/1.1 agreed", {"--http2"}, 1, {1, 0}, "1.1"},
      {"Connection: close", {"--http1.1", "--header", "Connection: close"}, 2, {1, 1}, "1.1"},
      // The answer is HTTP/1.1 whatever the request, as RFC 9110 section 6.2 allows.
      {"HTTP/1.0 without keep-alive", {"--http1.0"}, 2, {1, 1}, "1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerCounters before = testbed_->centralCounters();
    auto args = c.options;
    args.insert(args.end(), {"--header", "X-API-Key: " + kApiKey, cities, server});
    const CurlRun run = curl(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(run.transfers.size(), 2u) << run.err;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(run.transfers[i].status, 200u);
      EXPECT_EQ(run.transfers[i].newConnections, c.newConnections[i]) << "transfer " << i;
      EXPECT_EQ(run.transfers[i].httpVersion, c.httpVersion);
    }
    const ServerCounters d = testbed_->centralCounters() - before;
    EXPECT_EQ(d.connections, c.connections);
    EXPECT_EQ(d.handshakes, c.connections);
    EXPECT_EQ(d.requests, 2u);
  }
  // The resolver counts on its own.
  EXPECT_EQ(testbed_->dohCounters().connections, 0u);
}

TEST_F(TestbedServer, CertificateIsTrustedThroughTheCaAlone) {
  const std::string port = std::to_string(testbed_->centralPort());
  struct Case {
    const char* name;
    bool trustCa;
    std::vector<std::string> args;
    int exitStatus;  // curl's: 60 when it refuses the certificate
  };
  const Case cases[] = {
      {"127.0.0.1", true, {testbed_->centralUrl() + "/cities"}, 0},
      {"localhost", true, {"https://localhost:" + port + "/cities"}, 0},
      {"the proxy domain",
       true,
       {"--resolve", "proxy.vexa.test:" + port + ":127.0.0.1",
        "https://proxy.vexa.test:" + port + "/cities"},
       0},
      {"TLS 1.2", true, {"--tls-max", "1.2", testbed_->centralUrl() + "/cities"}, 0},
      {"a name not in the certificate",
       true,
       {"--resolve", "other.example:" + port + ":127.0.0.1",
        "https://other.example:" + port + "/cities"},
       60},
      {"without the CA", false, {testbed_->centralUrl() + "/cities"}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), {"--header", "X-API-Key: " + kApiKey});
    const CurlRun run = curl(args, c.trustCa);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
  }
}

TEST_F(TestbedServer, LogsEveryRequestAsSent) {
  ASSERT_EQ(central("POST", "/api/heartbeat", R"({"user_key":"testbed-key-auto"})").status,
            200u);
  ASSERT_EQ(central("GET", "/get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "",
                    "another key")
                .status,
            401u);
  ASSERT_TRUE(testbed_->waitForRequests(2, std::chrono::seconds(5)));
  const auto log = testbed_->requests();
  ASSERT_EQ(log.size(), 2u);

  EXPECT_EQ(log[0].service, "central");
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/heartbeat");
  EXPECT_EQ(log[0].apiKey, kApiKey);
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[0].body, R"({"user_key":"testbed-key-auto"})");
  // Refused requests are logged too, the target still percent-encoded.
  EXPECT_EQ(log[1].target, "/get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0");
  EXPECT_EQ(log[1].apiKey, "another key");
  EXPECT_EQ(log[1].contentType, std::nullopt);

  // The printed form: "request " and one JSON object on one line.
  const std::string line = logLine(log[0]);
  ASSERT_TRUE(line.starts_with("request "));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto parsed = boost::json::parse(line.substr(8)).as_object();
  EXPECT_EQ(parsed.at("service"), "central");
  EXPECT_EQ(parsed.at("method"), "POST");
  EXPECT_EQ(parsed.at("target"), "/api/heartbeat");
  EXPECT_EQ(parsed.at("api_key"), kApiKey.c_str());
  EXPECT_EQ(parsed.at("content_type"), "application/json");
  EXPECT_EQ(parsed.at("body"), R"({"user_key":"testbed-key-auto"})");
  EXPECT_TRUE(boost::json::parse(logLine(log[1]).substr(8)).at("content_type").is_null());

  testbed_->clearRequests();
  EXPECT_TRUE(testbed_->requests().empty());
}

TEST_F(TestbedServer, PrintsWhereItServes) {
  const auto lines = startLines(*testbed_);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "ca-file " + testbed_->caPath().string());
  EXPECT_EQ(lines[1], "central-url https://127.0.0.1:" + std::to_string(testbed_->centralPort()));
  EXPECT_EQ(lines[2], "doh-url https://127.0.0.1:" + std::to_string(testbed_->dohPort()));
  EXPECT_EQ(lines[3], "proxy-port " + std::to_string(testbed_->proxyPort()));
  EXPECT_EQ(lines[4], "proxy-cert-sha256 " + testbed_->proxyCertificateSha256());
  EXPECT_EQ(lines[5], "web-port " + std::to_string(testbed_->webPort()));
  EXPECT_EQ(testbed_->proxyCertificateSha256().size(), 64u);
  EXPECT_NE(testbed_->proxyCertificateSha256(), testbed_->ca().certificate().sha256Hex());
  const std::set<uint16_t> ports{testbed_->centralPort(), testbed_->dohPort(),
                                 testbed_->proxyPort(), testbed_->webPort()};
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(testbed_->caPath(), testbed_->stateDir() / "ca.pem");
  std::ifstream in(testbed_->caPath());
  std::stringstream pem;
  pem << in.rdbuf();
  EXPECT_TRUE(pem.str().starts_with("-----BEGIN CERTIFICATE-----")) << pem.str();
  EXPECT_EQ(pem.str(), testbed_->ca().certificate().pem());
}

TEST(TestbedStateDir, TemporaryOneIsRemovedAndAGivenOneKept) {
  std::filesystem::path temporary;
  {
    auto t = Testbed::start({});
    ASSERT_TRUE(t) << t.error().message();
    temporary = (*t)->stateDir();
    EXPECT_TRUE(std::filesystem::exists((*t)->caPath()));
  }
  EXPECT_FALSE(std::filesystem::exists(temporary));

  const auto given = std::filesystem::temp_directory_path() /
                     ("vexa-testbed-test-" + std::to_string(::getpid())) / "state";
  {
    TestbedOptions options;
    options.stateDir = given;
    auto t = Testbed::start(options);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ((*t)->caPath(), given / "ca.pem");
  }
  EXPECT_TRUE(std::filesystem::exists(given / "ca.pem"));
  std::filesystem::remove_all(given.parent_path());

  TestbedOptions clash;
  auto first = Testbed::start({});
  ASSERT_TRUE(first);
  clash.centralPort = (*first)->dohPort();
  const auto second = Testbed::start(clash);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("central server: listen on 127.0.0.1:"),
            std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace vexa::testbed::test
