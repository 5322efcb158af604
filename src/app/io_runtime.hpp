// The io context and the pool of threads that run it, one per processor the
// process may use by default, for as long as the object lives.
#pragma once

#include "common/asio.hpp"
#include "platform/processor_count.hpp"

#include <thread>
#include <vector>

namespace vexa::app {

class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads = platform::usableProcessorCount());
  ~IoRuntime();  // stop(); then the context destroys the work it still holds
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  asio::io_context& context() { return io_; }

  // Stops the context and joins the threads: when it returns, no handler
  // runs and none will, and the tasks still pending (connections served to
  // their own end, lookups in flight) stay suspended until the context is
  // destroyed, which destroys them without resuming them. What those tasks
  // use must outlive this call, not the context. From a thread outside the
  // pool; a second call does nothing.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vexa::app
