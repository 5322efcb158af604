// A TLS client connection as an Asio stream: a TCP socket and the TlsClient
// engine (tls_client.hpp) that speaks TLS over it.
//
//   TlsStream stream(std::move(socket), options);
//   if (auto r = co_await stream.handshake(); !r) ...   // r.error(): the handshake's error
//   co_await asio::async_write(stream, asio::buffer(request), useTuple);
//   auto [ec, n] = co_await stream.async_read_some(asio::buffer(reply), useTuple);
//
// TlsStream models AsyncReadStream and AsyncWriteStream, so asio's composed
// operations, Beast's websocket::stream and DeadlineStream<TlsStream> run
// over it. next_layer() is the TCP socket beneath (for socket options).
//
// Concurrency model. All operations of one stream, their completion
// handlers and the stream's own internal writes run on one strand: the
// socket's executor must run one handler at a time (a strand, or an io
// context run by one thread), and callers start operations from there. At
// most one read and one write may be pending at a time, as for any stream;
// shutdownSend() counts as a write. A read may have something to write: the
// answer to a KeyUpdate that asks for one, or the alert of a failure. Such
// output leaves through the stream's one writer: every socket write, whether
// a caller's or the stream's own, goes out whole before the next one starts,
// so records never interleave on the wire. A caller's write that arrives
// while the stream's own write is under way waits for it, and takes the
// stream's later output along with its own.
//
// Reads. async_read_some first serves plaintext the engine already holds
// (decrypted, or still in received records); only when there is none does it
// read from the socket, up to kReceiveChunk bytes at a time. The server's
// close_notify ends the reads with asio::error::eof, and so does an end of
// the TCP stream between two records without close_notify: the server ended
// its side, as a TCP peer does with its FIN (a protocol carried inside that
// must tell a cut from an end has framing of its own for it). An end of the
// TCP stream inside a record, or inside a handshake message, ends them with
// TlsErrc::UnexpectedEof: the data was cut. A failure of the engine (a bad
// record, an alert from the server) ends them with the engine's error code
// (tls_error.hpp), after the alert the engine queued goes out. A cancelled read (per-operation
// cancellation, as DeadlineStream uses) ends with operation_aborted and loses
// nothing: bytes not yet received stay in the socket, bytes received stay in
// the engine, and the next read goes on from there.
//
// Writes. async_write_some protects up to kMaxWritePlaintext bytes of the
// caller's buffers into records and writes all of them to the socket before
// it completes with the number of plaintext bytes taken. Once a socket write
// failed, or was cancelled part way, the records that should have followed
// are lost, so every later write fails with that first error. A write
// cancelled while it waited for the stream's own output took nothing and
// leaves the stream usable.
//
// Errors are boost::system::error_code values; those of the engine carry
// the tls category (std::error_code wrapped), so `ec == TlsErrc::...` after a
// conversion to std::error_code tells them apart.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "tls/crypto/random_source.hpp"
#include "tls/handshake/tls_client.hpp"
#include "tls/protocol/tls_error.hpp"

#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::tls {

namespace detail {

// The state of one stream, shared with its pending operations so that a
// handler that runs after the stream was destroyed (with the operation
// aborted) finds it alive.
struct TlsStreamState : std::enable_shared_from_this<TlsStreamState> {
  TlsStreamState(asio::ip::tcp::socket s, TlsClientOptions options,
                 std::shared_ptr<void> optionTargets = nullptr);

  asio::ip::tcp::socket socket;
  SystemRandom ownRandom;  // the engine's random source when the options name none
  // What the options point to, when the stream owns it (a connection's
  // drawn profile and its generator); released once the handshake is over,
  // when the engine no longer points to it, else after the engine.
  std::shared_ptr<void> ownedTargets;
  TlsClient tls;

  // --- Read side.
  // Set once reads are over: eof, UnexpectedEof, an engine failure, a socket
  // error. Every later read completes with it.
  error_code readEnd;
  // A socket read into the engine's receive buffer is under way.
  bool socketReading = false;

