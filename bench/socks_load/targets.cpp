#include "targets.hpp"

#include <fmt/format.h>

namespace vexa::load {
namespace {

using asio::ip::tcp;

tcp::acceptor listenLoopback(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.listen(asio::socket_base::max_listen_connections);
  return a;
}

void resetAndClose(tcp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

Targets::Targets(int threads, size_t chunkBytes)
    : io_(threads),
      sinkAcceptor_(listenLoopback(io_)),
      sourceAcceptor_(listenLoopback(io_)),
      echoAcceptor_(listenLoopback(io_)),
      sourceData_(chunkBytes, 'x'),
      chunkBytes_(chunkBytes) {
  sinkPort_ = sinkAcceptor_.local_endpoint().port();
  sourcePort_ = sourceAcceptor_.local_endpoint().port();
  echoPort_ = echoAcceptor_.local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(sinkAcceptor_, Kind::sink), asio::detached);
  asio::co_spawn(io_, acceptLoop(sourceAcceptor_, Kind::source), asio::detached);
  asio::co_spawn(io_, acceptLoop(echoAcceptor_, Kind::echo), asio::detached);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Targets::~Targets() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

awaitable<void> Targets::acceptLoop(tcp::acceptor& acceptor, Kind kind) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(useTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: say so once in a while and go on.
      fmt::print(stderr, "target accept: {}\n", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(useTuple);
      continue;
    }
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    switch (kind) {
      case Kind::sink: asio::co_spawn(io_, sink(std::move(s)), asio::detached); break;
      case Kind::source: asio::co_spawn(io_, source(std::move(s)), asio::detached); break;
      case Kind::echo: asio::co_spawn(io_, echo(std::move(s)), asio::detached); break;
    }
  }
}

awaitable<void> Targets::sink(tcp::socket s) {
  std::vector<char> buf(chunkBytes_);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
    if (ec) break;
    sinkBytes_.fetch_add(n, std::memory_order_relaxed);
  }
  resetAndClose(s);
}

awaitable<void> Targets::source(tcp::socket s) {
  for (;;) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(sourceData_), useTuple);
    if (ec) break;
  }
  resetAndClose(s);
}

awaitable<void> Targets::echo(tcp::socket s) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), useTuple);
    if (wec) break;
  }
  resetAndClose(s);
}

}  // namespace vexa::load
