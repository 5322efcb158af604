// The TCP relay that both kinds of CONNECT use: two copy tasks, one per
// direction, each with an idle deadline renewed before every wait for the
// source and every wait for the destination. A direction that fails, or
// stays idle for the limit, sets the relay's stop signal; the other direction
// looks at it between chunks, so the relay ends at most one idle limit
// later. A direction whose source ends cleanly passes the end on (it shuts
// down the sending side of its destination) and leaves the other direction
// running, so that a half-closed connection still delivers every byte of the
// answer. The relay closes neither connection; its callers do, after it
// returned.
//
// A direction holds memory only while bytes move. It takes what its source
// has without waiting, and waits for the source only with nothing in hand:
// - between two plain sockets on a system with splice, the bytes go from
//   socket to socket through a pipe, inside the kernel;
// - otherwise (the TLS stream, Windows, no descriptor left for a pipe) they
//   go through a buffer borrowed for the chunk, 32 KiB at first and up to
//   256 KiB while reads fill it. A TLS source is read once it has something
//   (its stream's async_wait); a read may then still wait for the rest of a
//   record, holding its buffer while that record arrives.
// Pipes and buffers come from shared pools (relay_pools.hpp) and go back
// whenever the direction waits for its source. A direction that never has to
// wait gives the strand's other work a turn after each megabyte.
#pragma once

#include "common/asio.hpp"
#include "common/deadline_stream.hpp"
#include "common/error.hpp"
#include "common/traffic_counters.hpp"
#include "core/logger.hpp"
#include "netutil/network_errors.hpp"
#include "platform/splice_pipe.hpp"
#include "socks5/relay_pools.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace vexa::socks5 {

// Log texts of one relay, each with one "{}" for the error (or fault).
struct RelayTexts {
  std::string_view clientReadError;
  std::string_view remoteWriteError;
  std::string_view remoteReadError;
  std::string_view clientWriteError;
  // When set, each copy task catches a fault, logs it with its direction's
  // text and ends the relay in order.
  bool catchFaults = false;
  std::string_view faultToRemote;
  std::string_view faultFromRemote;
};

inline constexpr RelayTexts kDirectRelayTexts{
    "Read from client error: {}", "Write to remote error: {}",
    "Read from remote error: {}", "Write to client error: {}",
    false, "", ""};

inline constexpr RelayTexts kProxiedRelayTexts{
    "Read from client error: {}",   "Write to proxy error: {}",
    "Read from proxy error: {}",    "Write to client error: {}",
    true,
    "Panic in copy to proxy: {}",   "Panic in copy from proxy: {}"};

namespace detail {

struct RelayState {
  bool stopped = false;  // the stop signal; both tasks run on one strand
};

inline bool isTimeout(error_code ec) {
  return ec == asio::error::timed_out || ec == std::errc::timed_out;
}

// Ends the pending operations of a connection that a failure has made
// useless: the other direction stops at once instead of waiting out its
// read while holding the connection slot and both sockets.
template <typename Stream>
void cancelPending(DeadlineStream<Stream>& stream) {
  error_code ignored;
  stream.next_layer().cancel(ignored);
}

// Passes a clean end of stream on: no more bytes will be written.
template <typename Stream>
void shutdownSend(DeadlineStream<Stream>& stream) {
  error_code ignored;
  stream.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
}

// What a direction needs besides its streams.
struct Direction {
  std::chrono::steady_clock::duration idle;
  RelayState& state;
  std::string_view readErrorText;
  std::string_view writeErrorText;
  const Logger& logger;

