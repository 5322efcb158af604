// The TLS dialer of the proxy server connections: TCP through the
// DNS-over-HTTPS dialer, then a full handshake of the client's own engine
// with a browser's ClientHello or a randomized one, the server's chain
// verified against the system trust store and, when the build sets one, the
// leaf certificate checked against the pin.
#pragma once

#include "common/asio.hpp"
#include "common/build_settings.hpp"
#include "common/error.hpp"
#include "netutil/doh.hpp"
#include "tls/hello/randomized_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/tls_stream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::netutil {

// Where a randomized dial takes the 32-byte seed of its ClientHello (and of
// every other draw of its handshake): called once per randomized dial, in
// the dialing task before its handshake. Dials of several tasks may call it
// at once, from different threads.
using SeedSource =
    std::function<void(std::span<uint8_t, tls::RandomizedHello::kSeedSize> seed)>;

// What a TLS dial takes from the build and from the process; the program
// leaves each at its default, tests replace them.
struct TlsDialSettings {
  // SHA-256 of the proxy server's leaf certificate, 64 lowercase hex digits;
  // empty: no pin.
  std::string certificatePin{build::kCertPin};
  // Verifies the server's chain; null: the process-wide verifier over the
  // system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), built on
  // the first dial. Must outlive the connection.
  const tls::CertificateVerifier* verifier = nullptr;
  // The seeds of randomized dials; empty: 32 fresh bytes of the system's
  // cryptographic random source for each dial.
  SeedSource seedSource;
};

// Opens a TLS connection to `address` ("host:port") for `serverName` (sent
// as SNI, and the name the certificate must be valid for), on the calling
// coroutine's executor:
//   1. `network` must be "tcp"; the TCP connection is opened by dialWithDoH
//      with `timeout`, and its error is returned unchanged;
//   2. the ClientHello is Chrome 133's when `randomize` is false; when it is
//      true, a randomized one (randomized_profile.hpp) keyed by a 32-byte
//      seed from `settings.seedSource` (fresh system randomness unless the
//      settings name a source; the seed also drives every other draw of the
//      handshake; it is neither logged nor kept);
//   3. the handshake runs under `timeout` too (zero: no limit); at the limit
//      the connection is closed and the dial fails with "tls: handshake did
//      not complete within <timeout>" and asio::error::timed_out;
//   4. on a handshake failure (an alert, a protocol error, a chain that does
//      not verify, a pin that does not match: "no peer certificates",
//      "certificate fingerprint mismatch: expected <pin>, got <digest>") the
//      connection is closed and the handshake's error returned;
//   5. the socket beneath gets setSocketBufferOptions.
// Every dial makes a full handshake with its own engine state and its own
// random source (a SystemRandom, or the randomized hello's generator); only
// the verifier, the pin and the seed source are shared. Nothing is logged.
// `settings` has no default on purpose: g++ 12 copies a defaulted class-type
// argument of a coroutine bitwise, and its strings then free memory they do
// not own. Callers pass a named TlsDialSettings, or use the overload below.
awaitable<Result<tls::TlsStream>> dialTLSWithFingerprint(DohResolver resolver, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds timeout,
                                                         std::string serverName, bool randomize,
                                                         TlsDialSettings settings);

// The same with the build's pin, the process-wide verifier and fresh seeds
// from the system's random source.
awaitable<Result<tls::TlsStream>> dialTLSWithFingerprint(DohResolver resolver, std::string network,
                                                         std::string address,
                                                         std::chrono::milliseconds timeout,
                                                         std::string serverName, bool randomize);

}  // namespace vexa::netutil
