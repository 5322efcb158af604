// The shared HTTPS client: every request to the central server and to the
// DNS-over-HTTPS resolver goes through one process-wide instance, which keeps
// persistent connections for reuse, verifies certificates against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), speaks
// HTTP/2 or HTTP/1.1 as negotiated, honours HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY, and applies one overall time limit per request.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vexa::netutil {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Covers connecting, sending and reading the whole answer.
  std::chrono::milliseconds timeLimit{10'000};
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found": the code, a space and the reason
  std::string body;
};

// Answers larger than this are refused with an error instead of being read
// into memory: no answer of the central server or the resolver comes close.
inline constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Sends `request` and completes on the caller's executor; the io thread is
  // never blocked while the transfer runs.
  virtual awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

}  // namespace vexa::netutil