  std::chrono::steady_clock::time_point idleDeadline() const {
    return std::chrono::steady_clock::now() + idle;
  }
};

template <typename Stream>
inline constexpr bool kIsPlainSocket = std::is_same_v<Stream, DeadlineStream<asio::ip::tcp::socket>>;

// A plain destination is written without waiting and waited for when full.
// Under IOCP a wait for writability runs on a select() thread, so there the
// write itself waits.
#ifdef BOOST_ASIO_HAS_IOCP
inline constexpr bool kWritesWithoutWaiting = false;
#else
inline constexpr bool kWritesWithoutWaiting = true;
#endif

// The source failed, ended or stayed idle: the direction is over.
template <typename Destination>
void endOnReadError(error_code readError, Destination& destination, const Direction& d) {
  if (readError == asio::error::eof) {
    shutdownSend(destination);
    return;
  }
  const bool timedOut = isTimeout(readError);
  if (!timedOut && !netutil::isExpectedNetworkError(readError)) {
    d.logger.Error(fmt::runtime(d.readErrorText), Error::fromCode(readError));
  }
  d.state.stopped = true;
  if (!timedOut && readError != asio::error::operation_aborted) cancelPending(destination);
}

// The destination failed or took nothing for the idle limit.
template <typename Destination>
void endOnWriteError(error_code writeError, Destination& destination, const Direction& d) {
  const bool timedOut = isTimeout(writeError);
  if (!timedOut && !netutil::isExpectedNetworkError(writeError)) {
    d.logger.Error(fmt::runtime(d.writeErrorText), Error::fromCode(writeError));
  }
  d.state.stopped = true;
  if (!timedOut) cancelPending(destination);
}

// Counts the bytes a direction moved since it last waited.
class TurnShare {
 public:
  static constexpr std::size_t kBytesPerTurn = 1024 * 1024;
  // True when the direction should let the strand's other work run.
  bool due(std::size_t moved) {
    since_ += moved;
    if (since_ < kBytesPerTurn) return false;
    since_ = 0;
    return true;
  }
  void waited() { since_ = 0; }

 private:
  std::size_t since_ = 0;
};

inline awaitable<void> yieldTurn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits, with nothing in hand, until the source has bytes (or its end);
// false when the direction ended meanwhile.
template <typename Source, typename Destination>
awaitable<bool> waitForSource(Source& source, Destination& destination, const Direction& d) {
  source.setReadDeadline(d.idleDeadline());
  auto [waitError] = co_await source.async_wait(asio::socket_base::wait_read, useTuple);
  if (waitError) endOnReadError(waitError, destination, d);
  co_return !waitError;
}

// Waits until the destination takes bytes again; false when the direction
// ended meanwhile.
template <typename Destination>
awaitable<bool> waitForDestination(Destination& destination, const Direction& d) {
  destination.setWriteDeadline(d.idleDeadline());
  auto [waitError] = co_await destination.async_wait(asio::socket_base::wait_write, useTuple);
  if (waitError) endOnWriteError(waitError, destination, d);
  co_return !waitError;
}

// Writes all `size` bytes at `data`; false when the direction ended.
template <typename Destination>
awaitable<bool> writeChunk(Destination& destination, const char* data, std::size_t size,
                           const Direction& d) {
  destination.setWriteDeadline(d.idleDeadline());
  if constexpr (kIsPlainSocket<Destination> && kWritesWithoutWaiting) {
    while (size > 0) {
      error_code writeError;
      const std::size_t n = destination.next_layer().write_some(asio::buffer(data, size), writeError);
      if (writeError == asio::error::would_block) {
        if (!co_await waitForDestination(destination, d)) co_return false;
        continue;
      }
      if (writeError) {
        endOnWriteError(writeError, destination, d);
        co_return false;
      }
      data += n;
      size -= n;
    }
  } else {
    auto [writeError, written] =
        co_await asio::async_write(destination, asio::buffer(data, size), useTuple);
    (void)written;
    if (writeError) {
      endOnWriteError(writeError, destination, d);
      co_return false;
    }
  }
  co_return true;
}

// One direction through borrowed buffers.
template <typename Source, typename Destination>
awaitable<void> copyOneWay(Source& source, Destination& destination, const Direction& d) {
  std::size_t chunk = kRelayChunkMin;
  TurnShare turns;
  while (!d.state.stopped) {
    if constexpr (!kIsPlainSocket<Source>) {
      // A stream that cannot be read without waiting (TLS) is waited for
      // first, so that an idle one holds no buffer.
      if (!co_await waitForSource(source, destination, d)) co_return;
    }
    RelayBuffer buffer = RelayBuffer::borrow(chunk);
    error_code readError;
    std::size_t n = 0;
    if constexpr (kIsPlainSocket<Source>) {
      n = source.next_layer().read_some(asio::buffer(buffer.data(), buffer.size()), readError);
      if (readError == asio::error::would_block) {
        buffer.giveBack();
        if (!co_await waitForSource(source, destination, d)) co_return;
        turns.waited();
        continue;
      }
    } else {
      source.setReadDeadline(d.idleDeadline());
      std::tie(readError, n) =
          co_await source.async_read_some(asio::buffer(buffer.data(), buffer.size()), useTuple);
    }
    if (n > 0) {
      chunk = nextChunkSize(chunk, n);
      if (!co_await writeChunk(destination, buffer.data(), n, d)) co_return;
    }
    if (readError) {
      endOnReadError(readError, destination, d);
      co_return;
    }
    buffer.giveBack();
    if (turns.due(n)) co_await yieldTurn();
  }
}

// The pipe a spliced direction holds; it goes back to the pool when empty and
// is closed when it still holds bytes that will never be delivered.
struct PipeLease {
  std::optional<platform::SplicePipe> pipe;
  std::size_t held = 0;

