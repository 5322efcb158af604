#include "tls/tls_stream.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace vexa::tls {
namespace detail {
namespace {

// The engine's code of a failure as an Asio error code; a failure without a
// code (none is expected) counts as a connection that cannot go on.
error_code codeOf(const Error& error) {
  const std::error_code code = error.code() ? error.code() : make_error_code(TlsErrc::ConnectionUnusable);
  return error_code(code);
}

TlsClientOptions withRandom(TlsClientOptions options, RandomSource& fallback) {
  if (options.random == nullptr) options.random = &fallback;
  return options;
}

}  // namespace

TlsStreamState::TlsStreamState(asio::ip::tcp::socket s, TlsClientOptions options,
                               std::shared_ptr<void> optionTargets)
    : socket(std::move(s)),
      ownedTargets(std::move(optionTargets)),
      tls(withRandom(std::move(options), ownRandom)),
      writerIdle(socket.get_executor(), asio::steady_timer::time_point::max()) {}

void TlsStreamState::releaseHandshakeTargets() {
  // The engine no longer points to them once its handshake is over (it
  // dropped its profile and random source then), so they can go now.
  if (!tls.holdsHandshakeState()) ownedTargets.reset();
}

bool TlsStreamState::takeOutput() {
  // The engine's buffer itself, traded for `wire`'s (sent by now): the
  // engine appends to its output (a KeyUpdate answer, an alert) while the
  // socket write of these bytes is under way.
  tls.takeOutput(wire);
  return !wire.empty();
}

void TlsStreamState::flushOwnOutput() {
  if (socketWriting || callerWriting || writeFailure) return;
  if (!takeOutput()) {
    if (shutdownAfterFlush && !sendShutDown) {
      error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      sendShutDown = true;
      writerIdle.cancel();
    }
    return;
  }
  socketWriting = true;
  asio::async_write(socket, asio::buffer(wire),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->socketWriting = false;
                      if (ec) self->writeFailure = ec;
                      self->writerIdle.cancel();
                      self->flushOwnOutput();
                    });
}

error_code TlsStreamState::writeRefusal() const {
  if (writeFailure) return writeFailure;
  if (sendClosed) return asio::error::shut_down;
  if (!handshakeDone) return error_code(make_error_code(TlsErrc::HandshakeNotComplete));
  return {};
}

std::pair<error_code, std::size_t> TlsStreamState::readPlaintext(std::span<uint8_t> out) {
  if (!handshakeDone) return {error_code(make_error_code(TlsErrc::HandshakeNotComplete)), 0};
  std::size_t total = 0;
  while (total < out.size()) {
    auto got = tls.readApplicationData(out.subspan(total));
    if (!got) {
      readEnd = got.error().code() == TlsErrc::PeerClosed ? error_code(asio::error::eof)
                                                          : codeOf(got.error());
      return {readEnd, total};
    }
    if (*got == 0) break;
    total += *got;
  }
  return {{}, total};
}

error_code TlsStreamState::protect(std::span<const uint8_t> data) {
  if (auto r = tls.writeApplicationData(data); !r) return codeOf(r.error());
  return {};
}

error_code TlsStreamState::protect(std::span<const std::span<const uint8_t>> pieces) {
  if (auto r = tls.writeApplicationDataGathered(pieces); !r) return codeOf(r.error());
  return {};
}

bool TlsStreamState::readWouldNotWait() const {
  if (readEnd || tls.bufferedApplicationData() > 0 || !tls.atRecordBoundary()) return true;
  error_code ec;
  return socket.available(ec) > 0 || ec;
}

void TlsStreamState::releaseIdleBuffers() {
  if (!handshakeDone || socketReading) return;
  tls.releaseIdleBuffers();
  if (!socketWriting) RecordBuffer().swap(wire);
}

error_code TlsStreamState::socketReadFailed(error_code ec) {
  // A cancelled read loses nothing: the stream reads on afterwards.
  if (ec == asio::error::operation_aborted) return ec;
  if (ec == asio::error::eof) {
    // Every whole record was read before this socket read began. The
    // server that stops between records, close_notify or not, has ended its
    // side; one that stops inside a record (or a handshake message) has cut
    // it short.
    ec = tls.atRecordBoundary() ? error_code(asio::error::eof)
                                : error_code(make_error_code(TlsErrc::UnexpectedEof));
  }
  readEnd = ec;
  return readEnd;
}

}  // namespace detail

