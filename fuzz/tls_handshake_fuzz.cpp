// Fuzz target of the whole client handshake: the input is what the server
// sends, fed to one TlsClient (Chrome profile, a fixed seed, so a crash
// reproduces from its input alone) in pieces whose sizes the input's first
// byte chooses. The client's own output is dropped. The target stops the
// process when
//   - a failed connection later reports success or completes,
//   - a read of application data succeeds before the handshake completed,
//   - the client's pending output grows without bound.
#include "tls/certificate_verifier.hpp"
#include "tls/client_hello_profile.hpp"
#include "tls/random_source.hpp"
#include "tls/tls_client.hpp"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_handshake: %s\n", what);
  std::abort();
}

// An empty trust store: no chain verifies, so the fuzzer explores everything
// before it; the certificate checks have targets of their own.
const vexa::tls::CertificateVerifier& verifier() {
  static X509_STORE* store = X509_STORE_new();
  static const vexa::tls::CertificateVerifier instance(store);
  return instance;
}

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
  for (std::size_t offset = 1; offset < size; offset += piece) {
    const std::size_t n = std::min(piece, size - offset);
    auto room = client.receiveBuffer(n);
    std::memcpy(room.data(), data + offset, n);
    client.commitReceived(n);
    auto progress = client.advanceHandshake();
    if (client.pendingOutput().size() > (1u << 20)) fail("unbounded output");
    client.consumeOutput(client.pendingOutput().size());
    if (!progress) {
      failed = true;
      break;
    }
    if (*progress == TlsClient::Progress::Done) fail("handshake completed without a verified chain");
  }
  std::array<uint8_t, 64> out{};
  if (client.readApplicationData(out)) fail("application data before the handshake");
  if (failed) {
    if (client.advanceHandshake()) fail("a failed connection went on");
    if (client.handshakeComplete()) fail("a failed connection completed");
  }
  return 0;
}