  // --- Write side.
  bool handshakeDone = false;
  // A socket write is under way (a caller's or the stream's own).
  bool socketWriting = false;
  // A caller's write (or shutdownSend) owns the writer; the stream's own
  // flushes leave the output to it.
  bool callerWriting = false;
  // close_notify is queued: callers may write no more.
  bool sendClosed = false;
  // Shut the socket's sending side once the queued output went out.
  bool shutdownAfterFlush = false;
  bool sendShutDown = false;
  // The first socket write that failed or was cancelled part way: no more
  // bytes go to the socket.
  error_code writeFailure;
  RecordBuffer wire;  // the bytes of the socket write under way
  // The caller's buffers of a write of several, as views.
  std::vector<std::span<const uint8_t>> pieces;
  // Never expires; cancelled whenever the stream's own write ends, to wake a
  // caller's write waiting for the writer.
  asio::steady_timer writerIdle;

  // Drops ownedTargets once the engine's handshake is over: the randomized
  // profile's generator (keyed by the seed of the key pairs) does not live
  // on with the connection.
  void releaseHandshakeTargets();
  // Moves the engine's pending output into `wire`; false when there is none.
  bool takeOutput();
  // Writes the engine's pending output, unless a write is under way or a
  // caller's write owns the writer (it takes the output along); shuts the
  // sending side down when that was asked for and nothing is left to send.
  void flushOwnOutput();
  // Why a caller's write cannot start, or nothing.
  error_code writeRefusal() const;
  // Copies plaintext into `out`, reading the engine's received records.
  // Returns the bytes copied; a failure of the engine ends the reads (kept in
  // readEnd) and is returned when nothing was copied.
  std::pair<error_code, std::size_t> readPlaintext(std::span<uint8_t> out);
  // Protects `data`, or the concatenation of `pieces`, into the engine's
  // pending output.
  error_code protect(std::span<const uint8_t> data);
  error_code protect(std::span<const std::span<const uint8_t>> pieces);
  // Whether a read would complete without a socket read first.
  bool readWouldNotWait() const;
  // The read side's answer to a socket read that failed.
  error_code socketReadFailed(error_code ec);
  // Gives back the memory of the buffers that hold nothing: the engine's
  // receive buffer and output, and `wire` when no socket write is under way.
  // Not during the handshake, nor while a socket read fills the receive
  // buffer.
  void releaseIdleBuffers();
};

// async_read_some.
template <typename MutableBuffers>
struct ReadOperation {
  ReadOperation(std::shared_ptr<TlsStreamState> state, const MutableBuffers& b)
      : s(std::move(state)), buffers(b) {}

  std::shared_ptr<TlsStreamState> s;
  MutableBuffers buffers;
  bool startedIo = false;    // a socket read ran: completing inline is allowed
  bool completing = false;   // a posted completion with `result`
  error_code result;
  std::size_t resultBytes = 0;

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (completing) {
      self.complete(result, resultBytes);
      return;
    }
    if (startedIo) {
      s->socketReading = false;
      if (n > 0) s->tls.commitReceived(n);
      if (ec) {
        finish(self, s->socketReadFailed(ec), 0);
        return;
      }
    } else {
      if (s->readEnd) {
        finish(self, s->readEnd, 0);
        return;
      }
      if (asio::buffer_size(buffers) == 0) {
        finish(self, {}, 0);
        return;
      }
    }
    std::size_t total = 0;
    error_code failure;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto [e, got] = s->readPlaintext(std::span(static_cast<uint8_t*>(b.data()), b.size()));
      total += got;
      if (e) failure = e;
      if (e || got < b.size()) break;
    }
    // A KeyUpdate answer or an alert may wait now.
    s->flushOwnOutput();
    if (total > 0 || failure) {
      finish(self, total > 0 ? error_code{} : failure, total);
      return;
    }
    startedIo = true;
    s->socketReading = true;
    s->socket.async_read_some(asio::buffer(s->tls.receiveBuffer(kReceiveChunkSize).data(), kReceiveChunkSize),
                              std::move(self));
  }

  // Four records of the largest TLS 1.3 size with their headers: a socket
  // read takes what a server's large write sent, in one system call.
  static constexpr std::size_t kReceiveChunkSize = 4 * (5 + 16384 + 256);

  template <typename Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    if (startedIo) {
      self.complete(ec, n);
      return;
    }
    // Completions never run inside the initiating call.
    completing = true;
    result = ec;
    resultBytes = n;
    asio::post(std::move(self));
  }
};

// async_write_some.
template <typename ConstBuffers>
struct WriteOperation {
  WriteOperation(std::shared_ptr<TlsStreamState> state, const ConstBuffers& b)
      : s(std::move(state)), buffers(b) {}