namespace {

// Sends what the engine queued (the alert of a failed handshake) if the
// socket takes it now; never waits.
void sendAtOnce(detail::TlsStreamState& s) {
  const auto out = s.tls.pendingOutput();
  if (out.empty()) return;
  error_code ec;
  s.socket.non_blocking(true, ec);
  if (!ec) s.socket.send(asio::buffer(out.data(), out.size()), 0, ec);
  error_code ignored;
  s.socket.non_blocking(false, ignored);
  s.tls.consumeOutput(out.size());
}

Error handshakeIoError(error_code ec) {
  if (ec == asio::error::eof) {
    return Error("tls: handshake: connection closed by the server", ec);
  }
  return Error(fmt::format("tls: handshake: {}", ec.message()), ec);
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsClientOptions options)
    : state_(std::make_shared<detail::TlsStreamState>(std::move(socket), std::move(options))) {}

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsClientOptions options,
                     std::shared_ptr<void> optionTargets)
    : state_(std::make_shared<detail::TlsStreamState>(std::move(socket), std::move(options),
                                                      std::move(optionTargets))) {}

TlsStream::~TlsStream() {
  if (state_) close();
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    if (state_) close();
    state_ = std::move(other.state_);
  }
  return *this;
}

awaitable<Result<void>> TlsStream::handshake() {
  auto s = state_;
  // A failed handshake leaves nothing to read or write.
  auto failed = [&s](Error error) -> Result<void> {
    s->readEnd = s->writeFailure = error_code(error.code() ? error.code()
                                                           : make_error_code(TlsErrc::ConnectionUnusable));
    s->releaseHandshakeTargets();
    return error;
  };
  if (auto started = s->tls.start(); !started) co_return failed(started.error());
  for (;;) {
    auto step = s->tls.advanceHandshake();
    if (!step) {
      sendAtOnce(*s);
      co_return failed(step.error());
    }
    while (s->takeOutput()) {
      auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(s->wire), useTuple);
      if (ec) co_return failed(handshakeIoError(ec));
    }
    if (*step == TlsClient::Progress::Done) break;
    auto [ec, n] = co_await s->socket.async_read_some(
        asio::buffer(s->tls.receiveBuffer(kReceiveChunk).data(), kReceiveChunk), useTuple);
    if (n > 0) s->tls.commitReceived(n);
    if (ec) co_return failed(handshakeIoError(ec));
  }
  s->handshakeDone = true;
  s->releaseHandshakeTargets();
  co_return Result<void>{};
}

awaitable<Result<void>> TlsStream::shutdownSend() {
  auto s = state_;
  error_code ec;
  shutdown(asio::socket_base::shutdown_send, ec);
  for (;;) {
    if (s->writeFailure) co_return Error::fromCode(s->writeFailure);
    if (s->sendShutDown) co_return Result<void>{};
    if (!s->socketWriting && !s->callerWriting) {
      // Nothing under way that would finish the job: do it now.
      s->flushOwnOutput();
      if (!s->socketWriting) continue;
    }
    co_await s->writerIdle.async_wait(useTuple);
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      co_return Error::fromCode(error_code(asio::error::operation_aborted));
    }
  }
}

void TlsStream::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  auto& s = *state_;
  if (what == asio::socket_base::shutdown_receive || what == asio::socket_base::shutdown_both) {
    s.socket.shutdown(asio::socket_base::shutdown_receive, ec);
  }
  if (what == asio::socket_base::shutdown_send || what == asio::socket_base::shutdown_both) {
    if (!s.sendClosed && s.handshakeDone && !s.writeFailure) s.tls.writeCloseNotify();
    s.sendClosed = true;
    s.shutdownAfterFlush = true;
    if (s.writeFailure && !s.sendShutDown) {
      // No close_notify can follow a broken write; the socket is shut as is.
      error_code ignored;
      s.socket.shutdown(asio::socket_base::shutdown_send, ignored);
      s.sendShutDown = true;
    }
    s.flushOwnOutput();
  }
}

void TlsStream::close() {
  error_code ignored;
  close(ignored);
}

void TlsStream::close(error_code& ec) {
  state_->socket.close(ec);
  state_->writerIdle.cancel();
}

void teardown(boost::beast::role_type /*role*/, TlsStream& stream, error_code& ec) {
  stream.shutdown(asio::socket_base::shutdown_send, ec);
}

}  // namespace vexa::tls
