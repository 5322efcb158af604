// Fuzz target of the whole client handshake and of the connection after it:
// the input is what the server sends, fed to one TlsClient (Chrome profile,
// a fixed seed, so a crash reproduces from its input alone) in pieces whose
// sizes the input's first byte chooses.
//
// In an ordinary build no chain verifies (the trust store is empty) and every
// key is real, so inputs go as far as the first Certificate (TLS 1.2) or the
// first protected record (TLS 1.3). The fuzz build turns on the engine's
// fuzzer mode (src/tls/record/fuzzer_mode.hpp: null record protection, any
// chain, signature and Finished accepted), and the seeds made from the scripted
// servers' flights (tls_handshake_seeds.cpp) complete the handshake; what
// follows in the input is then read as the connection's records (application
// data, tickets, KeyUpdates, HelloRequests, alerts).
//
// During the handshake the client's output is dropped as it comes. After
// it the client writes one request and nothing is sent any more: a server
// that never reads. The target stops the process when
//   - a failed connection later reports success or completes,
//   - a read of application data succeeds before the handshake completed,
//   - the handshake completes outside the fuzzer mode (no chain verifies),
//   - the client's pending output grows without bound: during the handshake
//     past 1 MiB, after it past the request, the answers of its own up to
//     TlsClient::kMaxQueuedOutput, one more and its alert,
//   - the connection still holds handshake state after the handshake ended.
#include "tls/crypto/random_source.hpp"
#include "tls/handshake/tls_client.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_handshake: %s\n", what);
  std::abort();
}

// An empty trust store: no chain verifies, so the fuzzer explores everything
// before it; the certificate checks have targets of their own. The fuzzer
// mode does not ask it.
const vexa::tls::CertificateVerifier& verifier() {
  static X509_STORE* store = X509_STORE_new();
  static const vexa::tls::CertificateVerifier instance(store);
  return instance;
}

#if defined(VEXA_INSECURE_FUZZER_MODE)
constexpr bool kFuzzerMode = true;
#else
constexpr bool kFuzzerMode = false;
#endif

// The request written after the handshake, and what the client may add to
// it on its own while nothing is sent: answers (KeyUpdates, warning alerts)
// until its output reaches TlsClient::kMaxQueuedOutput, one more, and the
// fatal alert, a few dozen bytes each under null protection.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: proxy.fuzz.test\r\n\r\n";
constexpr std::size_t kOwnOutputBound = vexa::tls::TlsClient::kMaxQueuedOutput + 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vexa::tls;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::array<uint8_t, SeededRandom::kSeedSize> seed{};
  SeededRandom random(seed);
  TlsClientOptions options;
  options.profile = &chrome133Profile();
  options.serverName = "proxy.fuzz.test";
  options.random = &random;
  options.verifier = &verifier();
  TlsClient client(std::move(options));
  if (!client.start()) fail("start failed");
  client.consumeOutput(client.pendingOutput().size());

  bool failed = false;
  bool connected = false;
  bool peerClosed = false;
  std::size_t outputAfterRequest = 0;
  std::array<uint8_t, 512> out{};
  for (std::size_t offset = 1; offset < size && !failed && !peerClosed; offset += piece) {
    const std::size_t n = std::min(piece, size - offset);
    auto room = client.receiveBuffer(n);
    std::memcpy(room.data(), data + offset, n);
    client.commitReceived(n);
    if (!connected) {
      auto progress = client.advanceHandshake();
      if (client.pendingOutput().size() > (1u << 20)) fail("unbounded output");
      client.consumeOutput(client.pendingOutput().size());
      if (!progress) {
        failed = true;
        break;
      }
      if (*progress == TlsClient::Progress::NeedInput) continue;
      if (!kFuzzerMode) fail("handshake completed without a verified chain");
      if (client.holdsHandshakeState()) fail("handshake state kept after the handshake");
      connected = true;
      const auto request = std::span(reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size());
      if (!client.writeApplicationData(request)) fail("cannot write after the handshake");
      outputAfterRequest = client.pendingOutput().size();
    }
    // The connection: read what the bytes hold, send nothing.
    for (;;) {
      auto got = client.readApplicationData(out);
      if (!got) {
        if (got.error().code() == make_error_code(TlsErrc::PeerClosed)) {
          peerClosed = true;
        } else {
          failed = true;
        }
        break;
      }
      if (*got == 0) break;
    }
    if (client.pendingOutput().size() > outputAfterRequest + kOwnOutputBound) {
      fail("output grows while the server does not read");
    }
  }
  if (!connected && client.readApplicationData(out)) fail("application data before the handshake");
  if (failed) {
    if (client.advanceHandshake()) fail("a failed connection went on");
    if (client.handshakeComplete()) fail("a failed connection completed");
    if (client.readApplicationData(out)) fail("a failed connection read on");
    if (client.holdsHandshakeState()) fail("handshake state kept after a failure");
  }
  if (connected && !failed) {
    // The end of the server's data leaves this side able to write and close.
    if (peerClosed && client.readApplicationData(out)) fail("reads went on after close_notify");
    client.writeCloseNotify();
  }
  return 0;
}
