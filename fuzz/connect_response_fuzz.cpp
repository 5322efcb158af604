// Fuzz target of the proxy server's answer to CONNECT, as the proxied tunnel
// handles it: one read of at most kResponseReadLimit bytes decides the
// outcome; an accepted answer's head is then read on to its end. The input's
// first byte n tells how many of the next bytes choose the sizes of the
// pieces the answer arrives in (1 + n % 4 bytes, each piece 1 + 9 * byte
// bytes, taken in turn); the rest is the answer. The target stops the process
// when
//   - the decision differs from a plain search of the first read's bytes,
//   - the first line for the log is not the line before the first CRLF,
//   - the head read differs from the input's bytes it consumed (lost or
//     invented bytes), or grew past the cap by more than one read,
//   - a head was found that does not end at the first CRLFCRLF of the input,
//   - an error came although the input holds the end of the head within the
//     cap, or success came without one,
//   - an error came while the head was short of the cap and input was left.
#include "socks5/connect_response.hpp"

#include "support/memory_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vexa::test::MemoryStream;
namespace asio = vexa::asio;
namespace socks5 = vexa::socks5;

constexpr std::string_view kEnd = "\r\n\r\n";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "connect response: %s\n", what);
  std::abort();
}

// The proxy connection as the tunnel uses it: a stream with a read deadline
// (a stream in memory never waits, so the deadline is only recorded).
class ProxyStream {
 public:
  using executor_type = MemoryStream::executor_type;
  explicit ProxyStream(MemoryStream stream) : stream_(std::move(stream)) {}
  executor_type get_executor() const { return stream_.get_executor(); }
  void setReadDeadline(std::chrono::steady_clock::time_point) { ++deadlines_; }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  const MemoryStream& memory() const { return stream_; }
  std::size_t deadlines() const { return deadlines_; }

 private:
  MemoryStream stream_;
  std::size_t deadlines_ = 0;
};

std::vector<std::string> pieces(std::string_view answer, std::string_view sizes) {
  std::vector<std::string> out;
  std::size_t turn = 0;
  for (std::size_t at = 0; at < answer.size(); ++turn) {
    const std::size_t size = 1 + 9 * static_cast<uint8_t>(sizes[turn % sizes.size()]);
    out.emplace_back(answer.substr(at, size));
    at += size;
  }
  return out;
}

struct Outcome {
  bool read = false;         // the first read returned bytes
  bool established = false;
  bool headRead = false;     // readRestOfHead finished
  vexa::Result<std::size_t> headEnd{vexa::Error("not run")};
  std::string head;
};

vexa::awaitable<void> handleAnswer(ProxyStream& proxy, Outcome& out) {
  std::array<char, socks5::kResponseReadLimit> response{};
  auto [ec, n] = co_await proxy.async_read_some(asio::buffer(response), vexa::useTuple);
  if (ec) co_return;
  out.read = true;
  const std::string_view text(response.data(), n);
  const std::string_view line = socks5::firstLine(text);
  require(line.size() <= text.size() && text.substr(0, line.size()) == line &&
              line.find("\r\n") == std::string_view::npos &&
              (line.size() == text.size() || text.substr(line.size(), 2) == "\r\n"),
          "first line is not the bytes before the first CRLF");
  out.established = socks5::isConnectEstablished(text);
  require(out.established == (text.find("200 Connection Established") != std::string_view::npos),
          "decision differs from the search of the first read");
  if (!out.established) co_return;
  out.head.assign(text);
  out.headEnd = co_await socks5::readRestOfHead(proxy, out.head, std::chrono::seconds(5));
  out.headRead = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static asio::io_context io;
  if (size == 0) return 0;
  const std::size_t sizeBytes = std::min<std::size_t>(1 + data[0] % 4, size - 1);
  if (sizeBytes == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view sizes = input.substr(1, sizeBytes);
  const std::string_view answer = input.substr(1 + sizeBytes);

  ProxyStream proxy(MemoryStream(io.get_executor(), pieces(answer, sizes)));
  Outcome out;
  bool done = false;
  asio::co_spawn(io, handleAnswer(proxy, out), [&](std::exception_ptr fault) {
    require(!fault, "the answer's handling raised a fault");
    done = true;
  });
  io.restart();
  io.run();
  require(done, "handling did not finish on a stream that never waits");
  require(out.read == !answer.empty(), "first read failed with input left");
  if (!out.headRead) return 0;

  const std::size_t consumed = answer.size() - proxy.memory().unread().size();
  require(out.head == answer.substr(0, consumed), "head is not the bytes consumed");
  require(out.head.size() < socks5::kResponseHeadLimit + socks5::kResponseReadLimit,
          "head grew past the cap");
  const std::size_t end = answer.find(kEnd);
  if (out.headEnd) {
    const std::size_t offset = *out.headEnd;
    require(offset <= out.head.size(), "offset beyond the head");
    require(end != std::string_view::npos && offset == end + kEnd.size(),
            "head end is not the first CRLFCRLF");
    require(proxy.deadlines() <= socks5::kResponseHeadLimit, "more reads than the cap allows");
  } else {
    require(out.head.find(kEnd) == std::string::npos, "error although the head was complete");
    require(end == std::string_view::npos || end + kEnd.size() > socks5::kResponseHeadLimit,
            "error although the end lies within the cap");
    require(out.head.size() >= socks5::kResponseHeadLimit || consumed == answer.size(),
            "error while short of the cap with input left");
  }
  return 0;
}
