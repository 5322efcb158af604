// Keccak-f[1600] and the SHA-3 family built on it (FIPS 202): SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256.
//
// The sponges are incremental: absorb any number of pieces, then squeeze any
// number of pieces; the output stream does not depend on how either side is
// split. ML-KEM needs exactly that (it draws its public matrix from SHAKE128
// block by block), and OpenSSL 3.0 lets a SHAKE context be squeezed only once,
// which is why this module exists. Every sponge wipes its state when it is
// destroyed, since ML-KEM feeds secrets through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::tls {

// The 25 lanes of the Keccak state; lane (x, y) is at index x + 5 * y.
using KeccakState = std::array<uint64_t, 25>;

// Applies the 24 rounds of Keccak-f[1600] to `state` in place.
void keccakF1600(KeccakState& state);

// A Keccak sponge with capacity 1600 - 8 * rate bits and the FIPS 202 padding
// (domain-separation bits followed by pad10*1). Use it through the named
// functions below.
class KeccakSponge {
 public:
  // `rate` is the block size in bytes (1 to 199); `domain` holds the
  // domain-separation bits together with the first padding bit: 0x06 for the
  // SHA3 hashes, 0x1F for the SHAKE functions.
  KeccakSponge(std::size_t rate, uint8_t domain);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  // Adds `data` to the input. Absorbing after the first squeeze is a fault
  // and throws std::logic_error.
  void absorb(std::span<const uint8_t> data);

  // Writes the next out.size() bytes of the output stream. The first call
  // ends the input (pads it and permutes).
  void squeeze(std::span<uint8_t> out);

  // Returns to the empty-input state.
  void reset();

  std::size_t rate() const { return rate_; }

 private:
  KeccakState state_{};
  std::size_t rate_;
  std::size_t offset_ = 0;  // absorbing: bytes in the current block; squeezing: bytes used
  uint8_t domain_;
  bool squeezing_ = false;
};

// SHAKE128: rate 168 bytes, any output length.
class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

// SHAKE256: rate 136 bytes, any output length.
class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

// A SHA3 hash of N output bytes (rate 200 - 2N), absorbed incrementally.
template <std::size_t N>
class Sha3 {
 public:
  static constexpr std::size_t kDigestSize = N;

  void absorb(std::span<const uint8_t> data) { sponge_.absorb(data); }

  // Ends the input and writes the digest; the object is then spent (call
  // reset() to reuse it).
  void finish(std::span<uint8_t, N> digest) { sponge_.squeeze(digest); }
  std::array<uint8_t, N> finish() {
    std::array<uint8_t, N> digest;
    finish(digest);
    return digest;
  }
  void reset() { sponge_.reset(); }

 private:
  KeccakSponge sponge_{200 - 2 * N, 0x06};
};

using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

// One-shot forms.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake128(std::span<const uint8_t> data, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace vexa::tls
