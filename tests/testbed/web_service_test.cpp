// The web service through curl, reached directly and through the testbed's
// proxy as a CONNECT client of its own: plain, inside TLS, and with a key
// the proxy does not know.
#include "common/base64.hpp"
#include "testbed_fixture.hpp"

namespace vexa::testbed::test {
namespace {

using WebService = TestbedFixture;

TEST_F(WebService, NamesTheHostAndTheRoadTaken) {
  const std::string web = std::to_string(testbed_->webPort());
  const std::string proxy = std::to_string(testbed_->proxyPort());
  const std::string cookie =
      "Cookie: __Secure-session=" +
      encodeBase64(R"({"k":")" + TestbedData::defaults().server.userKey + R"("})");
  const std::string stranger = "Cookie: __Secure-session=" + encodeBase64(R"({"k":"stranger"})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;  // curl's: 56 when the proxy refuses the tunnel
    std::string page;
  };
  const Case cases[] = {
      {"directly",
       {"--resolve", "direct.vexa.test:" + web + ":127.0.0.1",
        "http://direct.vexa.test:" + web + "/"},
       0,
       webPage("direct.vexa.test:" + web, "/", false)},
      {"through the proxy",
       {"--proxytunnel", "--proxy", "http://127.0.0.1:" + proxy, "--proxy-header", cookie,
        "http://allowed.vexa.test:" + web + "/page?x=1"},
       0,
       webPage("allowed.vexa.test:" + web, "/page?x=1", true)},
      {"through the proxy inside TLS",
       {"--proxytunnel", "--proxy", "https://127.0.0.1:" + proxy, "--proxy-cacert",
        testbed_->caPath().string(), "--proxy-header", cookie,
        "http://allowed.vexa.test:" + web + "/"},
       0,
       webPage("allowed.vexa.test:" + web, "/", true)},
      {"with a key the proxy does not know",
       {"--proxytunnel", "--proxy", "http://127.0.0.1:" + proxy, "--proxy-header", stranger,
        "http://allowed.vexa.test:" + web + "/"},
       56,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not through curl(): its --noproxy would turn the proxy off.
    std::vector<std::string> argv{curl_, "-q", "--silent", "--show-error", "--max-time", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = vexa::test::runProcess(argv, "", {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    EXPECT_EQ(result.out, c.page);
  }

  const auto log = testbed_->requests();
  std::vector<std::string> seen;
  for (const auto& r : log) {
    seen.push_back(r.service + " " + r.method + " " + r.target + " " + r.host.value_or("-") +
                   (r.service == "web" ? (r.viaProxy ? " via proxy" : " direct") : ""));
  }
  const std::vector<std::string> expected{
      "web GET / direct.vexa.test:" + web + " direct",
      "proxy CONNECT allowed.vexa.test:" + web + " allowed.vexa.test:" + web,
      "web GET /page?x=1 allowed.vexa.test:" + web + " via proxy",
      "proxy CONNECT allowed.vexa.test:" + web + " allowed.vexa.test:" + web,
      "web GET / allowed.vexa.test:" + web + " via proxy",
      "proxy CONNECT allowed.vexa.test:" + web + " allowed.vexa.test:" + web,
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(testbed_->proxyCounters().handshakes, 1u);
  EXPECT_EQ(testbed_->proxyCounters().tunnels, 2u);
}

}  // namespace
}  // namespace vexa::testbed::test
