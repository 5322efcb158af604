// ML-KEM-768 after FIPS 203. Section and algorithm numbers in the comments
// are those of FIPS 203.
//
// Arithmetic: coefficients are uint16_t values kept fully reduced in [0, q).
// Products go through Montgomery reduction with R = 2^16; the NTT twiddle
// factors are stored premultiplied by R, so a Montgomery product with them
// is an ordinary product mod q. Every reduction is branch-free: a final
// conditional subtraction of q is done with a mask taken from the sign bit.
#include "tls/crypto/mlkem768.hpp"

#include "tls/crypto/keccak.hpp"

#include <openssl/rand.h>

#include <tuple>
#include <type_traits>

namespace vexa::tls::mlkem768 {
namespace {

constexpr uint32_t kQ = detail::kQ;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;

constexpr std::size_t kPolyBytes = 384;                      // ByteEncode_12 of one polynomial
constexpr std::size_t kPkeSecretKeySize = kK * kPolyBytes;   // 1152
constexpr std::size_t kCompressedUSize = kK * 32 * kDu;      // 960
constexpr std::size_t kCompressedVSize = 32 * kDv;           // 128
static_assert(kEncapsulationKeySize == kK * kPolyBytes + 32);
static_assert(kCiphertextSize == kCompressedUSize + kCompressedVSize);
static_assert(kDecapsulationKeySize == kPkeSecretKeySize + kEncapsulationKeySize + 32 + 32);

// Offsets inside the decapsulation key dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kPkeSecretKeySize;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;

// ---------------------------------------------------------------------------
// Field arithmetic mod q

// q^-1 mod 2^16 by Newton iteration (each step doubles the correct low bits;
// q * q = 1 mod 8 gives the first three).
constexpr uint32_t inverseMod2To16(uint32_t a) {
  uint32_t x = a;
  for (int i = 0; i < 4; ++i) x = (x * (2 - a * x)) & 0xFFFF;
  return x;
}
constexpr uint32_t kQInverse = inverseMod2To16(kQ);
constexpr uint32_t kMinusQInverse = (0x10000 - kQInverse) & 0xFFFF;
static_assert((kQ * kQInverse) % 0x10000 == 1);

constexpr uint32_t powMod(uint32_t base, uint32_t exponent) {
  uint64_t result = 1, b = base % kQ;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = result * b % kQ;
    b = b * b % kQ;
  }
  return static_cast<uint32_t>(result);
}
constexpr uint32_t kR = (uint32_t{1} << 16) % kQ;                              // R mod q
constexpr uint32_t kR2 = static_cast<uint32_t>((uint64_t{kR} * kR) % kQ);      // R^2 mod q
constexpr uint32_t kInverse128 = 3303;                                         // 128^-1 mod q
static_assert(kInverse128 * 128 % kQ == 1);

// x mod q for x < 2q, without a branch: subtract q, then add it back under a
// mask made from the sign bit of the difference.
inline uint16_t reduceOnce(uint32_t x) {
  uint32_t t = x - kQ;
  t += kQ & (0u - (t >> 31));
  return static_cast<uint16_t>(t);
}

// x * R^-1 mod q for x < q * 2^16 (Montgomery reduction): m is chosen so
// that x + m q is divisible by 2^16; the quotient is below 2q and one
// conditional subtraction finishes it.
inline uint16_t montgomeryReduce(uint32_t x) {
  const uint32_t m = (x * kMinusQInverse) & 0xFFFF;
  return reduceOnce((x + m * kQ) >> 16);
}

inline uint16_t mulMont(uint32_t a, uint32_t b) { return montgomeryReduce(a * b); }
inline uint16_t addMod(uint32_t a, uint32_t b) { return reduceOnce(a + b); }
inline uint16_t subMod(uint32_t a, uint32_t b) { return reduceOnce(a + kQ - b); }

// floor(a / q) for a < 2^23 by a multiplication and a shift, never a division
// instruction (whose time can depend on its operands). With M = ceil(2^36 / q)
// the error a (M - 2^36 / q) / 2^36 stays below 1/q, too small to reach the
// next integer.
inline uint32_t divideByQ(uint32_t a) {
  constexpr uint64_t kM = ((uint64_t{1} << 36) + kQ - 1) / kQ;
  return static_cast<uint32_t>((a * kM) >> 36);
}

// Compress_d (section 4.2.1): round(2^d x / q) mod 2^d. The rounding adds
// (q - 1) / 2 before the floor division; a tie cannot occur since q is odd.
inline uint16_t compressValue(uint32_t x, unsigned d) {
  return static_cast<uint16_t>(divideByQ((x << d) + (kQ - 1) / 2) & ((1u << d) - 1));
}

// Decompress_d: round(q y / 2^d), halves rounded up.
inline uint16_t decompressValue(uint32_t y, unsigned d) {
  return static_cast<uint16_t>((kQ * y + (1u << (d - 1))) >> d);
}

// ---------------------------------------------------------------------------
// Polynomials and the NTT (section 4.3)

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

constexpr uint32_t bitReverse7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the butterflies and zeta^(2 BitRev7(i) + 1) for the
// base-case products, with zeta = 17, both times R.
constexpr std::array<uint16_t, 128> makeZetas(bool baseCase) {
  std::array<uint16_t, 128> table{};
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t e = baseCase ? 2 * bitReverse7(i) + 1 : bitReverse7(i);
    table[i] = static_cast<uint16_t>(uint64_t{powMod(17, e)} * kR % kQ);
  }
  return table;
}
constexpr auto kZetas = makeZetas(false);
constexpr auto kGammas = makeZetas(true);
// The first entries of the tables of Appendix A, brought back from the
// Montgomery form: 1, 1729, 2580, 3289 and 17, -17, 2761, -2761.
constexpr uint32_t fromMont(uint32_t v) {
  return static_cast<uint32_t>(uint64_t{v} * powMod(kR, kQ - 2) % kQ);
}
static_assert(fromMont(kZetas[0]) == 1 && fromMont(kZetas[1]) == 1729 &&
              fromMont(kZetas[2]) == 2580 && fromMont(kZetas[3]) == 3289);
