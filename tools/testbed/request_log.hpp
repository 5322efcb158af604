// The requests the testbed received, in order of arrival, for tests to
// assert on and for the testbed's own output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexa::testbed {

struct LoggedRequest {
  std::string service;  // "central", "doh", "proxy" or "web"
  std::string method;
  std::string target;   // path and query as sent, still percent-encoded; host:port for CONNECT
  std::optional<std::string> apiKey;       // X-API-Key, when sent
  std::optional<std::string> contentType;  // Content-Type, when sent
  std::optional<std::string> accept;       // Accept, when sent
  std::string body;

  // Proxy and web requests.
  std::optional<std::string> host;       // Host, when sent
  // Proxy requests only.
  std::string requestLine;               // the first line, without its line end
  std::optional<std::string> cookie;     // Cookie, when sent
  std::optional<std::string> userAgent;  // User-Agent, when sent
  std::optional<std::string> userKey;    // the key the session cookie holds, when it decodes
  std::string transport;                 // "tls" or "tcp"
  std::string raw;  // the head as received, up to and including its empty line
  // Web requests only: whether the request came through the testbed's proxy.
  bool viaProxy = false;
};

// The line printed for a request: "request " and a compact JSON object with
// the members service, method, target, api_key, content_type, accept (null
// when the header was not sent) and body, for example
//   request {"service":"central","method":"GET","target":"/cities","api_key":"k",…}
// Proxy requests have the members service, method, target, transport,
// request_line, host, cookie, user_agent, user_key (null when absent) and
// raw instead; web requests service, method, target, host and via_proxy.
std::string logLine(const LoggedRequest& request);

// Safe for use from several threads.
class RequestLog {
 public:
  void add(LoggedRequest request);
  std::vector<LoggedRequest> entries() const;
  std::size_t size() const;
  // Waits until at least `count` requests were logged, at most `bound`.
  bool waitForSize(std::size_t count, std::chrono::milliseconds bound) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LoggedRequest> entries_;
};

}  // namespace vexa::testbed
