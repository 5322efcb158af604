// A testbed started in-process on ephemeral ports, and curl run against it
// as a subprocess: each transfer's status, body, HTTP version and whether it
// opened a connection of its own.
#pragma once

#include "support/subprocess.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vexa::testbed::test {

// The default key the testbed expects.
inline const std::string kApiKey = TestbedData::defaults().apiKey;

struct Transfer {
  unsigned status = 0;
  std::string body;
  std::string httpVersion;  // "1.1", "2"
  int newConnections = 0;   // 1 when the transfer opened a connection, 0 when it reused one
};

struct CurlRun {
  int exitStatus = -1;  // curl's: 0 success, 60 certificate refused, …
  std::vector<Transfer> transfers;
  std::string err;
};

// The absolute path of `name` on PATH, or empty.
inline std::string onPath(std::string_view name) { return vexa::test::findOnPath(name); }

class TestbedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = onPath("curl");
    ASSERT_FALSE(curl_.empty()) << "curl not on PATH (scripts/bootstrap installs it)";
    auto started = Testbed::start(options());
    ASSERT_TRUE(started) << started.error().message();
    testbed_ = std::move(*started);
  }

  virtual TestbedOptions options() { return {}; }

  // curl with the testbed's CA, HTTP/1.1, no proxy, no curlrc and a time
  // limit, then `args` (options and URLs).
  CurlRun curl(const std::vector<std::string>& args, bool trustCa = true) {
    static constexpr std::string_view kMarker = "\n@@transfer@@ ";  // starts --write-out
    std::vector<std::string> argv{curl_, "-q", "--silent", "--show-error"};
    for (const char* a : {"--noproxy", "*", "--max-time", "20", "--write-out"}) argv.push_back(a);
    argv.push_back("\n@@transfer@@ %{http_code} %{num_connects} %{http_version}\n");
    if (trustCa) argv.insert(argv.end(), {"--cacert", testbed_->caPath().string()});
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = vexa::test::runProcess(argv, "", {}, std::chrono::seconds(30));
    CurlRun run{result.exitStatus, {}, result.err};
    std::string_view out = result.out;
    for (auto at = out.find(kMarker); at != std::string_view::npos; at = out.find(kMarker)) {
      Transfer t;
      t.body = std::string(out.substr(0, at));
      out.remove_prefix(at + kMarker.size());
      const auto end = out.find('\n');
      const std::string line(out.substr(0, end));
      out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
      char version[16] = {};
      if (std::sscanf(line.c_str(), "%u %d %15s", &t.status, &t.newConnections, version) == 3) {
        t.httpVersion = version;
      }
      run.transfers.push_back(std::move(t));
    }
    return run;
  }

  // One request to the central server: `method` on `target`, with the
  // default key unless `apiKey` says otherwise (nullopt: no header).
  Transfer central(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   std::optional<std::string> apiKey = kApiKey) {
    std::vector<std::string> args{"--http1.1", "--request", method};
    if (apiKey) {
      // "Name;" is how curl sends a header with an empty value.
      args.insert(args.end(),
                  {"--header", apiKey->empty() ? "X-API-Key;" : "X-API-Key: " + *apiKey});
    }
    if (!body.empty()) {
      args.insert(args.end(),
                  {"--header", "Content-Type: application/json", "--data-binary", body});
    }
    args.push_back(testbed_->centralUrl() + target);
    return single(curl(args));
  }

  // One resolver query for `query` ("name=…&type=A").
  Transfer doh(const std::string& query) {
    return single(curl({"--http1.1", "--header", "Accept: application/dns-json",
                        testbed_->dohUrl() + "/dns-query?" + query}));
  }

  static Transfer single(const CurlRun& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.transfers.size(), 1u) << run.err;
    return run.transfers.empty() ? Transfer{} : run.transfers.front();
  }

  std::string curl_;
  std::unique_ptr<Testbed> testbed_;
};

}  // namespace vexa::testbed::test
