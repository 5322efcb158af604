// Runs coroutines to completion in tests, with a bound on the wall time so a
// fault shows as a failure instead of a hung test.
#pragma once

#include "common/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vexa::test {

// Runs `task` on `io` until it completes or `limit` passes. A task that does
// not complete in time fails the test (the call throws, ending the test).
// Work the task leaves behind (a watchdog timer, a detached task) stays
// queued; the io context is restarted for the next use.
inline void runFor(asio::io_context& io, awaitable<void> task,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr fault;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    fault = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (fault) std::rethrow_exception(fault);
  if (!done) {
    ADD_FAILURE() << "task did not complete in time";
    throw std::runtime_error("task did not complete in time");
  }
}

// The same for a task with a result (which need not be default-constructible).
template <typename T>
T runFor(asio::io_context& io, awaitable<T> task,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  auto store = [](awaitable<T> t, std::optional<T>* out) -> awaitable<void> {
    out->emplace(co_await std::move(t));
  };
  runFor(io, store(std::move(task), &result), limit);
  return std::move(*result);
}

}  // namespace vexa::test
