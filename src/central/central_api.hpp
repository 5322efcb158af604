// The central server's API as the rest of the client uses it: the five
// requests, each one HTTPS exchange with its own time limit, never retried
// here.
#pragma once

#include "central/proxy_server_info.hpp"
#include "common/asio.hpp"
#include "common/error.hpp"
#include "core/logger.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vexa::central {

// A list as the central server sends it; nullopt for a JSON null (absent).
using TextList = std::optional<std::vector<std::string>>;

class CentralApi {
 public:
  virtual ~CentralApi() = default;
  virtual awaitable<Result<TextList>> fetchCities() = 0;
  virtual awaitable<Result<ProxyServerInfo>> fetchServerInfo(std::string city) = 0;
  virtual awaitable<Result<void>> sendHeartbeat(std::string userKey, const Logger& logger) = 0;
  virtual awaitable<Result<bool>> verifyCode(std::string code) = 0;
  virtual awaitable<Result<TextList>> fetchAllowedSites() = 0;
};

}  // namespace vexa::central
