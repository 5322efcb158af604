// The central server client over the shared HTTPS client: every request
// carries the API token in X-API-Key and has a 10-second limit; transport
// errors are returned unchanged.
#pragma once

#include "central/central_api.hpp"
#include "netutil/https_client.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vexa::central {

inline constexpr std::chrono::milliseconds kCentralTimeLimit{10'000};

class CentralClient : public CentralApi {
 public:
  CentralClient(netutil::HttpsClient& https, std::string baseUrl, std::string apiToken)
      : https_(https), baseUrl_(std::move(baseUrl)), apiToken_(std::move(apiToken)) {}

  awaitable<Result<TextList>> fetchCities() override;
  awaitable<Result<ProxyServerInfo>> fetchServerInfo(std::string city) override;
  awaitable<Result<void>> sendHeartbeat(std::string userKey, const Logger& logger) override;
  awaitable<Result<bool>> verifyCode(std::string code) override;
  awaitable<Result<TextList>> fetchAllowedSites() override;

 private:
  awaitable<Result<netutil::HttpResponse>> get(std::string path);
  awaitable<Result<netutil::HttpResponse>> postJson(std::string path, std::string body);

  netutil::HttpsClient& https_;
  std::string baseUrl_;
  std::string apiToken_;
};

// Decoders of the answers, by the peers' JSON rule (first value only, keys
// without regard to case, unknown keys ignored, missing keys left empty).
Result<TextList> decodeTextList(std::string_view body);
Result<ProxyServerInfo> decodeServerInfo(std::string_view body);
Result<bool> decodeVerifyAnswer(std::string_view body);

}  // namespace vexa::central
