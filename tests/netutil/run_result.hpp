// runFor for coroutines that return a Result, which has no empty state: a
// task that does not finish in time gives an Error (and a test failure).
#pragma once

#include "common/error.hpp"
#include "support/run_coro.hpp"

#include <optional>

namespace vexa::netutil::test {

template <typename T>
Result<T> runResult(asio::io_context& io, awaitable<Result<T>> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  auto wrapped = [](awaitable<Result<T>> t) -> awaitable<std::optional<Result<T>>> {
    co_return co_await std::move(t);
  };
  auto result = vexa::test::runFor(io, wrapped(std::move(task)), limit);
  if (!result) return Error("the task did not complete in time");
  return std::move(*result);
}

}  // namespace vexa::netutil::test
