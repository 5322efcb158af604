// The central server failing in the middle of a session, as the heartbeat
// task meets it: the real central client over the shared HTTPS client
// against the in-process testbed, with a short period. Each failing beat is
// one error line and the next beat follows at the next period; once the
// server answers again the beats succeed again.
#include "app/background_services.hpp"
#include "app/io_runtime.hpp"
#include "central/central_client.hpp"
#include "netutil/curl_https_client.hpp"
#include "support/captured_log.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vexa::app {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The heartbeat task of a session against the testbed's central server,
// beating every 50 ms; the log is the session's, debug lines on.
class CentralServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testbed::Testbed::start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    bed_ = std::move(*started);
    netutil::CurlHttpsClientOptions options;
    options.caFile = bed_->caPath().string();
    https_ = std::make_unique<netutil::CurlHttpsClient>(options);
    central_ = std::make_unique<central::CentralClient>(*https_, bed_->centralUrl(), apiKey_);
    key_.set("user-key-of-the-session");
  }

  void startBeating() {
    ended_ = asio::co_spawn(runtime_.context(),
                            runHeartbeat(key_, logger_, stop_, *central_, 50ms), asio::use_future);
  }

  // Also when a test failed midway: the task uses the members declared
  // below the runtime, which are destroyed before the runtime stops it.
  void TearDown() override {
    if (ended_.valid()) stopBeating();
  }

  void stopBeating() {
    stop_.close();
    EXPECT_EQ(ended_.wait_for(20s), std::future_status::ready);
    ended_ = {};
  }

  testbed::Testbed& bed() { return *bed_; }

  const std::string apiKey_ = testbed::TestbedData::defaults().apiKey;
  std::unique_ptr<testbed::Testbed> bed_;
  std::unique_ptr<netutil::CurlHttpsClient> https_;
  std::unique_ptr<central::CentralClient> central_;
  IoRuntime runtime_{2};
  test::CapturedLog log_;
  Logger logger_{true, log_.fd()};
  UserKeyHolder key_;
  OneShotSignal stop_;
  std::future<void> ended_;
};

TEST_F(CentralServerFaults, HeartbeatsFailWhileTheServerFailsAndSucceedOnceItAnswersAgain) {
  auto& bed = this->bed();
  auto& log = log_;
  startBeating();

  const std::string sent = "[DEBUG] Heartbeat sent to central server\n";
  ASSERT_TRUE(waitFor([&] { return occurrences(log.text(), sent) >= 1; })) << log.text();

  const struct {
    const char* name;
    std::function<void()> fail;
    std::string error;  // the error line, in full
  } cases[] = {
      {"status 500 with a text body",
       [&] { bed.setOverride("/api/heartbeat", *testbed::parseOverride("status=500,body=text")); },
       "[ERROR] Heartbeat error: heartbeat failed: 500 Internal Server Error - "
       "forced answer from the testbed\n"},
      {"status 503 with an HTML page",
       [&] { bed.setOverride("/api/heartbeat", *testbed::parseOverride("status=503,body=html")); },
       std::string("[ERROR] Heartbeat error: heartbeat failed: 503 Service Unavailable - ") +
           std::string(testbed::kHtmlErrorPage) + "\n"},
      {"the API key no longer accepted",
       [&] { bed.updateData([](testbed::TestbedData& d) { d.apiKey = "rotated"; }); },
       "[ERROR] Heartbeat error: heartbeat failed: 401 Unauthorized - invalid API key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    // Failures do not stop the beats: two in a row, one line each.
    ASSERT_TRUE(waitFor([&] { return occurrences(log.text(), c.error) >= 2; })) << log.text();
    bed.clearOverrides();
    bed.updateData([&](testbed::TestbedData& d) { d.apiKey = apiKey_; });
    const std::size_t successes = occurrences(log.text(), sent);
    ASSERT_TRUE(waitFor([&] { return occurrences(log.text(), sent) > successes; })) << log.text();
  }

  stopBeating();
  // Every beat carried the session's key.
  std::size_t beats = 0;
  for (const auto& r : bed.requests()) {
    if (r.target != "/api/heartbeat") continue;
    ++beats;
    EXPECT_EQ(r.body, R"({"user_key":"user-key-of-the-session"})");
  }
  EXPECT_GE(beats, 4u);
}

// A stalled central server (its answer's body trickles one byte every ten
// seconds) holds one beat until the central client's time limit (10 s,
// fixed) ends it with an error line; the beats go on after it, and succeed
// once the server answers again.
TEST_F(CentralServerFaults, StalledServerFailsTheBeatAtItsTimeLimitAndTheBeatsGoOn) {
  auto& bed = this->bed();
  auto& log = log_;
  bed.setOverride("/api/heartbeat", *testbed::parseOverride("drip=10000"));
  startBeating();
  const std::string failed = "[ERROR] Heartbeat error: ";
  ASSERT_TRUE(waitFor([&] { return occurrences(log.text(), failed) >= 1; }, 30s)) << log.text();
  const std::string text = log.text();
  const auto line = text.substr(text.find(failed), text.find('\n', text.find(failed)) - text.find(failed));
  EXPECT_NE(line.find("imeout"), std::string::npos) << line;

  bed.clearOverrides();
  const std::string sent = "[DEBUG] Heartbeat sent to central server\n";
  ASSERT_TRUE(waitFor([&] { return occurrences(log.text(), sent) >= 1; })) << log.text();
  stopBeating();
}

}  // namespace
}  // namespace vexa::app
