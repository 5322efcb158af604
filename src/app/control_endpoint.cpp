#include "app/control_endpoint.hpp"

#include "app/tcp_listener.hpp"
#include "netutil/accept_retry.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <future>
#include <vector>

namespace vexa::app {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct ControlServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

namespace {

// A request body read and dropped as it arrives: the answer never depends on
// it, so no body is too large to be answered and none is held in memory.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

// The largest request head (request line and header fields) read whole. A
// request with a larger one is answered all the same, and its connection
// closed after the answer. Beast keeps each field and the request target
// in at most 64 KiB and throws for a longer one, so the whole head stays
// below that.
constexpr std::uint32_t kHeadLimit = 60 * 1024;
// The most read ahead of the parser. Bodies pass through in pieces, but a
// chunk line (its size and extensions) is read whole: one longer than this
// is answered, and its connection closed, instead of growing the buffer
// without end.
constexpr std::size_t kBufferLimit = 64 * 1024;
// How long a connection closed while its client may still be sending reads
// on and drops what comes: closing with bytes unread would reset the
// connection, which can destroy the answer before the client has read it.
constexpr auto kLingerLimit = std::chrono::seconds(2);

// Writes the answer, status 200 with the body "OK"; a HEAD request gets the
// same head, without the body.
awaitable<error_code> writeAnswer(tcp::socket& socket, unsigned version, bool head,
                                  bool keepAlive) {
  http::response<http::string_body> response{http::status::ok, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(keepAlive);
  if (head) {
    response.content_length(2);  // the size of the body a GET gets
  } else {
    response.body() = "OK";
    response.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer(response);
  if (head) serializer.split(true);
  auto [ec, written] = head ? co_await http::async_write_header(socket, serializer, useTuple)
                            : co_await http::async_write(socket, serializer, useTuple);
  (void)written;
  co_return ec;
}

// Reads and drops what the client still sends, until it ends its side, the
// connection fails, or kLingerLimit passes.
awaitable<void> drainUntilClientEnds(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  auto drain = [](tcp::socket& s) -> awaitable<void> {
    std::array<char, 16 * 1024> scratch;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), useTuple);
      (void)n;
      if (ec) co_return;
    }
  };
  asio::steady_timer limit(socket.get_executor(), kLingerLimit);
  co_await (drain(socket) || limit.async_wait(useTuple));
}

}  // namespace

ControlServer::ControlServer(asio::io_context& io, const Logger& logger)
    : io_(io), logger_(logger), strand_(asio::make_strand(io)) {}

std::shared_ptr<ControlServer> ControlServer::start(asio::io_context& io, const Logger& logger,
                                                    std::string bindAddr, int64_t port) {
  std::shared_ptr<ControlServer> server(new ControlServer(io, logger));
  asio::co_spawn(server->strand_,
                 [server, bindAddr = std::move(bindAddr), port]() {
                   return server->serve(bindAddr, port);
                 },
                 asio::detached);
  return server;
}

awaitable<void> ControlServer::serve(std::string bindAddr, int64_t port) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
  }
  auto listener = openListener(io_, bindAddr, port);
  if (!listener) {
    logger_.Error("Control API error: {}", listener.error());
    co_return;
  }
  listener_ = *listener;
  netutil::AcceptBackoff backoff;
  const auto reportBurst = [this](error_code ec) {
    std::lock_guard lock(mutex_);
    if (!closed_) logger_.Error("Control API accept error (retrying): {}", Error::fromCode(ec));
  };
  for (;;) {
    auto [ec, socket] = co_await netutil::acceptPastShortages(*listener_, asio::make_strand(io_),
                                                              backoff, reportBurst);
    if (ec) {
      std::lock_guard lock(mutex_);
      if (!closed_) logger_.Error("Control API error: {}", Error::fromCode(ec));
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      if (closed_) continue;  // the new socket closes with `connection`
      connections_.insert(connection);
    }
    asio::co_spawn(connection->socket.get_executor(),
                   [self, connection]() { return self->serveConnection(connection); },
                   asio::detached);
  }
}

awaitable<void> ControlServer::serveConnection(std::shared_ptr<Connection> connection) {
  tcp::socket& socket = connection->socket;
  beast::flat_buffer buffer(kBufferLimit);
  bool clientMaySend = false;  // closed while the client may still be sending
  for (;;) {
    http::request_parser<DroppedBody> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    auto [headError, headBytes] =
        co_await http::async_read_header(socket, buffer, parser, useTuple);
    (void)headBytes;
    if (headError == http::error::header_limit || headError == http::error::buffer_overflow) {
      // Answered without having been read whole, so not kept open. Only the
      // request line says whether the answer carries the body.
      const auto start = beast::buffers_to_string(buffer.data()).substr(0, 5);
      (void)co_await writeAnswer(socket, 11, start == "HEAD ", false);
      clientMaySend = true;
      break;
    }
    if (headError) break;
    const auto& request = parser.get();
    if (!parser.is_done()) {
      // A client that waits for leave to send its body gets it at once.
      if (beast::iequals(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, request.version()};
        auto [continueError, n] = co_await http::async_write(socket, proceed, useTuple);
        (void)n;
        if (continueError) break;
      }
      auto [bodyError, bodyBytes] = co_await http::async_read(socket, buffer, parser, useTuple);
      (void)bodyBytes;
      if (bodyError == http::error::buffer_overflow) {
        (void)co_await writeAnswer(socket, request.version(),
                                   request.method() == http::verb::head, false);
        clientMaySend = true;
        break;
      }
      if (bodyError) break;
    }
    const bool keepAlive = request.keep_alive();
    const auto writeError = co_await writeAnswer(socket, request.version(),
                                                 request.method() == http::verb::head, keepAlive);
    if (writeError || !keepAlive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (clientMaySend) co_await drainUntilClientEnds(socket);
  socket.close(ignored);
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ControlServer::Close() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    open.swap(connections_);
  }
  std::vector<std::future<void>> done;
  done.push_back(asio::post(strand_, asio::use_future([this] {
    error_code ignored;
    if (listener_) listener_->close(ignored);
  })));
  for (const auto& connection : open) {
    done.push_back(asio::post(connection->socket.get_executor(), asio::use_future([connection] {
      error_code ignored;
      connection->socket.close(ignored);
    })));
  }
  for (auto& d : done) d.get();
}

}  // namespace vexa::app
