#include "tls/crypto/keccak.hpp"

#include <openssl/crypto.h>

#include <bit>
#include <stdexcept>
#include <utility>

namespace vexa::tls {
namespace {

// The round constants of the iota step (FIPS 202 section 3.2.5), derived at
// compile time from the degree-8 LFSR rc(t): bit 2^j - 1 of round i's
// constant is rc(j + 7 i).
constexpr bool rcBit(unsigned t) {
  unsigned r = 1;  // bit k holds R[k]
  for (unsigned i = 0; i < t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;  // R[0], R[4], R[5], R[6] ^= R[8]; drop R[8]
  }
  return (r & 1) != 0;
}

constexpr std::array<uint64_t, 24> makeRoundConstants() {
  std::array<uint64_t, 24> constants{};
  for (unsigned round = 0; round < 24; ++round) {
    for (unsigned j = 0; j < 7; ++j) {
      if (rcBit(j + 7 * round)) constants[round] |= uint64_t{1} << ((1u << j) - 1);
    }
  }
  return constants;
}

// The rho rotation of each lane (FIPS 202 section 3.2.2): walking (x, y) from
// (1, 0) by (x, y) <- (y, 2x + 3y), step t rotates by (t + 1)(t + 2) / 2.
constexpr std::array<unsigned, 25> makeRotations() {
  std::array<unsigned, 25> rotations{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    rotations[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nextY = (2 * x + 3 * y) % 5;
    x = y;
    y = nextY;
  }
  return rotations;
}

// The pi step moves lane ((x + 3y) mod 5, x) to (x, y) (FIPS 202 section
// 3.2.3); this table gives the source index of each destination.
constexpr std::array<unsigned, 25> makePiSources() {
  std::array<unsigned, 25> sources{};
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned y = 0; y < 5; ++y) sources[x + 5 * y] = (x + 3 * y) % 5 + 5 * x;
  }
  return sources;
}

constexpr auto kRoundConstants = makeRoundConstants();
constexpr auto kRotations = makeRotations();
constexpr auto kPiSources = makePiSources();

// Spot checks against the published constants: the first, a middle and the
// last round constant, and the rotations of lanes (1,0), (0,1) and (4,4).
static_assert(kRoundConstants[0] == 0x0000000000000001);
static_assert(kRoundConstants[1] == 0x0000000000008082);
static_assert(kRoundConstants[12] == 0x000000008000808B);
static_assert(kRoundConstants[23] == 0x8000000080008008);
static_assert(kRotations[0] == 0 && kRotations[1] == 1 && kRotations[5] == 36 &&
              kRotations[24] == 14);

uint64_t loadLittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void storeLittleEndian64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One round. The steps are written as fold expressions over compile-time
// lane indices, so that every index and rotation count is a constant and the
// compiler lays the round out flat, with the state in registers where it can.
template <std::size_t... X, std::size_t... I>
inline void keccakRound(KeccakState& a, uint64_t roundConstant, std::index_sequence<X...>,
                        std::index_sequence<I...>) {
  // theta: add to every lane the parities of two neighbouring columns.
  const uint64_t c[5] = {(a[X] ^ a[X + 5] ^ a[X + 10] ^ a[X + 15] ^ a[X + 20])...};
  const uint64_t d[5] = {(c[(X + 4) % 5] ^ std::rotl(c[(X + 1) % 5], 1))...};
  ((a[I] ^= d[I % 5]), ...);
  // rho and pi together.
  const uint64_t b[25] = {
      std::rotl(a[kPiSources[I]], static_cast<int>(kRotations[kPiSources[I]]))...};
  // chi, row by row; then iota.
  ((a[I] = b[I] ^ (~b[(I + 1) % 5 + I / 5 * 5] & b[(I + 2) % 5 + I / 5 * 5])), ...);
  a[0] ^= roundConstant;
}

}  // namespace

void keccakF1600(KeccakState& state) {
  KeccakState a = state;  // a local copy the compiler may keep in registers
  for (uint64_t rc : kRoundConstants) {
    keccakRound(a, rc, std::make_index_sequence<5>(), std::make_index_sequence<25>());
  }
  state = a;
}

KeccakSponge::KeccakSponge(std::size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {
  if (rate == 0 || rate >= 200) throw std::invalid_argument("Keccak rate out of range");
}

KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (squeezing_) throw std::logic_error("Keccak sponge absorbs after squeezing");
  std::size_t i = 0;
  // Whole blocks go in lane by lane when the current block is empty (every
  // rate used here is a multiple of 8 bytes).
  if (rate_ % 8 == 0) {
    while (offset_ == 0 && data.size() - i >= rate_) {
      for (std::size_t lane = 0; lane < rate_ / 8; ++lane) {
        state_[lane] ^= loadLittleEndian64(data.data() + i + 8 * lane);
      }
      keccakF1600(state_);
      i += rate_;
    }
  }
  for (; i < data.size(); ++i) {
    state_[offset_ / 8] ^= uint64_t{data[i]} << (8 * (offset_ % 8));
    if (++offset_ == rate_) {
      keccakF1600(state_);
      offset_ = 0;
    }
  }
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    state_[offset_ / 8] ^= uint64_t{domain_} << (8 * (offset_ % 8));
    state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    keccakF1600(state_);
    squeezing_ = true;
    offset_ = 0;
  }
  std::size_t i = 0;
  while (i < out.size()) {
    if (offset_ == rate_) {
      keccakF1600(state_);
      offset_ = 0;
    }
    if (offset_ % 8 == 0 && out.size() - i >= 8 && rate_ - offset_ >= 8) {
      // A whole lane at once.
      storeLittleEndian64(out.data() + i, state_[offset_ / 8]);
      offset_ += 8;
      i += 8;
    } else {
      out[i++] = static_cast<uint8_t>(state_[offset_ / 8] >> (8 * (offset_ % 8)));
      ++offset_;
    }
  }
}

void KeccakSponge::reset() {
  OPENSSL_cleanse(state_.data(), sizeof(state_));
  offset_ = 0;
  squeezing_ = false;
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace vexa::tls
