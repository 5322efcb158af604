// Waits on the calling thread for a coroutine that runs on an io executor.
// For the driver's thread and the console dialogues only: an io thread must
// never block this way.
#pragma once

#include "common/asio.hpp"

#include <boost/asio/use_future.hpp>

#include <optional>

namespace vexa {

template <typename Executor, typename T>
T runBlocking(const Executor& executor, awaitable<T> task) {
  // co_spawn needs default-constructible results; Result<T> is not, so the
  // value travels through an optional that outlives the wait.
  std::optional<T> result;
  auto store = [](awaitable<T> t, std::optional<T>* out) -> awaitable<void> {
    out->emplace(co_await std::move(t));
  };
  asio::co_spawn(executor, store(std::move(task), &result), asio::use_future).get();
  return std::move(*result);
}

}  // namespace vexa
