// Runs a piece of asynchronous work on another executor (a session's strand)
// and hands its result back to the awaiting coroutine on its own executor.
#pragma once

#include "common/asio.hpp"

#include <optional>
#include <utility>

namespace vexa::udprelay {

namespace detail {

// co_spawn hands a default-constructed value along with a fault, so the
// result travels in an optional.
template <typename T>
awaitable<std::optional<T>> asOptional(awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

}  // namespace detail

// `work` runs to its end on `executor`; its result comes back here. A fault
// inside it is rethrown here.
template <typename T, typename Executor>
awaitable<T> runOn(Executor executor, awaitable<T> work) {
  auto result = co_await asio::co_spawn(executor, detail::asOptional(std::move(work)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vexa::udprelay
