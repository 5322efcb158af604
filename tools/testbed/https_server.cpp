#include "testbed/https_server.hpp"
#include "testbed/listen.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <iostream>
#include <vector>

namespace vexa::testbed {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection's TLS stream behind one read and one write operation with a
// single handler type. Beast's HTTP reads and writes run over this stream, so
// the TLS stream's composed operations are instantiated once, for these two,
// not once for each of Beast's operations: over the TLS stream directly each
// of those is a deep template of its own, and together they would be most of
// this file's compile time. A read fills the first non-empty buffer of its
// sequence; a write hands the whole sequence on, and the TLS stream gathers
// it into one record.
class ConnectionStream {
 public:
  using executor_type = TlsStream::executor_type;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  explicit ConnectionStream(TlsStream& tls) : tls_(tls) {}

  executor_type get_executor() { return tls_.get_executor(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, asio::mutable_buffer buffer) { read(buffer, std::move(handler)); },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, std::vector<asio::const_buffer> sequence) {
          write(std::move(sequence), std::move(handler));
        },
        token,
        std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                        asio::buffer_sequence_end(buffers)));
  }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // The handler in the form the TLS stream's operations take. Asio 1.26
  // cannot post to the executor an any_completion_handler carries, so the
  // completion runs on the stream's executor, which is the connection's.
  struct Completion {
    Handler handler;
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return handler.get_cancellation_slot();
    }
    void operator()(error_code ec, std::size_t n) { std::move(handler)(ec, n); }
  };

  void read(asio::mutable_buffer buffer, Handler handler) {
    tls_.async_read_some(buffer, Completion{std::move(handler)});
  }
  void write(std::vector<asio::const_buffer> buffers, Handler handler) {
    tls_.async_write_some(buffers, Completion{std::move(handler)});
  }

  TlsStream& tls_;
};

// Owned jointly by HttpsServer and the running coroutines, so a connection may outlast the server
// object. The counters are atomic so that they can be read from another thread.
struct HttpsServer::Impl {
  Impl(asio::io_context& io, Handler h, HttpsServerLimits l)
      : acceptor(io), handler(std::move(h)), limits(l) {}

  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  Handler handler;
  HttpsServerLimits limits;
  uint16_t port = 0;
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> requests{0};
};

namespace {

// Header names and tokens compare without regard to ASCII case.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// ALPN: the testbed speaks HTTP/1.1 only. A client that offers it gets it; a
// client that does not gets no ALPN answer and may go on without one.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  // ALPN wire form: one length byte (8), then the 8 characters of the name; sizeof minus 1 leaves
  // out the terminating zero. Static because the selected pointer may lead into this array after
  // the callback returns.
  static const unsigned char ours[] = "\x08http/1.1";
  // OpenSSL sets this pointer even when nothing matches, so it goes to the caller only after a
  // real match.
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, ours, sizeof ours - 1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<void> configureTls(ssl::context& tls, const Certificate& identity) {
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* ctx = tls.native_handle();
  // The key check comes last because it compares the certificate and key loaded before it. The
  // context holds its own references, so `identity` need not outlive this call.
  if (SSL_CTX_use_certificate(ctx, identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error(openSslError("loading the server certificate failed"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  return {};
}

// Copies everything, so the Request does not depend on the parser. Repeated header fields stay
// separate entries, in the order received.
Request toRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// The handler runs inline and holds up the thread until it returns. A std::exception becomes a 500
// reply, so the connection can go on.
Reply callHandler(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Reply{500, "text/plain; charset=utf-8", fmt::format("handler fault: {}", e.what()), {}};
  }
}

// 1xx, 204 and 304 responses end after their header; body bytes would be taken for the start of
// the next response.
bool statusForbidsBody(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

template <typename Body>
void setCommonHeaders(http::response<Body>& head, const Reply& reply, bool keepAlive) {
  // The version is set before keep_alive(), which depends on it: on HTTP/1.1 closing has to be
  // announced with "Connection: close". The length is left to the callers, as the two ways of
  // writing set it differently.
  head.version(11);
  head.result(reply.status);
  head.set(http::field::server, "vexa-testbed");
  if (!reply.location.empty()) head.set(http::field::location, reply.location);
  if (!statusForbidsBody(reply.status)) head.set(http::field::content_type, reply.contentType);
  head.keep_alive(keepAlive);
}

awaitable<error_code> writeReply(ConnectionStream& stream, beast::tcp_stream& tcpLayer, Reply reply,
                                 bool keepAlive, const HttpsServerLimits& limits) {
  if (statusForbidsBody(reply.status)) reply.body.clear();
  if (reply.dripDelay.count() <= 0 || reply.body.empty()) {
    http::response<http::string_body> res;
    setCommonHeaders(res, reply, keepAlive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    tcpLayer.expires_after(limits.idle);
    auto [ec, n] = co_await http::async_write(stream, res, useTuple);
    co_return ec;
  }

  // Slow answer: the header at once, then the body byte by byte.
  http::response<http::empty_body> head;
  setCommonHeaders(head, reply, keepAlive);
  head.set(http::field::content_length, std::to_string(reply.body.size()));
  http::response_serializer<http::empty_body> serializer(head);
  tcpLayer.expires_after(limits.idle);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, useTuple); ec) {
    co_return ec;
  }
  asio::steady_timer pause(stream.get_executor());
  for (const char& byte : reply.body) {
    pause.expires_after(reply.dripDelay);
    co_await pause.async_wait(useTuple);
    tcpLayer.expires_after(limits.idle);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), useTuple);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

awaitable<void> serveConnection(std::shared_ptr<HttpsServer::Impl> self, tcp::socket socket) {
  TlsStream tls(std::move(socket), self->tls);
  auto& tcpLayer = beast::get_lowest_layer(tls);
  tcpLayer.expires_after(self->limits.handshake);
  if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, useTuple); ec) {
    co_return;
  }
  ++self->handshakes;

  ConnectionStream stream(tls);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(self->limits.headerBytes));
    parser.body_limit(self->limits.bodyBytes);
    tcpLayer.expires_after(self->limits.idle);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple); ec) {
      break;  // end of the connection, idle time-out or a malformed request
    }
    if (equalIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      if (auto [ec, n] = co_await http::async_write(stream, proceed, useTuple); ec) break;
    }
    tcpLayer.expires_after(self->limits.idle);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple); ec) break;
    ++self->requests;

    const auto& message = parser.get();
    const bool keepAlive = message.keep_alive();
    Reply reply = callHandler(self->handler, toRequest(message));
    if (co_await writeReply(stream, tcpLayer, std::move(reply), keepAlive, self->limits)) co_return;
    if (!keepAlive) break;
  }
  tcpLayer.expires_after(std::chrono::seconds(5));
  co_await tls.async_shutdown(useTuple);
}

