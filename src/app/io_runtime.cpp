#include "app/io_runtime.hpp"

#include <algorithm>

namespace vexa::app {

// The context is told to expect one thread (concurrency hint 1) whatever the
// pool's size. It stays fully thread-safe; what changes is scheduling: work a
// handler starts, and the completions the thread collects from the reactor,
// stay queued on that thread instead of waking another one for each. A
// connection's chain of reads, writes and resumptions then runs on one core
// without a wake-up (a futex and an epoll interruption) per step; the other
// threads take work posted from outside the pool (the HTTPS client's thread,
// the driver) and the reactor when the busy thread is not waiting on it.
// Measured on two cores with the SOCKS5 load tool, against the default hint
// with one thread per core: CONNECT latency down by an eighth, connections
// per second one at a time up by a tenth, relay CPU per byte down by a third
// to a half; 32 clients connecting at once, though, get half the
// connections per second, which the default hint spreads over both cores.
IoRuntime::IoRuntime(unsigned threads) : io_(1), work_(asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

IoRuntime::~IoRuntime() { stop(); }

void IoRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace vexa::app
