#include "netutil/dial_tls.hpp"

#include "common/duration_text.hpp"
#include "netutil/dial.hpp"
#include "tls/hello/client_hello_profile.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>

namespace vexa::netutil {
namespace {

// One verifier for the whole process: its trust store is loaded once.
const tls::CertificateVerifier& processVerifier() {
  static const tls::CertificateVerifier verifier;
  return verifier;
}

// The seed of one randomized dial: from the settings' source, or 32 fresh
// bytes of the system's random source.
void takeSeed(const TlsDialSettings& settings,
              std::span<uint8_t, tls::RandomizedHello::kSeedSize> seed) {
  if (settings.seedSource) {
    settings.seedSource(seed);
    return;
  }
  tls::SystemRandom().fill(seed);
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

  auto socket = co_await dialWithDoH(std::move(resolver), address, timeout);
  if (!socket) co_return socket.error();

  tls::TlsClientOptions options;
  options.serverName = std::move(serverName);
  options.verifier = settings.verifier != nullptr ? settings.verifier : &processVerifier();
  options.certificatePin = std::move(settings.certificatePin);
  // The randomized hello's profile and generator live as long as the stream.
  std::shared_ptr<tls::RandomizedHello> randomized;
  if (randomize) {
    std::array<uint8_t, tls::RandomizedHello::kSeedSize> seed;
    takeSeed(settings, seed);
    randomized = std::make_shared<tls::RandomizedHello>(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    options.profile = &randomized->profile();
    options.random = &randomized->random();
  } else {
    options.profile = &tls::chrome133Profile();
    options.random = nullptr;  // the stream's own SystemRandom
  }
  tls::TlsStream stream(std::move(*socket), std::move(options), std::move(randomized));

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
