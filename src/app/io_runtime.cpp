#include "app/io_runtime.hpp"

#include <algorithm>

namespace vexa::app {

IoRuntime::IoRuntime(unsigned threads)
    : io_(static_cast<int>(std::max(threads, 1u))), work_(asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

IoRuntime::~IoRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace vexa::app
