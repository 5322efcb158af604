// Runs coroutines to completion in tests, with a bound on the wall time so a
// fault shows as a failure instead of a hung test.
#pragma once

#include "common/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

namespace vexa::test {

// Runs `task` on `io` until it completes or `limit` passes; the result of the
// task, or a test failure. The io context is restarted for the next use.
template <typename T>
T runFor(asio::io_context& io, awaitable<T> task,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr fault;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    fault = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(limit);
  if (fault) std::rethrow_exception(fault);
  if (!result) {
    ADD_FAILURE() << "task did not complete in time";
    io.stop();
    return T{};
  }
  return std::move(*result);
}

inline void runFor(asio::io_context& io, awaitable<void> task,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr fault;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    fault = e;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (fault) std::rethrow_exception(fault);
  if (!done) ADD_FAILURE() << "task did not complete in time";
}

}  // namespace vexa::test
