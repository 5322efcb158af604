// The io context and the pool of threads that run it, one per core by
// default, for as long as the object lives.
#pragma once

#include "common/asio.hpp"

#include <thread>
#include <vector>

namespace vexa::app {

class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads = std::thread::hardware_concurrency());
  ~IoRuntime();  // stops the context and joins the threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vexa::app
