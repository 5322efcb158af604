/*
 * Runs a small TCP server whose coroutines all live on one io thread, while other threads watch
 * its progress through the session records. Each accepted connection gets an index into the
 * session list, and its coroutine reports through update(), which changes the record under the
 * mutex and wakes waiters. A session passes through banner, mode work and close, and is marked
 * finished last.
 */
#include "testbed/echo_target.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <utility>

namespace vexa::testbed {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

EchoTarget::EchoTarget(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<EchoTarget>> EchoTarget::start(Options options, uint16_t port) {
  std::unique_ptr<EchoTarget> t(new EchoTarget(std::move(options)));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  t->acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure at the
  // check below.
  if (!ec) t->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) t->acceptor_.bind(endpoint, ec);
  if (!ec) t->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("echo target: listen on 127.0.0.1:{}: {}", port, ec.message()), ec);
  // Asked of the socket after bind, since port 0 has been replaced by the assigned port by then.
  t->port_ = t->acceptor_.local_endpoint().port();
  // Queued before the thread starts: run() returns as soon as it has no work.
  asio::co_spawn(t->io_, t->acceptLoop(), asio::detached);
  EchoTarget* self = t.get();
  t->thread_ = std::thread([self] { self->io_.run(); });
  return t;
}

EchoTarget::~EchoTarget() {
  // The thread must have ended before the members it uses are destroyed. It is not joinable when
  // start() failed before creating it.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<EchoTarget::Session> EchoTarget::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

bool EchoTarget::waitForFinished(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Counts finished sessions since the start, not since this call, and returns false if the bound
  // passes first.
  return changed_.wait_for(lock, bound, [&] {
    std::size_t finished = 0;
    for (const auto& s : sessions_) finished += s.finished ? 1 : 0;
    return finished >= count;
  });
}

std::string EchoTarget::pattern(std::size_t size) {
  std::string out(size, '\0');
  // Bytes 0 to 250 count up, and byte 251 is 0 again.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Takes an index because a growing vector may move its elements. `change` runs with the mutex
// held, so it must not call update() or sessions().
void EchoTarget::update(std::size_t index, const std::function<void(Session&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(sessions_[index]);
  }
  changed_.notify_all();
}

awaitable<void> EchoTarget::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = sessions_.size();
      sessions_.emplace_back();
    }
    changed_.notify_all();
    asio::co_spawn(io_, serve(std::move(socket), index), asio::detached);
  }
}

awaitable<void> EchoTarget::serve(tcp::socket socket, std::size_t index) {
  if (!options_.banner.empty()) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(options_.banner), useTuple);
    // A failed banner is recorded, but the mode's work still runs and finds the state of the
    // socket for itself.
    update(index, [&](Session& s) {
      s.sent += written;
      s.failed = s.failed || static_cast<bool>(ec);
    });
  }
  switch (options_.mode) {
    case Mode::echo:
      co_await readInto(socket, index, true);
      break;
    case Mode::sink:
      co_await readInto(socket, index, false);
      break;
    case Mode::source:
      // Both run at once and both must end. Reading meanwhile keeps a peer that sends a lot from
      // blocking.
      co_await (writeSource(socket, index) && readInto(socket, index, false));
      break;
  }
  error_code ignored;
  socket.close(ignored);
  // Set after everything else, so whoever waitForFinished() wakes sees the final record.
  update(index, [](Session& s) { s.finished = true; });
}

awaitable<void> EchoTarget::readInto(tcp::socket& socket, std::size_t index, bool echo) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), useTuple);
    if (ec == asio::error::eof) {
      update(index, [](Session& s) { s.sawEnd = true; });
      // The echo ends its output once everything came back.
      if (echo) socket.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      update(index, [](Session& s) { s.failed = true; });
      co_return;
    }
    update(index, [&](Session& s) { s.received.append(chunk.data(), n); });
    if (!echo) continue;
    // The whole chunk is written before the next read, which keeps the order and slows a peer that
    // does not read its echo.
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), useTuple);
    update(index, [&](Session& s) {
      s.sent += written;
      s.failed = s.failed || static_cast<bool>(wec);
    });
    if (wec) co_return;
  }
}

awaitable<void> EchoTarget::writeSource(tcp::socket& socket, std::size_t index) {
  // Held in the coroutine's frame, as the buffer must live until the write completes.
  const std::string bytes = pattern(options_.sourceBytes);
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), useTuple);
  update(index, [&](Session& s) {
    s.sent += written;
    s.failed = s.failed || static_cast<bool>(ec);
  });
  if (!ec) socket.shutdown(asio::socket_base::shutdown_send, ec);
}

}  // namespace vexa::testbed
