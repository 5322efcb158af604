// The Asio names the whole code base uses, in one place.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace vexa {

namespace asio = boost::asio;
using boost::system::error_code;
template <typename T>
using awaitable = asio::awaitable<T>;

// Completion token for coroutines that take errors as values:
//   auto [ec, n] = co_await sock.async_read_some(buf, useTuple);
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace vexa
