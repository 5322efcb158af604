// ML-KEM-768 key generation, encapsulation and decapsulation, and the
// client's whole part of X25519MLKEM768, beside OpenSSL's X25519 in the same
// run: X25519 is the classical half of the hybrid group and the usual key
// share on its own, so its figures are the yardstick for the ML-KEM half.
//
// Key generation and encapsulation draw their randomness from RAND_bytes, as
// in a handshake; decapsulation uses one fixed key and ciphertext.
#include "tls/crypto/mlkem768.hpp"
#include "tls/crypto/x25519_mlkem768.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace vexa::tls;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

template <typename T>
T orThrow(vexa::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(result).value();
}

void MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = orThrow(mlkem768::generateKeyPair());
    benchmark::DoNotOptimize(pair.encapsulationKey.data());
  }
}

void MlKem768Encaps(benchmark::State& state) {
  const auto pair = orThrow(mlkem768::generateKeyPair());
  for (auto _ : state) {
    auto sent = orThrow(mlkem768::encapsulate(pair.encapsulationKey));
    benchmark::DoNotOptimize(sent.ciphertext.data());
  }
}

void MlKem768Decaps(benchmark::State& state) {
  const auto pair = orThrow(mlkem768::generateKeyPair());
  const auto sent = orThrow(mlkem768::encapsulate(pair.encapsulationKey));
  for (auto _ : state) {
    auto secret = mlkem768::decapsulate(pair.decapsulationKey, sent.ciphertext);
    benchmark::DoNotOptimize(secret.data());
  }
}

// The client's ML-KEM work in one handshake: a fresh key pair, then the
// decapsulation of the server's answer (made outside the timed region).
void MlKem768KeyGenDecaps(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto peer = orThrow(mlkem768::generateKeyPair());
    const auto sent = orThrow(mlkem768::encapsulate(peer.encapsulationKey));
    state.ResumeTiming();
    auto pair = orThrow(mlkem768::generateKeyPair());
    auto secret = mlkem768::decapsulate(pair.decapsulationKey, sent.ciphertext);
    benchmark::DoNotOptimize(secret.data());
  }
}

PkeyPtr x25519KeyGen() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) throw std::runtime_error("X25519 key generation failed");
  return key;
}

// The raw public key, as a peer would send it.
std::array<uint8_t, 32> publicBytes(EVP_PKEY* key) {
  std::array<uint8_t, 32> out;
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1) {
    throw std::runtime_error("X25519 public key unavailable");
  }
  return out;
}

// What a client does with the peer's 32 bytes: read them, derive.
std::array<uint8_t, 32> x25519Derive(EVP_PKEY* own, const std::array<uint8_t, 32>& peerBytes) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerBytes.data(), 32));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::array<uint8_t, 32> secret;
  std::size_t length = secret.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
    throw std::runtime_error("X25519 derive failed");
  }
  return secret;
}

void X25519KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto key = x25519KeyGen();
    auto bytes = publicBytes(key.get());
    benchmark::DoNotOptimize(bytes.data());
  }
}

void X25519Derive(benchmark::State& state) {
  const auto own = x25519KeyGen();
  const auto peer = publicBytes(x25519KeyGen().get());
  for (auto _ : state) {
    auto secret = x25519Derive(own.get(), peer);
    benchmark::DoNotOptimize(secret.data());
  }
}

void X25519KeyGenDerive(benchmark::State& state) {
  const auto peer = publicBytes(x25519KeyGen().get());
  for (auto _ : state) {
    auto own = x25519KeyGen();
    auto bytes = publicBytes(own.get());
    auto secret = x25519Derive(own.get(), peer);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(secret.data());
  }
}

// The client's whole X25519MLKEM768 part: both key pairs, the 1216-byte
// share, then finish on a server share made outside the timed region.
void X25519MlKem768Client(benchmark::State& state) {
  const auto server = x25519KeyGen();
  const auto serverPublic = publicBytes(server.get());
  for (auto _ : state) {
    state.PauseTiming();
    const auto peer = orThrow(mlkem768::generateKeyPair());
    const auto sent = orThrow(mlkem768::encapsulate(peer.encapsulationKey));
    std::vector<uint8_t> serverShare(sent.ciphertext.begin(), sent.ciphertext.end());
    serverShare.insert(serverShare.end(), serverPublic.begin(), serverPublic.end());
    state.ResumeTiming();
    auto client = orThrow(X25519MlKem768::generate());
    benchmark::DoNotOptimize(client.clientShare().data());
    auto secret = orThrow(client.finish(serverShare));
    benchmark::DoNotOptimize(secret.data());
  }
}

BENCHMARK(MlKem768KeyGen);
BENCHMARK(MlKem768Encaps);
BENCHMARK(MlKem768Decaps);
BENCHMARK(MlKem768KeyGenDecaps);
BENCHMARK(X25519KeyGen);
BENCHMARK(X25519Derive);
BENCHMARK(X25519KeyGenDerive);
BENCHMARK(X25519MlKem768Client);

}  // namespace

BENCHMARK_MAIN();
