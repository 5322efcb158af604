// An HttpsClient that answers every request with one canned result and
// remembers the requests, for tests of the lookup and the dialers.
#pragma once

#include "netutil/https_client.hpp"

#include <vector>

namespace vexa::netutil::test {

class FakeHttpsClient final : public HttpsClient {
 public:
  explicit FakeHttpsClient(Result<HttpResponse> answer) : answer_(std::move(answer)) {}

  // An answer with status 200 and `body`.
  static FakeHttpsClient withBody(std::string body, int status = 200) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return FakeHttpsClient(std::move(response));
  }

  awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    requests.push_back(std::move(request));
    co_return answer_;
  }

  std::vector<HttpRequest> requests;

 private:
  Result<HttpResponse> answer_;
};

// A resolver answer with one record per (type, data) pair.
inline std::string answerBody(std::initializer_list<std::pair<int, std::string>> records) {
  std::string body = R"({"Status":0,"Answer":[)";
  bool first = true;
  for (const auto& [type, data] : records) {
    if (!first) body += ',';
    first = false;
    body += R"({"name":"x.test","type":)" + std::to_string(type) + R"(,"TTL":60,"data":")" +
            data + R"("})";
  }
  return body + "]}";
}

}  // namespace vexa::netutil::test
