// Sources of random bytes for the TLS client.
//
// Every random choice of a handshake (client random, session id, GREASE
// values, extension order, private keys, the GREASE encrypted_client_hello)
// is drawn from one RandomSource passed down by the caller. Two sources
// exist: SystemRandom, the operating system's cryptographic generator through
// OpenSSL, for real connections; and SeededRandom, a deterministic stream
// from a 32-byte seed, so that a seed reproduces a ClientHello byte for byte
// (tests, fuzzing, bug reports) and so that a profile whose parameters are
// drawn per connection can be keyed by one fresh seed.
//
// A source is used by one task at a time; none is safe to share between
// threads while it is being drawn from (SystemRandom holds no state and is
// the exception).
#pragma once

#include "tls/crypto/keccak.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vexa::tls {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with random bytes. A source that cannot deliver is broken
  // beyond repair (no key can be made safely), so failure is a fault: it
  // throws std::runtime_error instead of returning.
  virtual void fill(std::span<uint8_t> out) = 0;

  // A uniformly distributed integer in [0, n). Draws 64-bit big-endian words
  // and rejects those at or above the largest multiple of n that fits in
  // 2^64, so no value is favoured (no modulo bias); each try consumes 8 bytes
  // and fewer than one in two tries is rejected. n == 0 is a fault
  // (std::invalid_argument).
  uint64_t uniform(uint64_t n);

  // True with probability exactly p, for the double p in [0, 1] (p < 0,
  // p > 1 or NaN is a fault: std::invalid_argument). Method: the random bits
  // form a real number U = 0.b1 b2 b3 ... in [0, 1), compared with the
  // binary expansion of p 64 bits at a time (the first word of the stream
  // with the first 64 fraction bits of p, and so on, each word big-endian):
  // the first difference decides, and U < p is the answer. A double has a
  // finite expansion, so the comparison ends; almost always after one word.
  // P(U < p) equals p exactly, with no rounding of p into a threshold. The
  // probability is that of the double given: 0.7 means the double nearest
  // 0.7. p == 0 and p == 1 draw nothing.
  bool chance(double p);

  // Shuffles `items` in place, every order equally likely (Fisher-Yates,
  // from the last position down, drawing uniform(i + 1) for position i).
  template <typename T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(uniform(i));
      if (j != i - 1) std::swap(items[i - 1], items[j]);
    }
  }

 protected:
  uint64_t nextWord();
};

// The system's cryptographic random source (OpenSSL's RAND_bytes, seeded by
// the operating system). Holds no state; any number may exist and be used
// from any thread.
class SystemRandom final : public RandomSource {
 public:
  // Throws std::runtime_error when RAND_bytes fails.
  void fill(std::span<uint8_t> out) override;
};

// A deterministic stream of bytes from a 32-byte seed: the SHAKE256 output of
// the seed (FIPS 202, with the project's Keccak), read front to back. The
// bytes handed out depend only on the seed and on how many bytes were drawn
// before, not on how the draws were split: two SeededRandom objects with the
// same seed that receive the same sequence of calls return the same values.
// SHAKE256 at this seed length is a sound generator for key material too, so
// a seed drawn from SystemRandom gives a source as strong as the system's.
class SeededRandom final : public RandomSource {
 public:
  static constexpr std::size_t kSeedSize = 32;

  explicit SeededRandom(std::span<const uint8_t, kSeedSize> seed);

  // A source seeded by 32 fresh bytes of `from`.
  static SeededRandom fromSource(RandomSource& from);

  void fill(std::span<uint8_t> out) override;

 private:
  Shake256 stream_;  // wipes its state when destroyed
};

}  // namespace vexa::tls
