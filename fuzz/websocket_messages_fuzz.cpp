// Fuzz target of the WebSocket messages of a proxied UDP session, as the
// session's read task sees them: a Beast client stream with the session's
// own options completes its opening handshake against a 101 answer made
// from the request it wrote, then reads the input as the server's frames
// until the input ends, making each message into a datagram with the
// session's own function. The input's first byte n tells how many of the
// next bytes choose the sizes of the pieces the frames arrive in (1 + n % 4
// bytes, each piece 1 + 3 * byte bytes, taken in turn). The target stops the
// process when
//   - the opening handshake fails,
//   - a message is larger than the input or the largest message allowed,
//   - a datagram is other than the answer header followed by its message,
//     or the message buffer is not emptied for the next read,
//   - more messages come out than the input holds frames.
#include "udprelay/session_websocket.hpp"

#include "common/base64.hpp"

#include <boost/beast/core/role.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = vexa::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using vexa::error_code;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "websocket messages: %s\n", what);
  std::abort();
}

// The server's side of the connection, in memory: the first read after the
// client's request brings the 101 answer to it, later reads the frames in
// their pieces, then the end of the stream. Writes are recorded.
class ScriptedServer {
 public:
  using executor_type = asio::any_io_executor;

  ScriptedServer(executor_type executor, std::vector<std::string> frames)
      : executor_(std::move(executor)), pieces_(frames.begin(), frames.end()) {}

  executor_type get_executor() const { return executor_; }
  const std::string& written() const { return written_; }

  // Closes the connection as a socket's close would: later operations fail.
  void close() { closed_ = true; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!answered_) {
      answered_ = true;
      pieces_.push_front(switchingProtocols(written_));
    }
    error_code ec;
    std::size_t n = 0;
    if (closed_) {
      ec = asio::error::bad_descriptor;
    } else if (asio::buffer_size(buffers) != 0) {
      if (pieces_.empty()) {
        ec = asio::error::eof;
      } else {
        std::string& piece = pieces_.front();
        n = asio::buffer_copy(buffers, asio::buffer(piece));
        piece.erase(0, n);
        if (piece.empty()) pieces_.pop_front();
      }
    }
    return complete(std::forward<Token>(token), ec, n);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (closed_) return complete(std::forward<Token>(token), asio::error::bad_descriptor, 0);
    const std::size_t n = asio::buffer_size(buffers);
    const auto at = written_.size();
    written_.resize(at + n);
    asio::buffer_copy(asio::buffer(written_.data() + at, n), buffers);
    return complete(std::forward<Token>(token), error_code(), n);
  }

 private:
  // The 101 answer to the opening request in `request`, its accept value
  // made from the request's key (RFC 6455, section 4.2.2).
  static std::string switchingProtocols(std::string_view request) {
    constexpr std::string_view kField = "Sec-WebSocket-Key: ";
    const auto at = request.find(kField);
    require(at != std::string_view::npos, "the opening request has no key");
    const auto from = at + kField.size();
    const std::string keyed = std::string(request.substr(from, request.find("\r\n", from) - from)) +
                              "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           vexa::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest),
                                               sizeof digest)) +
           "\r\n\r\n";
  }

  template <typename Token>
  auto complete(Token&& token, error_code ec, std::size_t n) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, error_code e, std::size_t count) {
          asio::post(executor_, asio::append(std::move(handler), e, count));
        },
        token, ec, n);
  }

  executor_type executor_;
  std::deque<std::string> pieces_;
  bool answered_ = false;
  bool closed_ = false;
  std::string written_;
};

// Beast's closing of the connection beneath, after the close handshake
// (async_teardown) and when it gives up on the connection
// (beast_close_socket).
template <typename Handler>
void async_teardown(beast::role_type, ScriptedServer& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
}

void beast_close_socket(ScriptedServer& stream) { stream.close(); }

std::vector<std::string> pieces(std::string_view frames, std::string_view sizes) {
  std::vector<std::string> out;
  std::size_t turn = 0;
  for (std::size_t at = 0; at < frames.size(); ++turn) {
    const std::size_t size = 1 + 3 * static_cast<uint8_t>(sizes[turn % sizes.size()]);
    out.emplace_back(frames.substr(at, size));
    at += size;
  }
  return out;
}

// The answer header of a session to 192.0.2.1:53.
const std::vector<uint8_t> kAnswerHeader{0, 0, 0, 1, 192, 0, 2, 1, 0, 53};

vexa::awaitable<void> session(websocket::stream<ScriptedServer>& ws, std::size_t inputSize) {
  vexa::udprelay::applySessionOptions(ws, "__Secure-session=fuzz");
  auto [handshake] = co_await ws.async_handshake("proxy.fuzz.test:443", "/udp?target=192.0.2.1%3A53",
                                                 vexa::useTuple);
  require(!handshake, "the opening handshake failed");

  beast::flat_buffer message;
  std::vector<uint8_t> datagram(kAnswerHeader);
  std::size_t messages = 0;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(message, vexa::useTuple);
    if (ec) {
      const auto end = vexa::udprelay::describeReadEnd(ws, ec, false);
      require(!end.error.message().empty(), "a read ended without a reason");
      break;
    }
    require(n == message.size(), "read size differs from the message");
    require(n <= inputSize && n <= ws.read_message_max(), "message larger than allowed");
    require(++messages <= inputSize / 2 + 1, "more messages than frames");
    const auto* bytes = static_cast<const uint8_t*>(message.data().data());
    const std::vector<uint8_t> expected(bytes, bytes + n);
    vexa::udprelay::datagramFromMessage(datagram, kAnswerHeader.size(), message);
    require(message.size() == 0, "message buffer not emptied");
    require(datagram.size() == kAnswerHeader.size() + n &&
                std::equal(kAnswerHeader.begin(), kAnswerHeader.end(), datagram.begin()) &&
                std::equal(expected.begin(), expected.end(), datagram.begin() + kAnswerHeader.size()),
            "datagram is not the header and the message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static asio::io_context io;
  if (size < 2) return 0;
  const std::size_t sizeBytes = std::min<std::size_t>(1 + data[0] % 4, size - 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view frames = input.substr(1 + sizeBytes);

  websocket::stream<ScriptedServer> ws(io.get_executor(),
                                       pieces(frames, input.substr(1, sizeBytes)));
  bool done = false;
  asio::co_spawn(io, session(ws, frames.size()), [&](std::exception_ptr fault) {
    require(!fault, "the session's reading raised a fault");
    done = true;
  });
  io.restart();
  io.run();
  require(done, "reading did not finish on a stream that never waits");
  return 0;
}