awaitable<void> acceptLoop(std::shared_ptr<HttpsServer::Impl> self) {
  asio::steady_timer backoff(self->acceptor.get_executor());
  while (self->acceptor.is_open()) {
    auto [ec, socket] = co_await self->acceptor.async_accept(useTuple);
    // The acceptor may have been closed after an accept succeeded but before this coroutine
    // resumed; that socket is then dropped.
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(useTuple);
      continue;
    }
    ++self->connections;
    // The completion handler logs an escaped std::exception, so it ends that connection and not
    // the accept loop.
    asio::co_spawn(self->acceptor.get_executor(), serveConnection(self, std::move(socket)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& fault) {
                       std::cerr << "vexa-testbed: connection fault: " << fault.what() << '\n';
                     }
                   });
  }
}

}  // namespace

// "/a?x=1" gives "/a"; without '?' the whole target is the path. The view points into `target` and
// lasts no longer than it.
std::string_view Request::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  // Only the first '?' splits: "/a?x=1?y" gives "x=1?y". "/a" and "/a?" both give an empty query.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The first of several fields with the same name wins.
    if (equalIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::listen(asio::io_context& io,
                                                         const Certificate& identity,
                                                         const tcp::endpoint& endpoint,
                                                         Handler handler,
                                                         HttpsServerLimits limits) {
  auto impl = std::make_shared<Impl>(io, std::move(handler), limits);
  if (auto r = configureTls(impl->tls, identity); !r) return r.error();
  if (auto listening = bindAndListen(impl->acceptor, endpoint); !listening) {
    return listening.error();
  }
  // Stored now because the endpoint can no longer be asked for once stop() has closed the
  // acceptor.
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

// Gives up only this object's share of Impl. A running accept loop holds its own, so stop() is
// what ends accepting.
HttpsServer::~HttpsServer() = default;

void HttpsServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), acceptLoop(impl_), asio::detached);
}

void HttpsServer::stop() {
  // Posted so that the acceptor is closed on its own executor; stop() may return before that
  // happens. Connections already accepted run on to their own end or time-out.
  asio::post(impl_->acceptor.get_executor(), [self = impl_] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
}

uint16_t HttpsServer::port() const { return impl_->port; }

ServerCounters HttpsServer::counters() const {
  // Three separate loads, not one snapshot: a connection that progresses between them may show in
  // a later counter and not in an earlier one.
  return {impl_->connections.load(), impl_->handshakes.load(), impl_->requests.load()};
}

}  // namespace vexa::testbed
