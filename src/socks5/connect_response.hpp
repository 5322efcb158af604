// The proxy server's answer to CONNECT, byte by byte: whether the first read
// of it established the tunnel, its first line for the log, and the reading
// of the rest of its head, whose end may lie beyond that first read.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::socks5 {

// The first read of the answer takes at most this many bytes; the outcome
// is decided on them alone.
inline constexpr std::size_t kResponseReadLimit = 1024;
// The most of an accepted answer's head that is read to find its end.
inline constexpr std::size_t kResponseHeadLimit = 16384;

// Whether the bytes of the first read accept the CONNECT.
bool isConnectEstablished(std::string_view response);

// The answer up to its first CRLF (all of it when there is none).
std::string_view firstLine(std::string_view response);

// Reads on until `head` holds the empty line that ends the proxy server's
// answer, each read under a fresh `limit`, the whole head at most
// kResponseHeadLimit bytes. Returns the offset of the first byte behind it.
template <typename Stream>
awaitable<Result<std::size_t>> readRestOfHead(Stream& proxy, std::string& head,
                                              std::chrono::steady_clock::duration limit) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t searchFrom = 0;
  std::array<char, kResponseReadLimit> more{};
  for (;;) {
    if (const auto end = head.find(kEnd, searchFrom); end != std::string::npos) {
      co_return end + kEnd.size();
    }
    if (head.size() >= kResponseHeadLimit) {
      co_return Error(fmt::format("response head longer than {} bytes", kResponseHeadLimit));
    }
    searchFrom = head.size() < kEnd.size() ? 0 : head.size() - (kEnd.size() - 1);
    proxy.setReadDeadline(std::chrono::steady_clock::now() + limit);
    auto [ec, n] = co_await proxy.async_read_some(asio::buffer(more), useTuple);
    head.append(more.data(), n);
    if (ec && n == 0) co_return Error::fromCode(ec);
  }
}

}  // namespace vexa::socks5
