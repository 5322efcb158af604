#include "central/central_client.hpp"

#include "support/captured_log.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vexa::central {
namespace {

using netutil::HttpRequest;
using netutil::HttpResponse;

// Answers from a script and keeps every request it was given.
class ScriptedHttps : public netutil::HttpsClient {
 public:
  // Consumed from the front, one per request; an entry may itself be an Error, which stands for a
  // transport failure.
  std::deque<Result<HttpResponse>> answers;
  std::vector<HttpRequest> requests;

  awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    requests.push_back(std::move(request));
    if (answers.empty()) co_return Error("no answer scripted");
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

HttpResponse answer(int status, std::string statusText, std::string body) {
  return HttpResponse{status, std::move(statusText), std::move(body)};
}

class CentralClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so https_ exists before client_ is given it, and log_
  // before logger_ takes its descriptor. Keep that order when adding members.
  CentralClientTest() : client_(https_, "https://central.test", "token-1"), logger_(true, log_.fd()) {}

  template <typename T>
  T run(awaitable<T> task) {
    return test::runFor(io_, std::move(task));
  }

  // Compares names exactly, case included; the marker makes a missing header visible in the
  // failure output.
  std::string header(const HttpRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return "<missing>";
  }

  asio::io_context io_;
  ScriptedHttps https_;
  CentralClient client_;
  test::CapturedLog log_;
  Logger logger_;
};

TEST_F(CentralClientTest, ListsOfCities) {
  // One answer for each call below. The text after the first array must be ignored, so parsing
  // stops at the end of the first JSON value.
  https_.answers = {answer(200, "200 OK", R"(["Berlin","Москва"] trailing)"),
                    answer(200, "200 OK", "null"),
                    answer(200, "200 OK", "[]"),
                    answer(500, "500 Internal Server Error", "oops"),
                    answer(200, "200 OK", "<html>"),
                    answer(200, "200 OK", "[1]"),
                    Error("Could not resolve host: central.test")};
  auto list = run(client_.fetchCities());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(**list, (std::vector<std::string>{"Berlin", "Москва"}));
  list = run(client_.fetchCities());
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->has_value()) << "null is an absent list";
  list = run(client_.fetchCities());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)->empty());
  list = run(client_.fetchCities());
  EXPECT_EQ(list.error().message(), "server returned 500 Internal Server Error");
  // A 200 does not help when the body is not JSON or, in the next call, when an element is a
  // number instead of a string.
  EXPECT_FALSE(run(client_.fetchCities()).ok());
  EXPECT_FALSE(run(client_.fetchCities()).ok());
  EXPECT_EQ(run(client_.fetchCities()).error().message(), "Could not resolve host: central.test");

  ASSERT_EQ(https_.requests.size(), 7u);
  const auto& r = https_.requests.front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://central.test/cities");
  EXPECT_EQ(header(r, "X-API-Key"), "token-1");
  EXPECT_EQ(r.timeLimit, std::chrono::seconds(10));
}

TEST_F(CentralClientTest, ServerInfoForACity) {
  // Domain with a capital still fills the field, and the unknown x is skipped.
  https_.answers = {answer(200, "200 OK", R"({"Domain":"p.test","port":443,"user_key":"k","x":1})"),
                    answer(200, "200 OK", R"({"domain":"p.test","port":0})"),
                    answer(404, "404 Not Found", "no such city"),
                    answer(200, "200 OK", R"({"domain":"p.test","port":"443"})")};
  auto info = run(client_.fetchServerInfo("Москва"));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->domain, "p.test");
  EXPECT_EQ(info->port, 443);
  EXPECT_EQ(info->userKey, "k");
  info = run(client_.fetchServerInfo("auto"));
  ASSERT_TRUE(info.ok()) << "fields are not checked";
  EXPECT_EQ(info->port, 0);
  info = run(client_.fetchServerInfo("New York"));
  // Unlike the city list, this error carries the response body after the status.
  EXPECT_EQ(info.error().message(), "server returned 404 Not Found: no such city");
  info = run(client_.fetchServerInfo("x"));
  EXPECT_NE(info.error().message().find("cannot unmarshal string"), std::string::npos);

  // City names go out percent-encoded as UTF-8: М becomes %D0%9C, and a space %20 rather than a
  // plus.
  EXPECT_EQ(https_.requests[0].url,
            "https://central.test/get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0");
  EXPECT_EQ(https_.requests[1].url, "https://central.test/get-server?city=auto");
  EXPECT_EQ(https_.requests[2].url, "https://central.test/get-server?city=New%20York");
}

TEST_F(CentralClientTest, Heartbeat) {
  https_.answers = {answer(200, "200 OK", "ignored"), answer(204, "204 No Content", "")};
  EXPECT_TRUE(run(client_.sendHeartbeat("key-7", logger_)).ok());
  EXPECT_TRUE(log_.contains("[DEBUG] Heartbeat sent to central server\n"));
  auto failed = run(client_.sendHeartbeat("key-7", logger_));
  ASSERT_FALSE(failed.ok());
  // Even another 2xx status counts as a failure here; the empty body leaves the text ending in a
  // dash and a space.
  EXPECT_EQ(failed.error().message(), "heartbeat failed: 204 No Content - ");

  const auto& r = https_.requests.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://central.test/api/heartbeat");
  EXPECT_EQ(r.body, R"({"user_key":"key-7"})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "X-API-Key"), "token-1");
}

TEST_F(CentralClientTest, VerifyCodeReadsValidWhateverTheStatus) {
  https_.answers = {answer(200, "200 OK", R"({"valid":true})"),
                    answer(403, "403 Forbidden", R"({"valid":false})"),
                    answer(500, "500 Internal Server Error", "<html>error</html>"),
                    answer(200, "200 OK", R"({"VALID":true})")};
  EXPECT_TRUE(*run(client_.verifyCode("12\"34")));
  EXPECT_FALSE(*run(client_.verifyCode("1")));
  EXPECT_FALSE(run(client_.verifyCode("1")).ok());
  EXPECT_TRUE(*run(client_.verifyCode("1\xff")));
  EXPECT_EQ(https_.requests[0].body, R"({"code":"12\"34"})");
  // A code that is not UTF-8 still goes out as JSON.
  EXPECT_EQ(https_.requests[3].body, "{\"code\":\"1\xEF\xBF\xBD\"}");
  EXPECT_EQ(https_.requests[0].url, "https://central.test/verify-code");
}

TEST_F(CentralClientTest, AllowedSites) {
  https_.answers = {answer(200, "200 OK", R"(["*.a.test","b.test"])"),
                    answer(401, "401 Unauthorized", "bad key")};
  auto sites = run(client_.fetchAllowedSites());
  ASSERT_TRUE(sites.ok());
  EXPECT_EQ((*sites)->size(), 2u);
  EXPECT_EQ(run(client_.fetchAllowedSites()).error().message(), "server returned 401 Unauthorized");
  EXPECT_EQ(https_.requests[0].url, "https://central.test/allowed-sites");
}

}  // namespace
}  // namespace vexa::central
