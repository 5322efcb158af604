// Fuzz target of the proxy server's answer to CONNECT, as the proxied tunnel
// handles it: one read of at most kResponseReadLimit bytes, under a read
// deadline, decides the outcome, and what that read holds behind the head
// of an accepted answer goes to the client. The input's first byte n tells
// how many of the next bytes choose the sizes of the pieces the answer
// arrives in (1 + n % 4 bytes, each piece 1 + 9 * byte bytes, taken in
// turn); the rest is the answer. The target stops the process when
//   - the tunnel read more than once, or anything but the first piece (up
//     to the read limit), or set more than one deadline,
//   - the decision differs from a plain search of the first read's bytes,
//   - the first line for the log is not the line before the first CRLF,
//   - the bytes for the client are not exactly those behind the first
//     CRLFCRLF of an accepted first read (none for a refused answer, none
//     when that read holds no CRLFCRLF), or do not lie in that read.
#include "socks5/connect_response.hpp"

#include "common/asio.hpp"
#include "support/memory_stream.hpp"

#include <algorithm>
#include <array>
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
  bool read = false;  // the first read returned bytes
  std::array<char, socks5::kResponseReadLimit> response{};
  std::size_t size = 0;
  socks5::ConnectAnswer answer;
};

// The tunnel's handling of the answer, up to the start of the relay.
vexa::awaitable<void> handleAnswer(ProxyStream& proxy, Outcome& out) {
  proxy.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto [ec, n] = co_await proxy.async_read_some(asio::buffer(out.response), vexa::useTuple);
  if (ec) co_return;
  out.read = true;
  out.size = n;
  out.answer = socks5::readConnectAnswer(std::string_view(out.response.data(), n));
}

// Whether `part` is a view into `whole`.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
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
  const auto split = pieces(answer, sizes);

  ProxyStream proxy(MemoryStream(io.get_executor(), split));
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
  require(proxy.memory().reads() == 1 && proxy.deadlines() == 1,
          "more than one read of the answer");
  if (!out.read) return 0;

  const std::string_view first = split.front();
  const std::string_view text(out.response.data(), out.size);
  require(text == first.substr(0, socks5::kResponseReadLimit),
          "the first read is not the first piece up to the limit");
  require(proxy.memory().unread() == answer.substr(out.size), "bytes lost or read twice");

  const auto& a = out.answer;
  require(a.established == (text.find("200 Connection Established") != std::string_view::npos),
          "decision differs from the search of the first read");
  const std::size_t lineEnd = text.find("\r\n");
  require(inside(a.firstLine, text) && a.firstLine.data() == text.data() &&
              a.firstLine.size() == std::min(lineEnd, text.size()),
          "first line is not the bytes before the first CRLF");
  const std::size_t headEnd = text.find(kEnd);
  if (!a.established || headEnd == std::string_view::npos) {
    require(a.early.empty(), "bytes for the client without an accepted, ended head");
  } else {
    require(inside(a.early, text) && a.early == text.substr(headEnd + kEnd.size()) &&
                (a.early.empty() || a.early.data() == text.data() + headEnd + kEnd.size()),
            "bytes for the client are not those behind the first CRLFCRLF");
  }
  return 0;
}
