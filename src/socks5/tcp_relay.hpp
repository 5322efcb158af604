// The TCP relay that both kinds of CONNECT use: two copy tasks, one per
// direction, each with a 32 KiB buffer allocated once and an idle deadline
// renewed before every read and every write. A direction that fails, or stays
// idle for the limit, sets the relay's stop signal; the other direction looks
// at it between reads, so the relay ends at most one idle limit later. A
// direction whose source ends cleanly passes the end on (it shuts down the
// sending side of its destination) and leaves the other direction running,
// so that a half-closed connection still delivers every byte of the answer.
// The relay closes neither connection; its callers do, after it returned.
#pragma once

#include "common/asio.hpp"
#include "common/deadline_stream.hpp"
#include "common/error.hpp"
#include "common/traffic_counters.hpp"
#include "core/logger.hpp"
#include "netutil/network_errors.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

namespace vexa::socks5 {

inline constexpr std::size_t kRelayBufferSize = 32768;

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

template <typename Source, typename Destination>
awaitable<void> copyOneWay(Source& source, Destination& destination,
                           std::chrono::steady_clock::duration idle, RelayState& state,
                           std::string_view readErrorText, std::string_view writeErrorText,
                           const Logger& logger) {
  using Clock = std::chrono::steady_clock;
  auto buffer = std::make_unique<char[]>(kRelayBufferSize);
  while (!state.stopped) {
    source.setReadDeadline(Clock::now() + idle);
    auto [readError, n] =
        co_await source.async_read_some(asio::buffer(buffer.get(), kRelayBufferSize), useTuple);
    if (n > 0) {
      destination.setWriteDeadline(Clock::now() + idle);
      auto [writeError, written] =
          co_await asio::async_write(destination, asio::buffer(buffer.get(), n), useTuple);
      (void)written;
      if (writeError) {
        const bool timedOut = isTimeout(writeError);
        if (!timedOut && !netutil::isExpectedNetworkError(writeError)) {
          logger.Error(fmt::runtime(writeErrorText), Error::fromCode(writeError));
        }
        state.stopped = true;
        if (!timedOut) cancelPending(destination);
        co_return;
      }
    }
    if (readError) {
      if (readError == asio::error::eof) {
        shutdownSend(destination);
        co_return;
      }
      const bool timedOut = isTimeout(readError);
      if (!timedOut && !netutil::isExpectedNetworkError(readError)) {
        logger.Error(fmt::runtime(readErrorText), Error::fromCode(readError));
      }
      state.stopped = true;
      if (!timedOut && readError != asio::error::operation_aborted) cancelPending(destination);
      co_return;
    }
  }
}

// One direction as a task; with `faultText`, a fault is caught, logged and
// turned into the end of the relay.
template <typename Source, typename Destination>
awaitable<void> copyWithIdleTimeout(Source& source, Destination& destination,
                                    std::chrono::steady_clock::duration idle, RelayState& state,
                                    std::string_view readErrorText, std::string_view writeErrorText,
                                    std::string_view faultText, const Logger& logger) {
  if (faultText.empty()) {
    co_await copyOneWay(source, destination, idle, state, readErrorText, writeErrorText, logger);
    co_return;
  }
  std::string fault;
  try {
    co_await copyOneWay(source, destination, idle, state, readErrorText, writeErrorText, logger);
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
// `activeTCPTunnels` counts the relay while it runs. Both copy tasks run on
// the calling coroutine's executor (a strand), so they never run at once.
template <typename Client, typename Remote>
awaitable<void> relayBothWays(Client& client, Remote& remote,
                              std::chrono::steady_clock::duration idle, const RelayTexts& texts,
                              const Logger& logger) {
  using namespace asio::experimental::awaitable_operators;
  detail::RelayState state;
  ++activeTCPTunnels;
  struct Lower {
    ~Lower() { --activeTCPTunnels; }
  } lower;
  const std::string_view toRemoteFault = texts.catchFaults ? texts.faultToRemote : "";
  const std::string_view fromRemoteFault = texts.catchFaults ? texts.faultFromRemote : "";
  co_await (detail::copyWithIdleTimeout(client, remote, idle, state, texts.clientReadError,
                                        texts.remoteWriteError, toRemoteFault, logger) &&
            detail::copyWithIdleTimeout(remote, client, idle, state, texts.remoteReadError,
                                        texts.clientWriteError, fromRemoteFault, logger));
  state.stopped = true;
}

}  // namespace vexa::socks5
