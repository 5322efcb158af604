// RandomSource: the seeded stream against SHAKE256 answers of Python's
// hashlib, the exactness of uniform() and chance() on scripted words, and
// their distributions over a long seeded run (deterministic, so never flaky).
#include "tls/crypto/random_source.hpp"

#include "tls/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace vexa::tls {
namespace {

using test::toHex;

// Hands out the given 64-bit words, big-endian, and fails the test when a
// draw asks for more.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> words) {
    for (uint64_t w : words) {
      for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(w >> shift));
    }
  }
  void fill(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size()) throw std::logic_error("scripted words used up");
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
  }
  std::size_t wordsLeft() const { return bytes_.size() / 8; }

 private:
  std::deque<uint8_t> bytes_;
};

std::array<uint8_t, 32> countingSeed() {
  std::array<uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

TEST(SeededRandom, IsTheShake256StreamOfTheSeedHoweverTheDrawsAreSplit) {
  // hashlib.shake_256(bytes(range(32))).hexdigest(48)
  const std::string expected =
      "69f07c8840ce80024db30939882c3d5bbc9c98b3e31e4513ebd2ca9b4503cdd3"
      "c9c90742452c7173d4a75ac49163e14e";
  SeededRandom whole(countingSeed());
  std::array<uint8_t, 48> all;
  whole.fill(all);
  EXPECT_EQ(toHex(all), expected);

  SeededRandom pieces(countingSeed());
  std::array<uint8_t, 48> split;
  const std::span<uint8_t> out(split);
  pieces.fill(out.subspan(0, 1));
  pieces.fill(out.subspan(1, 0));
  pieces.fill(out.subspan(1, 30));
  pieces.fill(out.subspan(31));
  EXPECT_EQ(toHex(split), expected);

  auto seed = countingSeed();
  seed[31] ^= 1;
  SeededRandom other(seed);
  std::array<uint8_t, 48> different;
  other.fill(different);
  EXPECT_NE(toHex(different), expected);
}

// The child is the stream of the source's next 32 bytes: a child that
// ignored its source, or took other bytes of it, has another stream.
TEST(SeededRandom, FromSourceTakesItsSeedFromTheSource) {
  struct Case {
    const char* name;
    std::vector<uint64_t> words;  // the source's bytes, 8 at a time
  };
  const Case cases[] = {
      {"counting bytes", {0x0001020304050607, 0x08090a0b0c0d0e0f, 0x1011121314151617,
                          0x18191a1b1c1d1e1f, 0xffffffffffffffff}},
      {"zeros", {0, 0, 0, 0, 0xffffffffffffffff}},
      {"one bit", {0, 0, 0, 1, 0xffffffffffffffff}},
  };
  std::vector<std::array<uint8_t, 16>> children;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom source(c.words);
    SeededRandom child = SeededRandom::fromSource(source);
    EXPECT_EQ(source.wordsLeft(), 1u) << "the seed is the source's next 32 bytes";

    std::array<uint8_t, 32> seed;
    ScriptedRandom(c.words).fill(seed);
    SeededRandom expected(seed);
    std::array<uint8_t, 16> got, want;
    child.fill(got);
    expected.fill(want);
    EXPECT_EQ(toHex(got), toHex(want));
    children.push_back(got);
  }
  // Different sources, different children (one bit apart included).
  EXPECT_NE(children[0], children[1]);
  EXPECT_NE(children[1], children[2]);
}

TEST(SystemRandom, FillsWithFreshBytes) {
  SystemRandom random;
  std::array<uint8_t, 32> a{}, b{};
  random.fill(a);
  random.fill(b);
  EXPECT_NE(a, b);
  random.fill(std::span<uint8_t>());  // nothing to do
}