  std::shared_ptr<TlsStreamState> s;
  ConstBuffers buffers;
  enum class Stage { start, waitingForWriter, writing, completing } stage = Stage::start;
  bool startedIo = false;   // an operation ran: completing inline is allowed
  bool ownsWriter = false;  // callerWriting was set by this write
  std::size_t taken = 0;
  error_code result;

  // The most plaintext one write takes: four full records.
  static constexpr std::size_t kMaxPlaintext = 4 * 16384;

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t /*n*/ = 0) {
    switch (stage) {
      case Stage::completing:
        self.complete(result, taken);
        return;
      case Stage::start:
        if (auto refusal = s->writeRefusal()) return finish(self, refusal, 0);
        if (asio::buffer_size(buffers) == 0) return finish(self, {}, 0);
        s->callerWriting = true;
        ownsWriter = true;
        if (s->socketWriting) return waitForWriter(self);
        return protectAndSend(self);
      case Stage::waitingForWriter:
        if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
          return finish(self, asio::error::operation_aborted, 0);
        }
        if (s->socketWriting) return waitForWriter(self);
        if (auto refusal = s->writeRefusal()) return finish(self, refusal, 0);
        return protectAndSend(self);
      case Stage::writing:
        s->socketWriting = false;
        if (ec) {
          s->writeFailure = ec;
          return finish(self, ec, 0);
        }
        return finish(self, {}, taken);
    }
  }

  template <typename Self>
  void waitForWriter(Self& self) {
    stage = Stage::waitingForWriter;
    startedIo = true;
    s->writerIdle.async_wait(std::move(self));
  }

  template <typename Self>
  void protectAndSend(Self& self) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    const asio::const_buffer first(*it);
    auto next = it;
    ++next;
    while (next != end && asio::const_buffer(*next).size() == 0) ++next;
    error_code failure;
    if (next == end || first.size() >= kMaxPlaintext) {
      // One buffer: sealed from where it is.
      const std::span plaintext(static_cast<const uint8_t*>(first.data()),
                                std::min(first.size(), kMaxPlaintext));
      failure = s->protect(plaintext);
      taken = plaintext.size();
    } else {
      // Several (a frame header and its payload): they share records
      // instead of each making a short one, each record's share copied
      // once, into its place in the output.
      s->pieces.clear();
      taken = 0;
      for (; it != end && taken < kMaxPlaintext; ++it) {
        const asio::const_buffer b(*it);
        const std::size_t n = std::min(b.size(), kMaxPlaintext - taken);
        if (n == 0) continue;
        s->pieces.emplace_back(static_cast<const uint8_t*>(b.data()), n);
        taken += n;
      }
      failure = s->protect(s->pieces);
      s->pieces.clear();  // no views of the caller's buffers stay behind
    }
    if (failure) {
      taken = 0;
      return finish(self, failure, 0);
    }
    if (!s->takeOutput()) return finish(self, {}, taken);
    stage = Stage::writing;
    startedIo = true;
    s->socketWriting = true;
    asio::async_write(s->socket, asio::buffer(s->wire), std::move(self));
  }

  template <typename Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    if (ownsWriter) {
      // Hand the writer back, and send what the read side queued meanwhile.
      ownsWriter = false;
      s->callerWriting = false;
      s->flushOwnOutput();
    }
    if (startedIo) {
      self.complete(ec, n);
      return;
    }
    stage = Stage::completing;
    result = ec;
    taken = n;
    asio::post(std::move(self));
  }
};

}  // namespace detail

