#include "tls/crypto/random_source.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace vexa::tls {

uint64_t RandomSource::nextWord() {
  std::array<uint8_t, 8> bytes;
  fill(bytes);
  uint64_t word = 0;
  for (uint8_t b : bytes) word = word << 8 | b;
  return word;
}

uint64_t RandomSource::uniform(uint64_t n) {
  if (n == 0) throw std::invalid_argument("RandomSource::uniform: empty range");
  // 2^64 mod n, computed without 2^64: (2^64 - n) mod n.
  const uint64_t excess = (0 - n) % n;
  // Accept words below 2^64 - excess, a multiple of n.
  const uint64_t limit = 0 - excess;  // 0 stands for 2^64 (excess == 0)
  for (;;) {
    const uint64_t word = nextWord();
    if (excess == 0 || word < limit) return word % n;
  }
}

bool RandomSource::chance(double p) {
  if (!(p >= 0.0 && p <= 1.0)) {
    throw std::invalid_argument("RandomSource::chance: p outside [0, 1]");
  }
  if (p == 0.0) return false;
  if (p == 1.0) return true;
  // `fraction` holds the bits of p not compared yet, scaled to [0, 1). Every
  // step below is exact in binary floating point: scaling by 2^64 (ldexp),
  // taking the integer part of a double, and subtracting it again.
  double fraction = p;
  while (fraction != 0.0) {
    const double scaled = std::ldexp(fraction, 64);
    const double whole = std::floor(scaled);  // < 2^64, so it fits uint64_t
    const uint64_t bitsOfP = static_cast<uint64_t>(whole);
    fraction = scaled - whole;
    const uint64_t bitsOfU = nextWord();
    if (bitsOfU != bitsOfP) return bitsOfU < bitsOfP;
  }
  // U agreed with every bit of p, so U >= p.
  return false;
}

void SystemRandom::fill(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; draw in pieces that fit.
  constexpr std::size_t kMaxPiece = INT_MAX;
  while (!out.empty()) {
    const std::size_t piece = std::min(out.size(), kMaxPiece);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      ERR_clear_error();
      throw std::runtime_error("the system random source failed (RAND_bytes)");
    }
    out = out.subspan(piece);
  }
}

SeededRandom::SeededRandom(std::span<const uint8_t, kSeedSize> seed) { stream_.absorb(seed); }

SeededRandom SeededRandom::fromSource(RandomSource& from) {
  std::array<uint8_t, kSeedSize> seed;
  from.fill(seed);
  SeededRandom seeded(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return seeded;
}

void SeededRandom::fill(std::span<uint8_t> out) { stream_.squeeze(out); }

}  // namespace vexa::tls