static_assert(fromMont(kGammas[0]) == 17 && fromMont(kGammas[1]) == kQ - 17 &&
              fromMont(kGammas[2]) == 2761 && fromMont(kGammas[3]) == kQ - 2761);

// Algorithm 9, in place.
void ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const uint16_t t = mulMont(zeta, f[j + len]);
        f[j + len] = subMod(f[j], t);
        f[j] = addMod(f[j], t);
      }
    }
  }
}

// Algorithm 10, in place, including the final multiplication by 128^-1.
void inverseNtt(Poly& f) {
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = addMod(t, f[j + len]);
        f[j + len] = mulMont(zeta, subMod(f[j + len], t));
      }
    }
  }
  constexpr uint32_t kScale = kInverse128 * kR % kQ;
  for (auto& c : f) c = mulMont(kScale, c);
}

// acc += a x b in the NTT domain (Algorithms 11 and 12), every term carrying
// an extra factor R^-1 from the Montgomery products; finishSum removes it.
void multiplyAccumulate(Poly& acc, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const uint16_t c0 = addMod(mulMont(a0, b0), mulMont(mulMont(a1, b1), kGammas[i]));
    const uint16_t c1 = addMod(mulMont(a0, b1), mulMont(a1, b0));
    acc[2 * i] = addMod(acc[2 * i], c0);
    acc[2 * i + 1] = addMod(acc[2 * i + 1], c1);
  }
}

// Multiplies by R, undoing the R^-1 that multiplyAccumulate leaves.
void finishSum(Poly& f) {
  for (auto& c : f) c = mulMont(kR2, c);
}

void addTo(Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < kN; ++i) f[i] = addMod(f[i], g[i]);
}

// ---------------------------------------------------------------------------
// Encodings (section 4.2.1)

// ByteEncode_d: d bits per coefficient, least significant first. Every
// coefficient must be below 2^d.
template <unsigned D>
void byteEncode(const Poly& f, std::span<uint8_t, 32 * D> out) {
  uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t o = 0;
  for (uint16_t c : f) {
    acc |= uint32_t{c} << bits;
    bits += D;
    for (; bits >= 8; bits -= 8, acc >>= 8) out[o++] = static_cast<uint8_t>(acc);
  }
}

