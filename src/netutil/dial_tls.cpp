#include "netutil/dial_tls.hpp"

#include "common/duration_text.hpp"
#include "netutil/dial.hpp"
#include "tls/client_hello_profile.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace vexa::netutil {
namespace {

// One verifier for the whole process: its trust store is loaded once.
const tls::CertificateVerifier& processVerifier() {
  static const tls::CertificateVerifier verifier;
  return verifier;
}

// Runs the handshake under `timeout` (zero: no limit): the handshake's own
// result, or the time-out error once the limit passed first (the handshake
// is then cancelled).
awaitable<Result<void>> handshakeWithin(tls::TlsStream& stream, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) co_return co_await stream.handshake();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, fault, result, timerEc] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, stream.handshake(), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerEc) {
    const error_code timedOut = asio::error::timed_out;
    co_return Error(fmt::format("tls: handshake did not complete within {}", formatDuration(timeout)),
                    timedOut);
  }
  if (fault) std::rethrow_exception(fault);
  co_return result;
}

}  // namespace

awaitable<Result<tls::TlsStream>> dialTLSWithFingerprint(DohResolver resolver, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds timeout,
                                                         std::string serverName, bool randomize,
                                                         TlsDialSettings settings) {
  if (network != "tcp") {
    co_return Error(fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  if (randomize) co_return Error(std::string(kRandomizedProfileUnavailable));

  auto socket = co_await dialWithDoH(std::move(resolver), address, timeout);
  if (!socket) co_return socket.error();

  tls::TlsClientOptions options;
  options.profile = &tls::chrome133Profile();
  options.serverName = std::move(serverName);
  options.random = nullptr;  // the stream's own SystemRandom
  options.verifier = settings.verifier != nullptr ? settings.verifier : &processVerifier();
  options.certificatePin = std::move(settings.certificatePin);
  tls::TlsStream stream(std::move(*socket), std::move(options));

  if (auto shaken = co_await handshakeWithin(stream, timeout); !shaken) {
    stream.close();
    co_return shaken.error();
  }
  setSocketBufferOptions(stream.next_layer());
  co_return std::move(stream);
}

awaitable<Result<tls::TlsStream>> dialTLSWithFingerprint(DohResolver resolver, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds timeout,
                                                         std::string serverName, bool randomize) {
  TlsDialSettings settings;  // named: see the header
  co_return co_await dialTLSWithFingerprint(std::move(resolver), std::move(network),
                                            std::move(address), timeout, std::move(serverName),
                                            randomize, std::move(settings));
}

}  // namespace vexa::netutil
