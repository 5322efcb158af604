#include "app/control_endpoint.hpp"

#include "app/tcp_listener.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <vector>

namespace vexa::app {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct ControlServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

ControlServer::ControlServer(asio::io_context& io, const Logger& logger)
    : io_(io), logger_(logger), strand_(asio::make_strand(io)) {}

std::shared_ptr<ControlServer> ControlServer::start(asio::io_context& io, const Logger& logger,
                                                    std::string bindAddr, int64_t port) {
  std::shared_ptr<ControlServer> server(new ControlServer(io, logger));
  asio::co_spawn(server->strand_,
                 [server, bindAddr = std::move(bindAddr), port]() {
                   return server->serve(bindAddr, port);
                 },
                 asio::detached);
  return server;
}

awaitable<void> ControlServer::serve(std::string bindAddr, int64_t port) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
  }
  auto listener = openListener(io_, bindAddr, port);
  if (!listener) {
    logger_.Error("Control API error: {}", listener.error());
    co_return;
  }
  listener_ = *listener;
  for (;;) {
    auto [ec, socket] = co_await listener_->async_accept(asio::make_strand(io_), useTuple);
    if (ec) {
      std::lock_guard lock(mutex_);
      if (!closed_) logger_.Error("Control API error: {}", Error::fromCode(ec));
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      if (closed_) continue;  // the new socket closes with `connection`
      connections_.insert(connection);
    }
    asio::co_spawn(connection->socket.get_executor(),
                   [self, connection]() { return self->serveConnection(connection); },
                   asio::detached);
  }
}

awaitable<void> ControlServer::serveConnection(std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [readError, readBytes] =
        co_await http::async_read(connection->socket, buffer, request, useTuple);
    (void)readBytes;
    if (readError) break;

    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) {
      response.content_length(2);  // the size of the body a GET gets
    } else {
      response.body() = "OK";
      response.prepare_payload();
    }
    http::response_serializer<http::string_body> serializer(response);
    if (request.method() == http::verb::head) serializer.split(true);
    auto [writeError, written] =
        request.method() == http::verb::head
            ? co_await http::async_write_header(connection->socket, serializer, useTuple)
            : co_await http::async_write(connection->socket, serializer, useTuple);
    (void)written;
    if (writeError || !response.keep_alive()) break;
  }
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->socket.close(ignored);
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ControlServer::Close() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    open.swap(connections_);
  }
  std::vector<std::future<void>> done;
  done.push_back(asio::post(strand_, asio::use_future([this] {
    error_code ignored;
    if (listener_) listener_->close(ignored);
  })));
  for (const auto& connection : open) {
    done.push_back(asio::post(connection->socket.get_executor(), asio::use_future([connection] {
      error_code ignored;
      connection->socket.close(ignored);
    })));
  }
  for (auto& d : done) d.get();
}

}  // namespace vexa::app
