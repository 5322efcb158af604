// A small HTTPS server for the testbed: HTTP/1.1 over OpenSSL's server-side
// TLS (ALPN "http/1.1"), keep-alive connections, one handler for every
// request. It counts accepted TCP connections, completed TLS handshakes and
// requests, so that tests can tell whether a client reused its connection.
//
// Beast stays inside https_server.cpp: the handler sees the plain Request and
// Reply records below.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "testbed/certificate_authority.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::testbed {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent ("/get-server?city=auto")
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::string_view path() const;   // the target up to '?'
  std::string_view query() const;  // the text after the first '?', or empty
  // The first header named `name` (ASCII case ignored), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string location;  // when not empty, sent as the Location header
  // When positive, the body is sent one byte at a time with this pause
  // before each byte (after the header, which goes at once).
  std::chrono::milliseconds dripDelay{0};
};

// Called on the server's io thread for every complete request. An exception
// thrown by it is answered with status 500.
using Handler = std::function<Reply(const Request&)>;

struct ServerCounters {
  uint64_t connections = 0;  // TCP connections accepted
  uint64_t handshakes = 0;   // TLS handshakes completed
  uint64_t requests = 0;     // requests read and handed to the handler
};

struct HttpsServerLimits {
  std::chrono::seconds idle{30};         // keep-alive wait for the next request, and I/O stalls
  std::chrono::seconds handshake{10};    // TLS handshake
  std::size_t headerBytes = 16 * 1024;   // request line and headers
  std::size_t bodyBytes = 1024 * 1024;   // request body
};

class HttpsServer {
 public:
  // Binds and listens on `endpoint` (port 0: an ephemeral port) with
  // `identity` as the server certificate. Serving starts with start().
  static Result<std::unique_ptr<HttpsServer>> listen(asio::io_context& io,
                                                     const Certificate& identity,
                                                     const asio::ip::tcp::endpoint& endpoint,
                                                     Handler handler,
                                                     HttpsServerLimits limits = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Spawns the accept loop on the io_context given to listen().
  void start();
  // Closes the listening socket (from any thread); connections already
  // accepted run to their end.
  void stop();

  uint16_t port() const;
  // Safe to read from any thread.
  ServerCounters counters() const;

  struct Impl;

 private:
  explicit HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexa::testbed
