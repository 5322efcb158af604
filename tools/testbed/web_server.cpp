/*
 * Accepts connections in one coroutine and serves each in its own, reading requests in turn until
 * the client stops, errs or idles too long. listen() binds the port and start() launches the
 * accept loop, so port() is already known in between. The coroutines share Impl through a
 * shared_ptr, which keeps the acceptor and hooks alive for as long as one of them runs.
 */
#include "testbed/web_server.hpp"
#include "testbed/listen.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <exception>
#include <iostream>

namespace vexa::testbed {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct WebServer::Impl {
  Impl(asio::io_context& io, WebHooks h) : acceptor(io), hooks(std::move(h)) {}
  tcp::acceptor acceptor;
  WebHooks hooks;
  uint16_t port = 0;
};

namespace {

constexpr std::chrono::seconds kIdle{30};

awaitable<void> serveConnection(std::shared_ptr<WebServer::Impl> self, tcp::socket socket) {
  error_code ec;
  // Taken before the socket is moved into the stream. If it fails, `ec` stays set and each request
  // on this connection counts as not proxied.
  const auto peer = socket.remote_endpoint(ec);
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already take in the start of the next one, which must
  // not be lost.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    // The deadline covers only the operations that follow, so it is renewed before each read and
    // write. When it passes, the operation fails and the loop ends.
    stream.expires_after(kIdle);
    if (auto [rec, n] = co_await http::async_read(stream, buffer, request, useTuple); rec) break;
    // Asked only now: the proxy notes its connection once connected, which
    // may be after this side accepted it, but always before it relays.
    const bool viaProxy = !ec && self->hooks.fromProxy && self->hooks.fromProxy(peer.port());

    LoggedRequest entry;
    entry.service = "web";
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    if (const auto host = request.find(http::field::host); host != request.end()) {
      entry.host = std::string(host->value());
    }
    entry.viaProxy = viaProxy;
    const std::string host = entry.host.value_or("(none)");
    // Runs before the method is checked, so requests answered with 405 are logged as well.
    if (self->hooks.onRequest) self->hooks.onRequest(entry);

    http::response<http::string_body> response;
    response.version(11);
    response.set(http::field::server, "vexa-testbed");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
      response.result(http::status::ok);
      response.body() = webPage(host, entry.target, viaProxy);
    } else {
      response.result(http::status::method_not_allowed);
      response.body() = "GET only\n";
    }
    // Sets Content-Length from the body, so it must run before the body is cleared for HEAD: the
    // client then sees the length a GET would have had.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    response.keep_alive(request.keep_alive());
    stream.expires_after(kIdle);
    if (auto [wec, n] = co_await http::async_write(stream, response, useTuple); wec) break;
    if (!request.keep_alive()) break;
  }
  // Ends the sending side after the last answer; the socket itself closes when `stream` goes out
  // of scope.
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
}

awaitable<void> acceptLoop(std::shared_ptr<WebServer::Impl> self) {
  asio::steady_timer backoff(self->acceptor.get_executor());
  while (self->acceptor.is_open()) {
    auto [ec, socket] = co_await self->acceptor.async_accept(useTuple);
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) break;
    if (ec) {
      // An accept error such as running out of descriptors would likely recur at once, so the
      // pause keeps the loop from spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(useTuple);
      continue;
    }
    // Spawned rather than awaited, so a slow client does not hold up the next accept. An exception
    // is printed and ends only its own connection.
    asio::co_spawn(self->acceptor.get_executor(), serveConnection(self, std::move(socket)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& fault) {
                       std::cerr << "vexa-testbed: web connection fault: " << fault.what() << '\n';
                     }
                   });
  }
}

}  // namespace

std::string webPage(const std::string& host, const std::string& target, bool viaProxy) {
  return fmt::format("vexa-testbed web page\nhost: {}\npath: {}\nreached: {}\n", host, target,
                     viaProxy ? "through the testbed proxy" : "directly");
}

Result<std::unique_ptr<WebServer>> WebServer::listen(asio::io_context& io,
                                                     const tcp::endpoint& endpoint,
                                                     WebHooks hooks) {
  auto impl = std::make_shared<Impl>(io, std::move(hooks));
  if (auto listening = bindAndListen(impl->acceptor, endpoint); !listening) {
    return listening.error();
  }
  // Read back from the socket, because an endpoint with port 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint().port();
  // Uses `new` because the constructor is private and out of reach for std::make_unique.
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

// Gives up only this object's share of Impl; a started accept loop and open connections hold their
// own.
WebServer::~WebServer() = default;

// Each call spawns another accept loop on the same acceptor.
void WebServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), acceptLoop(impl_), asio::detached);
}

uint16_t WebServer::port() const { return impl_->port; }

}  // namespace vexa::testbed
