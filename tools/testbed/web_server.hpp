// A plain HTTP/1.1 server on loopback that stands for the sites a client
// reaches: every GET (or HEAD) gets a short text page naming the Host header
// it carried and whether it came through the testbed's proxy, so a person
// (or a test) sees at a glance which road a request took.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "testbed/request_log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexa::testbed {

struct WebHooks {
  // Whether a connection from this loopback port is one the proxy opened.
  std::function<bool(uint16_t peerPort)> fromProxy;
  // Every request read, before it is answered.
  std::function<void(LoggedRequest)> onRequest;
};

// The page for a request: "vexa-testbed web page", then the lines
// "host: <Host header or (none)>", "path: <target>" and
// "reached: through the testbed proxy" or "reached: directly".
std::string webPage(const std::string& host, const std::string& target, bool viaProxy);

class WebServer {
 public:
  static Result<std::unique_ptr<WebServer>> listen(asio::io_context& io,
                                                   const asio::ip::tcp::endpoint& endpoint,
                                                   WebHooks hooks);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void start();
  uint16_t port() const;

  struct Impl;

 private:
  explicit WebServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexa::testbed