  ~PipeLease() { giveBack(); }
  void giveBack() {
    if (pipe) returnPipe(std::move(*pipe), held == 0);
    pipe.reset();
    held = 0;
  }
};

// Delivers the bytes the pipe holds; false when the direction ended.
inline awaitable<bool> drainPipe(PipeLease& lease, DeadlineStream<asio::ip::tcp::socket>& destination,
                                 const Direction& d) {
  destination.setWriteDeadline(d.idleDeadline());
  while (lease.held > 0) {
    const auto moved = platform::spliceToSocket(*lease.pipe, destination.next_layer(), lease.held);
    if (moved.wouldBlock) {
      if (!co_await waitForDestination(destination, d)) co_return false;
      continue;
    }
    if (moved.error || moved.bytes == 0) {
      endOnWriteError(moved.error ? moved.error : error_code(asio::error::broken_pipe), destination,
                      d);
      co_return false;
    }
    lease.held -= moved.bytes;
  }
  co_return true;
}

// One direction between two plain sockets, through a pipe; through buffers
// when no pipe can be had.
inline awaitable<void> spliceOneWay(DeadlineStream<asio::ip::tcp::socket>& source,
                                    DeadlineStream<asio::ip::tcp::socket>& destination,
                                    const Direction& d) {
  PipeLease lease;
  TurnShare turns;
  bool moved = false;
  while (!d.state.stopped) {
    if (!lease.pipe) {
      lease.pipe = borrowPipe();
      if (!lease.pipe) {
        co_await copyOneWay(source, destination, d);
        co_return;
      }
    }
    const auto taken =
        platform::spliceFromSocket(source.next_layer(), *lease.pipe, lease.pipe->capacity());
    if (taken.wouldBlock) {
      lease.giveBack();
      if (!co_await waitForSource(source, destination, d)) co_return;
      turns.waited();
      continue;
    }
    if (taken.error == asio::error::invalid_argument && !moved) {
      // A socket the system cannot splice from: buffers it is, and the
      // pipe goes back for a direction that can use it.
      lease.giveBack();
      co_await copyOneWay(source, destination, d);
      co_return;
    }
    if (taken.error || taken.bytes == 0) {
      endOnReadError(taken.error ? taken.error : error_code(asio::error::eof), destination, d);
      co_return;
    }
    lease.held = taken.bytes;
    moved = true;
    if (!co_await drainPipe(lease, destination, d)) co_return;
    if (turns.due(taken.bytes)) co_await yieldTurn();
  }
}

// One direction: `first` (bytes of the source's stream read before the relay
// began) goes out ahead of everything the relay reads.
template <typename Source, typename Destination>
awaitable<void> moveOneWay(Source& source, Destination& destination, const Direction& d,
                           std::span<const uint8_t> first) {
  if (d.idle <= std::chrono::steady_clock::duration::zero()) {
    // Every read and write is due the moment it starts. The reads and
    // writes below that need not wait would still move what is at hand;
    // the direction ends as its first read would.
    endOnReadError(asio::error::timed_out, destination, d);
    co_return;
  }
  if (!first.empty()) {
    // (Not one condition with the test above: g++ 12 miscompiles a co_await
    // in the right operand of &&.)
    const bool written = co_await writeChunk(
        destination, reinterpret_cast<const char*>(first.data()), first.size(), d);
    if (!written) co_return;
  }
  if constexpr (kIsPlainSocket<Source> && kIsPlainSocket<Destination>) {
    co_await spliceOneWay(source, destination, d);
  } else {
    co_await copyOneWay(source, destination, d);
  }
}

// Plain sockets are read and written without waiting; a socket that cannot
// be switched to that is of no use to the relay.
template <typename Stream>
bool prepareForRelay(Stream& stream) {
  if constexpr (kIsPlainSocket<Stream>) {
    error_code ec;
    stream.next_layer().non_blocking(true, ec);
    return !ec;
  } else {
    (void)stream;
    return true;
  }
}

// One direction as a task; with `faultText`, a fault is caught, logged and
// turned into the end of the relay.
template <typename Source, typename Destination>
awaitable<void> copyWithIdleTimeout(Source& source, Destination& destination,
                                    std::chrono::steady_clock::duration idle, RelayState& state,
                                    std::string_view readErrorText, std::string_view writeErrorText,
                                    std::string_view faultText, const Logger& logger,
                                    std::span<const uint8_t> first) {
  const Direction direction{idle, state, readErrorText, writeErrorText, logger};
  if (faultText.empty()) {
    co_await moveOneWay(source, destination, direction, first);
    co_return;
  }
  std::string fault;
  try {
    co_await moveOneWay(source, destination, direction, first);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault.empty()) {
    logger.Error(fmt::runtime(faultText), fault);
    state.stopped = true;
  }
}

}  // namespace detail