TEST(RandomSourceUniform, RejectsTheWordsThatWouldBiasTheResult) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<uint64_t> words;
    uint64_t expected;
    std::size_t wordsUsed;
  };
  const uint64_t kMax = ~uint64_t{0};
  const Case cases[] = {
      // 2^64 mod 3 == 1: only the top word 2^64 - 1 is refused.
      {"n = 3, top word refused", 3, {kMax, 5}, 2, 2},
      {"n = 3, word below the limit", 3, {kMax - 1, 0}, (kMax - 1) % 3, 1},
      // A power of two divides 2^64: nothing is refused.
      {"n = 16, nothing refused", 16, {kMax}, 15, 1},
      {"n = 1", 1, {12345}, 0, 1},
      // n = 2^63 + 1: the limit is 2^63 + 1, so words at or above it retry.
      {"n = 2^63 + 1, upper half refused", (uint64_t{1} << 63) + 1,
       {uint64_t{1} << 63 | 1, uint64_t{1} << 63}, uint64_t{1} << 63, 2},
      {"n = 2^64 - 1", kMax, {kMax, kMax - 1}, kMax - 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.words);
    EXPECT_EQ(random.uniform(c.n), c.expected);
    EXPECT_EQ(c.words.size() - random.wordsLeft(), c.wordsUsed);
  }
  ScriptedRandom random({});
  EXPECT_THROW(random.uniform(0), std::invalid_argument);
}

TEST(RandomSourceChance, ComparesTheWordsWithTheBinaryExpansionOfP) {
  struct Case {
    const char* name;
    double p;
    std::vector<uint64_t> words;
    bool expected;
    std::size_t wordsUsed;
  };
  const uint64_t kQuarter = uint64_t{1} << 62;  // 0.25 as 64 fraction bits
  // 3 * 2^-70: the first 64 fraction bits are zero, the next are 0x0C00...
  const double tiny = std::ldexp(3.0, -70);
  const uint64_t tinySecond = uint64_t{3} << 58;
  const Case cases[] = {
      {"0 never, no draw", 0.0, {}, false, 0},
      {"1 always, no draw", 1.0, {}, true, 0},
      {"0.25, just below", 0.25, {kQuarter - 1}, true, 1},
      {"0.25, equal: U >= p", 0.25, {kQuarter}, false, 1},
      {"0.25, above", 0.25, {~uint64_t{0}}, false, 1},
      {"3*2^-70, first word above", tiny, {1}, false, 1},
      {"3*2^-70, tie then below", tiny, {0, tinySecond - 1}, true, 2},
      {"3*2^-70, tie then equal", tiny, {0, tinySecond}, false, 2},
      {"smallest subnormal, first word zero then above", 4.9406564584124654e-324,
       {0, 1}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.words);
    EXPECT_EQ(random.chance(c.p), c.expected);
    EXPECT_EQ(c.words.size() - random.wordsLeft(), c.wordsUsed);
  }
  ScriptedRandom random({});
  for (double bad : {-0.1, 1.0000001, std::nan("")}) {
    EXPECT_THROW(random.chance(bad), std::invalid_argument) << bad;
  }
}

// Frequencies over a long seeded run stay within five standard deviations
// of the expected counts.
TEST(RandomSourceDistribution, UniformChanceAndShuffleAreEven) {
  SeededRandom random(countingSeed());
  constexpr int kDraws = 60000;

  std::array<int, 6> faces{};
  for (int i = 0; i < kDraws; ++i) ++faces[random.uniform(6)];
  const double faceMean = kDraws / 6.0;
  const double faceSd = std::sqrt(kDraws * (1.0 / 6) * (5.0 / 6));
  for (int count : faces) EXPECT_NEAR(count, faceMean, 5 * faceSd);

  for (double p : {0.04, 0.33, 0.71}) {
    int hits = 0;
    for (int i = 0; i < kDraws; ++i) hits += random.chance(p) ? 1 : 0;
    EXPECT_NEAR(hits, p * kDraws, 5 * std::sqrt(kDraws * p * (1 - p))) << p;
  }

  std::map<std::array<int, 3>, int> orders;
  for (int i = 0; i < kDraws; ++i) {
    std::array<int, 3> items{1, 2, 3};
    random.shuffle(std::span<int>(items));
    ++orders[items];
  }
  ASSERT_EQ(orders.size(), 6u);
  for (const auto& [order, count] : orders) EXPECT_NEAR(count, faceMean, 5 * faceSd);
}

}  // namespace
}  // namespace vexa::tls
