// The control endpoint: a local HTTP/1.1 server that answers every request,
// whatever its method, path or body, with status 200 and the body "OK". It
// tells the browser extension that the client is up; it does nothing else.
//
// No request is too large for an answer: a body of any size is read and
// dropped as it arrives; a request head (request line and header fields)
// over 60 KiB, or a chunk line over 64 KiB, is answered without being read
// whole, and its connection then closed. A shortage of descriptors or memory at accept is waited out (see
// accept_retry.hpp), the first failure of each burst logged.
#pragma once

#include "app/session_environment.hpp"
#include "common/asio.hpp"
#include "core/logger.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vexa::app {

class ControlServer : public ControlEndpoint,
                      public std::enable_shared_from_this<ControlServer> {
 public:
  // Starts serving on bindAddr:port in a task of its own and returns at once.
  // A failure to bind or to serve is logged as "Control API error: %v"; the
  // session goes on without the endpoint. A passing accept failure is logged
  // as "Control API accept error (retrying): %v", once per burst, and does
  // not end the endpoint.
  static std::shared_ptr<ControlServer> start(asio::io_context& io, const Logger& logger,
                                              std::string bindAddr, int64_t port);

  // Closes the listener and every open connection, and waits until they are.
  void Close() override;

 private:
  struct Connection;
  ControlServer(asio::io_context& io, const Logger& logger);

  awaitable<void> serve(std::string bindAddr, int64_t port);
  awaitable<void> serveConnection(std::shared_ptr<Connection> connection);

  asio::io_context& io_;
  const Logger& logger_;
  asio::strand<asio::io_context::executor_type> strand_;  // the listener's
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;     // on strand_
  std::mutex mutex_;
  bool closed_ = false;                              // under mutex_
  std::set<std::shared_ptr<Connection>> connections_;  // under mutex_
};

}  // namespace vexa::app