// Relays between `client` and `remote` until both directions have ended;
// `clientEarly`, what the client sent behind its request and the negotiation
// read along, goes to `remote` first, as bytes the relay read would;
// `activeTCPTunnels` counts the relay while it runs. Both copy tasks run on
// the calling coroutine's executor (a strand), so they never run at once.
template <typename Client, typename Remote>
awaitable<void> relayBothWays(Client& client, Remote& remote,
                              std::chrono::steady_clock::duration idle, const RelayTexts& texts,
                              const Logger& logger, std::span<const uint8_t> clientEarly = {}) {
  using namespace asio::experimental::awaitable_operators;
  if (!detail::prepareForRelay(client) || !detail::prepareForRelay(remote)) co_return;
  detail::RelayState state;
  ++activeTCPTunnels;
  struct Lower {
    ~Lower() { --activeTCPTunnels; }
  } lower;
  const std::string_view toRemoteFault = texts.catchFaults ? texts.faultToRemote : "";
  const std::string_view fromRemoteFault = texts.catchFaults ? texts.faultFromRemote : "";
  co_await (detail::copyWithIdleTimeout(client, remote, idle, state, texts.clientReadError,
                                        texts.remoteWriteError, toRemoteFault, logger,
                                        clientEarly) &&
            detail::copyWithIdleTimeout(remote, client, idle, state, texts.remoteReadError,
                                        texts.clientWriteError, fromRemoteFault, logger,
                                        std::span<const uint8_t>()));
  state.stopped = true;
}

}  // namespace vexa::socks5