// ByteDecode_d, without the reduction mod q of d = 12: values up to 4095 come
// out as they are (the caller checks or reduces them).
template <unsigned D>
void byteDecode(std::span<const uint8_t, 32 * D> in, Poly& f) {
  uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t o = 0;
  for (auto& c : f) {
    for (; bits < D; bits += 8) acc |= uint32_t{in[o++]} << bits;
    c = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// ByteDecode_12 with the reduction mod q (values below 4096 < 2q).
void decodeReduced(std::span<const uint8_t, kPolyBytes> in, Poly& f) {
  byteDecode<12>(in, f);
  for (auto& c : f) c = reduceOnce(c);
}

template <std::size_t Extent>
std::span<const uint8_t, kPolyBytes> polyBytes(std::span<const uint8_t, Extent> bytes,
                                                std::size_t index) {
  return std::span<const uint8_t, kPolyBytes>(bytes.data() + index * kPolyBytes, kPolyBytes);
}

// ---------------------------------------------------------------------------
// Sampling (section 4.2.2)

// SampleNTT (Algorithm 7): rejection sampling from SHAKE128(rho || j || i).
// Its branches depend only on the public seed rho.
void sampleNtt(Poly& f, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t indices[2] = {j, i};
  xof.absorb(indices);
  std::array<uint8_t, Shake128::kRate> block;  // 56 triples per squeeze
  std::size_t pos = block.size();
  std::size_t count = 0;
  while (count < kN) {
    if (pos == block.size()) {
      xof.squeeze(block);
      pos = 0;
    }
    const uint16_t d1 = static_cast<uint16_t>(block[pos] | ((block[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((block[pos + 1] >> 4) | (block[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) f[count++] = d1;
    if (d2 < kQ && count < kN) f[count++] = d2;
  }
}

// The matrix A-hat of rho (entry (r, c) from rho || c || r), or its transpose.
void sampleMatrix(Matrix& a, std::span<const uint8_t, 32> rho, bool transposed) {
  for (uint8_t r = 0; r < kK; ++r) {
    for (uint8_t c = 0; c < kK; ++c) {
      if (transposed) {
        sampleNtt(a[r][c], rho, r, c);
      } else {
        sampleNtt(a[r][c], rho, c, r);
      }
    }
  }
}

// SamplePolyCBD_2 (Algorithm 8) of PRF_2(seed, n) = SHAKE256(seed || n, 128
// bytes). Each nibble b0 b1 b2 b3 of the output gives (b0 + b1) - (b2 + b3);
// the pair sums come from one masked addition per byte, without branches.
void sampleNoise(Poly& f, std::span<const uint8_t, 32> seed, uint8_t n) {
  std::array<uint8_t, 128> buf;
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span(&n, 1));
  prf.squeeze(buf);
  for (std::size_t t = 0; t < buf.size(); ++t) {
    const uint32_t b = buf[t];
    const uint32_t sums = (b & 0x55) + ((b >> 1) & 0x55);  // 2-bit sums of bit pairs
    f[2 * t] = subMod(sums & 3, (sums >> 2) & 3);
    f[2 * t + 1] = subMod((sums >> 4) & 3, (sums >> 6) & 3);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

// ---------------------------------------------------------------------------
// Helpers for secrets

// Wipes the given objects when the scope ends.
template <typename... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... objects) : objects_(objects...) {
    static_assert((std::is_trivially_copyable_v<T> && ...));
  }
  ~WipeOnExit() {
    std::apply([](auto&... o) { (OPENSSL_cleanse(&o, sizeof(o)), ...); }, objects_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<T&...> objects_;
};

// Hides a value from the optimiser, so that a mask derived from it is not
// turned back into a branch.
inline uint32_t valueBarrier(uint32_t x) {
  volatile uint32_t v = x;
  return v;
}

// 0xFF when a and b are equal, 0 otherwise, reading every byte of both.
uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  diff = valueBarrier(diff);
  return static_cast<uint8_t>((diff - 1) >> 8);  // diff <= 255: borrow only for 0
}

// ---------------------------------------------------------------------------
// K-PKE (section 5)

struct PublicKey {
  PolyVec tHat;
  std::array<uint8_t, 32> rho;
};

// Reads t-hat and rho from an encapsulation key. Coefficients of 4096 > x >=
// q are reduced (FIPS 203 ByteDecode_12); encapsulate refuses them first.
void parsePublicKey(std::span<const uint8_t, kEncapsulationKeySize> ek, PublicKey& pk) {
  for (std::size_t i = 0; i < kK; ++i) decodeReduced(polyBytes(ek, i), pk.tHat[i]);
  std::copy(ek.end() - 32, ek.end(), pk.rho.begin());
}

// K-PKE.Encrypt (Algorithm 14) with the transposed matrix already sampled.
void pkeEncrypt(const PublicKey& pk, const Matrix& aTransposed, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, std::span<uint8_t, kCiphertextSize> ct) {
  PolyVec y, e1, u{};
  Poly e2, v{}, mu;
  WipeOnExit wipe(y, e1, u, e2, v, mu);
  uint8_t n = 0;
  for (auto& p : y) sampleNoise(p, r, n++);
  for (auto& p : e1) sampleNoise(p, r, n++);
  sampleNoise(e2, r, n++);
  for (auto& p : y) ntt(p);

  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(u[i], aTransposed[i][j], y[j]);
    finishSum(u[i]);
    inverseNtt(u[i]);
    addTo(u[i], e1[i]);
  }
  for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(v, pk.tHat[j], y[j]);
  finishSum(v);
  inverseNtt(v);
  addTo(v, e2);
  // mu = Decompress_1(ByteDecode_1(m)): each bit times round(q / 2).
  for (std::size_t i = 0; i < kN; ++i) {
    mu[i] = decompressValue((m[i / 8] >> (i % 8)) & 1, 1);
  }
  addTo(v, mu);

  for (std::size_t i = 0; i < kK; ++i) {
    for (auto& c : u[i]) c = compressValue(c, kDu);
    byteEncode<kDu>(u[i], std::span<uint8_t, 32 * kDu>(ct.data() + i * 32 * kDu, 32 * kDu));
  }
  for (auto& c : v) c = compressValue(c, kDv);
  byteEncode<kDv>(v, ct.subspan<kCompressedUSize, kCompressedVSize>());
}

// K-PKE.Decrypt (Algorithm 15): dkPke holds ByteEncode_12(s-hat).
void pkeDecrypt(std::span<const uint8_t, kPkeSecretKeySize> dkPke,
                std::span<const uint8_t, kCiphertextSize> ct, std::span<uint8_t, 32> m) {
  PolyVec sHat, u;
  Poly w{}, v;
  WipeOnExit wipe(sHat, u, w, v);
  for (std::size_t i = 0; i < kK; ++i) {
    byteDecode<kDu>(std::span<const uint8_t, 32 * kDu>(ct.data() + i * 32 * kDu, 32 * kDu),
                    u[i]);
    for (auto& c : u[i]) c = decompressValue(c, kDu);
    ntt(u[i]);
    decodeReduced(polyBytes(dkPke, i), sHat[i]);
    multiplyAccumulate(w, sHat[i], u[i]);
  }
  finishSum(w);
  inverseNtt(w);
  byteDecode<kDv>(ct.subspan<kCompressedUSize, kCompressedVSize>(), v);
  for (std::size_t i = 0; i < kN; ++i) {
    w[i] = compressValue(subMod(decompressValue(v[i], kDv), w[i]), 1);
  }
  byteEncode<1>(w, m);
}

// G(a || b) = SHA3-512, split into its two 32-byte halves.
void hashG(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 32> first,
           std::span<uint8_t, 32> second) {
  Sha3_512 g;
  g.absorb(a);
  g.absorb(b);
  std::array<uint8_t, 64> out;
  g.finish(out);
  std::copy(out.begin(), out.begin() + 32, first.begin());
  std::copy(out.begin() + 32, out.end(), second.begin());
  OPENSSL_cleanse(out.data(), out.size());
}

// ML-KEM.Encaps_internal (Algorithm 17) for an encapsulation key whose hash is
// `ekHash`; also the re-encryption inside decapsulation.
void encapsulateInternal(const PublicKey& pk, std::span<const uint8_t, 32> ekHash,
                         std::span<const uint8_t, 32> m, std::span<uint8_t, kCiphertextSize> ct,
                         std::span<uint8_t, 32> key) {
  std::array<uint8_t, 32> r;
  WipeOnExit wipe(r);
  hashG(m, ekHash, key, r);
  Matrix aTransposed;
  sampleMatrix(aTransposed, pk.rho, /*transposed=*/true);
  pkeEncrypt(pk, aTransposed, m, r, ct);
}

}  // namespace

KeyPair generateKeyPair(std::span<const uint8_t, kSeedSize> seed) {
  KeyPair pair;
  auto& ek = pair.encapsulationKey;
  auto dk = pair.decapsulationKey.span();
  const auto d = seed.first<32>();
  const auto z = seed.last<32>();

  // K-PKE.KeyGen (Algorithm 13): (rho, sigma) = G(d || k).
  std::array<uint8_t, 32> rho, sigma;
  PolyVec s, e, tHat{};
  WipeOnExit wipe(sigma, s, e);
  const uint8_t k = kK;
  hashG(d, std::span(&k, 1), rho, sigma);
  Matrix a;
  sampleMatrix(a, rho, /*transposed=*/false);
  uint8_t n = 0;
  for (auto& p : s) sampleNoise(p, sigma, n++);
  for (auto& p : e) sampleNoise(p, sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(tHat[i], a[i][j], s[j]);
    finishSum(tHat[i]);
    addTo(tHat[i], e[i]);
  }

  // ek = ByteEncode_12(t-hat) || rho; dk = ByteEncode_12(s-hat) || ek || H(ek) || z.
  for (std::size_t i = 0; i < kK; ++i) {
    byteEncode<12>(tHat[i], std::span<uint8_t, kPolyBytes>(ek.data() + i * kPolyBytes,
                                                            kPolyBytes));
    byteEncode<12>(s[i], std::span<uint8_t, kPolyBytes>(dk.data() + i * kPolyBytes, kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.end() - 32);
  std::copy(ek.begin(), ek.end(), dk.begin() + kDkEkOffset);
  const auto ekHash = sha3_256(ek);
  std::copy(ekHash.begin(), ekHash.end(), dk.begin() + kDkHashOffset);
  std::copy(z.begin(), z.end(), dk.begin() + kDkZOffset);
  return pair;
}

Result<KeyPair> generateKeyPair() {
  SecretBytes<kSeedSize> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error("ML-KEM-768 key generation: the random source failed");
  }
  return generateKeyPair(seed.span());
}

Result<void> checkEncapsulationKey(std::span<const uint8_t, kEncapsulationKeySize> ek) {
  // The key is public, so this check may branch.
  for (std::size_t i = 0; i < kK; ++i) {
    Poly f;
    byteDecode<12>(polyBytes(ek, i), f);
    for (uint16_t c : f) {
      if (c >= kQ) return Error("ML-KEM-768 encapsulation key has a coefficient not below q");
    }
  }
  return {};
}

Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                  std::span<const uint8_t, kMessageSize> m) {
  if (auto check = checkEncapsulationKey(ek); !check) return check.error();
  PublicKey pk;
  parsePublicKey(ek, pk);
  const auto ekHash = sha3_256(ek);
  Encapsulation out;
  encapsulateInternal(pk, ekHash, m, out.ciphertext, out.sharedSecret.span());
  return out;
}

Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek) {
  SecretBytes<kMessageSize> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    return Error("ML-KEM-768 encapsulation: the random source failed");
  }
  return encapsulate(ek, m.span());
}

Result<DecapsulationKey> decapsulationKeyFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kDecapsulationKeySize) {
    return Error(fmt::format("ML-KEM-768 decapsulation key is {} bytes long, not {}", bytes.size(),
                             kDecapsulationKeySize));
  }
  const auto ekHash = sha3_256(bytes.subspan(kDkEkOffset, kEncapsulationKeySize));
  if (!std::equal(ekHash.begin(), ekHash.end(), bytes.begin() + kDkHashOffset)) {
    return Error("ML-KEM-768 decapsulation key does not hold the hash of its encapsulation key");
  }
  return DecapsulationKey(bytes.first<kDecapsulationKeySize>());
}

SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> ct) {
  const auto bytes = dk.span();
  const auto dkPke = bytes.first<kPkeSecretKeySize>();
  const auto ek = bytes.subspan<kDkEkOffset, kEncapsulationKeySize>();
  const auto ekHash = bytes.subspan<kDkHashOffset, 32>();
  const auto z = bytes.subspan<kDkZOffset, 32>();

  // Algorithm 18: m' = Decrypt(ct), (K', r') = G(m' || h), c' = Encrypt(m', r').
  std::array<uint8_t, 32> mPrime, kPrime;
  Ciphertext ctPrime;
  WipeOnExit wipe(mPrime, kPrime, ctPrime);
  pkeDecrypt(dkPke, ct, mPrime);
  PublicKey pk;
  parsePublicKey(ek, pk);
  encapsulateInternal(pk, ekHash, mPrime, ctPrime, kPrime);

  // K-bar = J(z || c) = SHAKE256(z || c, 32), computed whether or not it is
  // used, then chosen under a mask: out = K-bar ^ (mask & (K' ^ K-bar)).
  SharedSecret out;
  Shake256 j;
  j.absorb(z);
  j.absorb(ct);
  j.squeeze(out.span());
  const uint8_t mask = equalMask(ct, ctPrime);
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    out.data()[i] ^= mask & (kPrime[i] ^ out.data()[i]);
  }
  return out;
}

namespace detail {

uint16_t montgomeryMultiply(uint16_t a, uint16_t b) { return mulMont(a, b); }
uint16_t compress(uint16_t x, unsigned d) { return compressValue(x, d); }
uint16_t decompress(uint16_t y, unsigned d) { return decompressValue(y, d); }

}  // namespace detail
}  // namespace vexa::tls::mlkem768
