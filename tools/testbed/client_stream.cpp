#include "testbed/client_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vexa::testbed {
namespace {

// The code of a failed OpenSSL call: the first queued error (in the
// category Asio uses for OpenSSL), else the I/O error behind it.
error_code sslFailure(int sslError) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  if (sslError == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  return asio::error::fault;
}

}  // namespace

struct ClientStream::Tls {
  SslPtr ssl;
  BIO* in = nullptr;   // bytes from the network for OpenSSL; owned by `ssl`
  BIO* out = nullptr;  // bytes OpenSSL wrote for the network; owned by `ssl`
  bool tcpEnded = false;  // the peer's TCP stream ended
  bool broken = false;    // a fatal TLS error: no close_notify may follow
  bool flushing = false;  // a coroutine is sending the output BIO
  error_code writeError;  // the first failed socket write; later writes fail at once
  std::vector<asio::steady_timer*> waitingForFlush;
};

ClientStream::ClientStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

ClientStream::~ClientStream() = default;

awaitable<error_code> ClientStream::acceptTls(SSL_CTX* ctx) {
  auto tls = std::make_unique<Tls>();
  tls->ssl.reset(SSL_new(ctx));
  tls->in = BIO_new(BIO_s_mem());
  tls->out = BIO_new(BIO_s_mem());
  if (!tls->ssl || tls->in == nullptr || tls->out == nullptr) {
    BIO_free(tls->in);
    BIO_free(tls->out);
    co_return sslFailure(SSL_ERROR_SSL);
  }
  // An empty input BIO means "wait for more", not "end of stream".
  BIO_set_mem_eof_return(tls->in, -1);
  SSL_set_bio(tls->ssl.get(), tls->in, tls->out);
  SSL_set_accept_state(tls->ssl.get());
  tls_ = std::move(tls);

  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(tls_->ssl.get());
    const int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), r);
    // Flight or alert out first, whatever the outcome.
    if (auto ec = co_await flush(); ec) co_return ec;
    if (r == 1) co_return error_code{};
    if (sslError != SSL_ERROR_WANT_READ) {
      tls_->broken = true;
      co_return sslFailure(sslError);
    }
    if (auto ec = co_await fill(); ec) co_return ec;
  }
}

awaitable<std::pair<error_code, std::size_t>> ClientStream::readSome(asio::mutable_buffer buffer) {
  if (!tls_) {
    auto [ec, n] = co_await socket_.async_read_some(buffer, useTuple);
    co_return std::pair(ec, n);
  }
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(tls_->ssl.get(), buffer.data(), buffer.size(), &n);
    const int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), r);
    // Reading may make OpenSSL answer (a key update, for one). A failed
    // send shows on the next write, not here.
    if (BIO_ctrl_pending(tls_->out) > 0) co_await flush();
    if (r == 1) co_return std::pair(error_code{}, n);
    if (sslError == SSL_ERROR_ZERO_RETURN) co_return std::pair(asio::error::eof, std::size_t{0});
    if (sslError != SSL_ERROR_WANT_READ) {
      tls_->broken = true;
      co_return std::pair(sslFailure(sslError), std::size_t{0});
    }
    // The TCP stream ended without close_notify: an end all the same.
    if (tls_->tcpEnded) co_return std::pair(asio::error::eof, std::size_t{0});
    if (auto ec = co_await fill(); ec) co_return std::pair(ec, std::size_t{0});
  }
}

awaitable<error_code> ClientStream::writeAll(asio::const_buffer bytes) {
  if (!tls_) {
    auto [ec, n] = co_await asio::async_write(socket_, bytes, useTuple);
    co_return ec;
  }
  const auto* data = static_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    // A memory BIO takes everything: this never waits for the network.
    const int r = SSL_write_ex(tls_->ssl.get(), data, left, &written);
    if (r != 1) {
      tls_->broken = true;
      co_return sslFailure(SSL_get_error(tls_->ssl.get(), r));
    }
    data += written;
    left -= written;
  }
  co_return co_await flush();
}

awaitable<void> ClientStream::closeWrite() {
  if (tls_ && !tls_->broken && (SSL_get_shutdown(tls_->ssl.get()) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    SSL_shutdown(tls_->ssl.get());  // 0: close_notify queued, the peer's still to come
    ERR_clear_error();
    co_await flush();
  }
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

awaitable<void> ClientStream::closeWriteWithoutCloseNotify(bool tornRecord) {
  if (tls_ && !tls_->broken && co_await flush() == error_code{}) {
    // Whatever was queued has gone out in whole records; no close_notify
    // will follow.
    tls_->broken = true;
    if (tornRecord) {
      static constexpr std::string_view kCut = "a record the peer never sees whole";
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(tls_->ssl.get(), kCut.data(), kCut.size(), &written) == 1) {
        std::vector<char> record(BIO_ctrl_pending(tls_->out));
        const int n = BIO_read(tls_->out, record.data(), static_cast<int>(record.size()));
        if (n > 1) {
          // The writer is held, so that nothing else reaches the socket
          // between the two halves' worth of bytes and the end.
          tls_->flushing = true;
          co_await asio::async_write(socket_, asio::buffer(record.data(), static_cast<std::size_t>(n) / 2),
                                     useTuple);
          tls_->flushing = false;
          for (auto* waiter : tls_->waitingForFlush) waiter->cancel();
        }
      }
      ERR_clear_error();
    }
  }
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void ClientStream::reset() {
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

void ClientStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

awaitable<error_code> ClientStream::flush() {
  // One coroutine sends at a time; one that comes while another sends waits
  // for it, so that its bytes, already in the BIO behind the others, have
  // left when it resumes (or are sent by itself).
  while (tls_->flushing) {
    asio::steady_timer wake(socket_.get_executor(), asio::steady_timer::time_point::max());
    tls_->waitingForFlush.push_back(&wake);
    co_await wake.async_wait(useTuple);
    std::erase(tls_->waitingForFlush, &wake);
  }
  if (tls_->writeError) co_return tls_->writeError;
  tls_->flushing = true;
  std::array<char, 16 * 1024> chunk;
  while (BIO_ctrl_pending(tls_->out) > 0) {
    const int n = BIO_read(tls_->out, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    auto [ec, written] =
        co_await asio::async_write(socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                   useTuple);
    if (ec) {
      tls_->writeError = ec;
      break;
    }
  }
  tls_->flushing = false;
  for (auto* waiter : tls_->waitingForFlush) waiter->cancel();
  co_return tls_->writeError;
}

awaitable<error_code> ClientStream::fill() {
  std::array<char, 16 * 1024> chunk;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), useTuple);
  if (ec == asio::error::eof) tls_->tcpEnded = true;
  if (ec) co_return ec;
  if (BIO_write(tls_->in, chunk.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    co_return sslFailure(SSL_ERROR_SSL);
  }
  co_return error_code{};
}

}  // namespace vexa::testbed