class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  // The engine reads up to this many bytes from the socket at a time: four
  // records of the largest size with their headers and expansion.
  static constexpr std::size_t kReceiveChunk =
      detail::ReadOperation<asio::mutable_buffer>::kReceiveChunkSize;
  // The most plaintext one async_write_some takes.
  static constexpr std::size_t kMaxWritePlaintext =
      detail::WriteOperation<asio::const_buffer>::kMaxPlaintext;

  // A stream over the connected `socket`. `options` are the engine's
  // (tls_client.hpp); a null `options.random` means a SystemRandom of the
  // stream's own. Nothing is sent before handshake().
  TlsStream(asio::ip::tcp::socket socket, TlsClientOptions options);
  // The same, the stream keeping `optionTargets` alive as long as its engine
  // needs them: for options whose profile or random source exist for this
  // one connection (a randomized ClientHello), so that they outlive every
  // operation of the handshake, those that complete after the stream was
  // destroyed included. They are released when the handshake completes or
  // the engine fails it; after a socket failure, with the stream.
  TlsStream(asio::ip::tcp::socket socket, TlsClientOptions options,
            std::shared_ptr<void> optionTargets);
  // Closes the socket: pending operations end with operation_aborted.
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept = default;
  // Closes this stream's socket first, as a socket's move assignment does.
  TlsStream& operator=(TlsStream&& other) noexcept;

  executor_type get_executor() { return state_->socket.get_executor(); }
  next_layer_type& next_layer() { return state_->socket; }
  const next_layer_type& next_layer() const { return state_->socket; }
  lowest_layer_type& lowest_layer() { return state_->socket.lowest_layer(); }

  // Sends the ClientHello and runs the handshake to its end: the pending
  // output goes out whole before every read, the client's Finished included.
  // On failure the alert the engine queued is sent if the socket takes it at
  // once (one non-blocking send: the failure is not held up by a peer that
  // does not read), and the handshake's error is returned: the engine's
  // (certificate, pin, alert, protocol errors), "tls: handshake: connection
  // closed by the server" with asio::error::eof when the server closed it, or
  // "tls: handshake: <reason>" with the socket's code for any other socket
  // failure. The socket stays open; the caller closes it. Cancelling the
  // awaiting coroutine cancels the socket operation under way. Once.
  awaitable<Result<void>> handshake();
  bool handshakeComplete() const { return state_->handshakeDone; }
  // The memory the stream's record buffers hold (receive, output, the socket
  // write), whether or not bytes are in them; for tests.
  std::size_t bufferCapacity() const {
    return state_->tls.bufferCapacity() + state_->wire.capacity();
  }
  const NegotiatedParameters& negotiated() const { return state_->tls.negotiated(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        detail::ReadOperation<MutableBuffers>(state_, buffers), token, state_->socket);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        detail::WriteOperation<ConstBuffers>(state_, buffers), token, state_->socket);
  }

  // Waits until a read would find something without waiting for the socket
  // (application data the engine holds, received bytes of a record, the end
  // of the reads, bytes in the socket), else until the socket is readable;
  // wait_write and wait_error wait for the socket. A relay waits so while its
  // source is idle, without holding a buffer for the read; a read wait that
  // has to wait also gives back the stream's empty buffers, so an idle
  // tunnel holds none.
  template <typename Token>
  auto async_wait(asio::socket_base::wait_type type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler, asio::socket_base::wait_type t) {
          if (t == asio::socket_base::wait_read && state->readWouldNotWait()) {
            auto executor = asio::get_associated_executor(handler, state->socket.get_executor());
            asio::post(executor, asio::append(std::move(handler), error_code{}));
            return;
          }
          if (t == asio::socket_base::wait_read) state->releaseIdleBuffers();
          state->socket.async_wait(t, std::move(handler));
        },
        token, type);
  }

  // Ends this side's data: queues close_notify, sends it, then shuts down the
  // socket's sending side; reads go on until the server ends its own. Waits
  // for a write of the stream's own under way. Fails with the first socket
  // write failure. Before the handshake completed there is no close_notify
  // to send: only the socket is shut. A write-side operation: not while a
  // write is pending.
  awaitable<Result<void>> shutdownSend();

  // The socket's calls, for code written for sockets. shutdown(shutdown_send)
  // queues close_notify and shuts the sending side once it went out (without
  // waiting for that); shutdown_receive shuts the socket's receiving side;
  // shutdown_both does both. cancel() cancels every pending operation, the
  // stream's own write included (a write cut off that way ends the writes).
  void shutdown(asio::socket_base::shutdown_type what, error_code& ec);
  void cancel(error_code& ec) { state_->socket.cancel(ec); }

  // Closes the socket; pending operations end with operation_aborted.
  void close();
  void close(error_code& ec);
  bool is_open() const { return state_ && state_->socket.is_open(); }

 private:
  std::shared_ptr<detail::TlsStreamState> state_;
};

// The websocket teardown of Beast for a TlsStream: close_notify, then the
// socket's sending side shut down (websocket::stream calls these when a
// closing handshake ends).
void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(),
             asio::append(std::forward<TeardownHandler>(handler), ec));
}

}  // namespace vexa::tls
