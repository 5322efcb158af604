// The randomized ClientHello profile: a seed reproduces the whole hello; over
// 10,000 fixed seeds every hello keeps the profile's rules and each draw
// comes up as often as its probability says; the suite filter leaves the
// other draws alone; OpenSSL's server answers every hello with a ServerHello.
#include "tls/hello/randomized_profile.hpp"

#include "tls/crypto/key_exchange.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/hello/client_hello_parser.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/tls12_record_protection.hpp"
#include "tls/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::randomized_profile_test {
namespace {

using test::ParsedHello;
using test::parse;
using test::u16List;
using test::versionList;

constexpr std::size_t kSeeds = 10'000;
constexpr const char* kServerName = "proxy.example.test";

// Seed n: its number in the first four bytes, the rest fixed.
std::array<uint8_t, 32> seedOf(uint32_t n) {
  std::array<uint8_t, 32> s{};
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  s[31] = 0xA5;
  return s;
}

bool everySuite(uint16_t) { return true; }
bool noRc4(uint16_t suite) { return suite != 0x0005 && suite != 0xC011 && suite != 0xC007; }

ClientHelloState buildFrom(RandomizedHello& hello) {
  auto state = buildClientHello(hello.profile(), kServerName, hello.random());
  if (!state) throw std::runtime_error(state.error().message());
  return std::move(*state);
}

// One seed's profile and hello, drawn with every suite available so that
// the statistics do not depend on the machine's OpenSSL.
struct Draw {
  ClientHelloProfile profile;
  std::vector<uint8_t> message;
  ParsedHello hello;
};

const std::vector<Draw>& draws() {
  static const std::vector<Draw> all = [] {
    std::vector<Draw> out;
    out.reserve(kSeeds);
    for (uint32_t n = 0; n < kSeeds; ++n) {
      RandomizedHello hello(seedOf(n), everySuite);
      ClientHelloState state = buildFrom(hello);
      const std::vector<uint8_t> message(state.message().begin(), state.message().end());
      out.push_back({hello.profile(), message, parse(message)});
    }
    return out;
  }();
  return all;
}

bool has(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// True when `list` keeps the relative order of `order` (and holds nothing
// else).
bool inOrder(const std::vector<uint16_t>& list, const std::vector<uint16_t>& order) {
  auto next = order.begin();
  for (uint16_t v : list) {
    next = std::find(next, order.end(), v);
    if (next == order.end()) return false;
    ++next;
  }
  return true;
}

const std::vector<uint16_t> kTls12Only(randomized::kTls12OnlySuites.begin(),
                                       randomized::kTls12OnlySuites.end());
const std::vector<uint16_t> kOthers(randomized::kOtherSuites.begin(),
                                    randomized::kOtherSuites.end());
const std::vector<uint16_t> kTls13(randomized::kTls13Suites.begin(),
                                   randomized::kTls13Suites.end());

enum class SuiteClass { Tls13, Tls12Only, Other, Unknown };
SuiteClass classOf(uint16_t suite) {
  if (has(kTls13, suite)) return SuiteClass::Tls13;
  if (has(kTls12Only, suite)) return SuiteClass::Tls12Only;
  if (has(kOthers, suite)) return SuiteClass::Other;
  return SuiteClass::Unknown;
}

TEST(RandomizedHello, ASeedReproducesTheWholeHelloAndOtherSeedsDrawOthers) {
  for (uint32_t n : {0u, 1u, 77u}) {
    SCOPED_TRACE(n);
    RandomizedHello first(seedOf(n));
    RandomizedHello second(seedOf(n));
    const ClientHelloState a = buildFrom(first);
    const ClientHelloState b = buildFrom(second);
    EXPECT_TRUE(std::equal(a.message().begin(), a.message().end(), b.message().begin(),
                           b.message().end()));
    // The generator goes on identically after the hello (a second
    // ClientHello's key pair, the handshake's other draws).
    std::array<uint8_t, 16> afterA{}, afterB{};
    first.random().fill(afterA);
    second.random().fill(afterB);
    EXPECT_EQ(afterA, afterB);
  }
  // Different seeds: different profiles (the suite lists alone hardly ever
  // agree) and different randoms.
  std::set<std::vector<uint16_t>> suiteLists;
  std::set<std::vector<uint8_t>> randoms;
  for (uint32_t n = 0; n < 20; ++n) {
    suiteLists.insert(draws()[n].profile.cipherSuites);
    randoms.insert(draws()[n].hello.random);
  }
  EXPECT_GE(suiteLists.size(), 19u);
  EXPECT_EQ(randoms.size(), 20u);
}

// Every hello, parsed back with the project's reader, against the profile's
// rules (randomized_profile.hpp).
TEST(RandomizedHello, EveryDrawKeepsTheProfilesRules) {
  const std::set<uint16_t> kAllowedTypes{0x0000, 0x0005, 0x000A, 0x000B, 0x000D, 0x0010,
                                         0x0012, 0x0015, 0x0017, 0x0023, 0x002B, 0x002D,
                                         0x0033, 0x4469, 0xFF01};
  const std::vector<uint16_t> kBaseSchemes{0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601};
  const std::vector<uint16_t> kAllSchemes{0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601,
                                          0x0203, 0x0603, 0x0804, 0x0805, 0x0806};
  const std::vector<uint16_t> kGroupOrder{group::kX25519MlKem768, group::kX25519,
                                          group::kSecp256r1, group::kSecp384r1,
                                          group::kSecp521r1};
  const std::map<uint16_t, std::size_t> kShareSizes{
      {group::kX25519MlKem768, 1184 + 32}, {group::kX25519, 32}, {group::kSecp256r1, 65}};
  std::size_t padded = 0, paddingListedNotWritten = 0;

  for (std::size_t n = 0; n < draws().size(); ++n) {
    const Draw& d = draws()[n];
    const ParsedHello& h = d.hello;
    SCOPED_TRACE(n);
    ASSERT_TRUE(validateProfile(d.profile).ok());
    EXPECT_EQ(h.legacyVersion, 0x0303);
    EXPECT_EQ(h.sessionId.size(), 32u);
    EXPECT_EQ(h.compressionMethods, std::vector<uint8_t>{0});

    // Extensions: each at most once, only the profile's, the five always.
    const std::vector<uint16_t> types = h.types();
    const std::set<uint16_t> typeSet(types.begin(), types.end());
    ASSERT_EQ(typeSet.size(), types.size()) << "an extension appears twice";
    for (uint16_t t : types) ASSERT_TRUE(kAllowedTypes.count(t)) << t;
    for (uint16_t t : {0x0000, 0x0023, 0x000D, 0x000B, 0x000A}) ASSERT_TRUE(typeSet.count(t)) << t;

    // Versions.
    const bool tls13 = typeSet.count(0x002B) == 1;
    if (tls13) {
      const auto versions = versionList(h.body(0x002B));
      ASSERT_TRUE(versions == (std::vector<uint16_t>{0x0304, 0x0303}) ||
                  versions == (std::vector<uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
      EXPECT_EQ(h.body(0x002D), (std::vector<uint8_t>{0x01, 0x01}));  // psk_dhe_ke
    }
    ASSERT_EQ(typeSet.count(0x0033), tls13 ? 1u : 0u);
    ASSERT_EQ(typeSet.count(0x002D), tls13 ? 1u : 0u);

    // Cipher suites: the first never dropped, classes in order, RC4 never
    // with TLS 1.3, nothing twice, nothing unknown.
    const auto& suites = h.cipherSuites;
    ASSERT_FALSE(suites.empty());
    EXPECT_EQ(classOf(suites.front()), tls13 ? SuiteClass::Tls13 : SuiteClass::Tls12Only);
    ASSERT_EQ(std::set<uint16_t>(suites.begin(), suites.end()).size(), suites.size());
    SuiteClass previous = SuiteClass::Tls13;
    for (uint16_t s : suites) {
      const SuiteClass c = classOf(s);
      ASSERT_NE(c, SuiteClass::Unknown) << s;
      ASSERT_GE(static_cast<int>(c), static_cast<int>(previous)) << "suite classes out of order";
      previous = c;
      if (tls13) {
        ASSERT_FALSE(has({0x0005, 0xC011, 0xC007}, s));
      }
    }
    if (!tls13) {
      for (uint16_t s : suites) ASSERT_NE(classOf(s), SuiteClass::Tls13);
    }

    // signature_algorithms.
    const auto schemes = u16List(h.body(0x000D));
    ASSERT_EQ(std::set<uint16_t>(schemes.begin(), schemes.end()).size(), schemes.size());
    for (uint16_t s : kBaseSchemes) ASSERT_TRUE(has(schemes, s)) << s;
    for (uint16_t s : schemes) ASSERT_TRUE(has(kAllSchemes, s)) << s;
    ASSERT_EQ(has(schemes, 0x0805), has(schemes, 0x0806));
    if (has(schemes, 0x0805)) {
      ASSERT_TRUE(has(schemes, 0x0804));
    }
    if (tls13) {
      ASSERT_TRUE(has(schemes, 0x0804));
    }

    // supported_groups and key_share.
    const auto groups = u16List(h.body(0x000A));
    ASSERT_TRUE(inOrder(groups, kGroupOrder));
    ASSERT_TRUE(has(groups, group::kSecp256r1) && has(groups, group::kSecp384r1));
    if (tls13) {
      ASSERT_TRUE(has(groups, group::kX25519));
    }
    if (!tls13) {
      ASSERT_FALSE(has(groups, group::kX25519MlKem768));
    }
    if (tls13) {
      std::vector<uint16_t> shareGroups;
      for (const auto& share : test::keyShares(h.body(0x0033))) {
        shareGroups.push_back(share.group);
        ASSERT_TRUE(has(groups, share.group));
        ASSERT_EQ(share.share.size(), kShareSizes.at(share.group));
      }
      ASSERT_TRUE(has(shareGroups, group::kX25519));
      ASSERT_TRUE(inOrder(shareGroups, {group::kX25519MlKem768, group::kX25519,
                                        group::kSecp256r1}));
    }

    // ALPN and application_settings (17513, "h2", TLS 1.3 and ALPN only).
    const bool alpn = typeSet.count(0x0010) == 1;
    if (alpn) {
      EXPECT_EQ(h.body(0x0010), test::fromHex("000c02683208687474702f312e31"));
    }
    if (typeSet.count(0x4469)) {
      ASSERT_TRUE(tls13 && alpn);
      EXPECT_EQ(h.body(0x4469), test::fromHex("0003026832"));
    }

    // Padding: BoringSSL's rule over the handshake message with its header.
    const bool paddingListed = std::find(d.profile.extensions.begin(), d.profile.extensions.end(),
                                         ExtensionKind::kPadding) != d.profile.extensions.end();
    if (tls13) {
      ASSERT_TRUE(paddingListed);
    }
    if (const test::Extension* padding = h.find(0x0015)) {
      ASSERT_TRUE(paddingListed);
      ASSERT_TRUE(std::all_of(padding->body.begin(), padding->body.end(),
                              [](uint8_t b) { return b == 0; }));
      ASSERT_FALSE(padding->body.empty());
      const std::size_t unpadded = d.message.size() - 4 - padding->body.size();
      ASSERT_GT(unpadded, 255u);
      ASSERT_LT(unpadded, 512u);
      ASSERT_EQ(d.message.size(), std::max<std::size_t>(512, unpadded + 5));
      ++padded;
    } else if (paddingListed) {
      ASSERT_TRUE(d.message.size() <= 255 || d.message.size() >= 512) << d.message.size();
      ++paddingListedNotWritten;
    }
  }
  // Both sides of the padding rule came up.
  EXPECT_GT(padded, 100u);
  EXPECT_GT(paddingListedNotWritten, 100u);
}

// The distribution of the number of suites the drop walk keeps from a list
// of n, computed from the walk's definition: mean and variance.
std::pair<double, double> keptSuitesMoments(std::size_t n) {
  // weight[j][length]: probability that the walk stands at position j with
  // a list of `length`.
  std::vector<std::vector<double>> weight(n + 1, std::vector<double>(n + 1, 0.0));
  weight[1][n] = 1.0;
  double mean = 0, square = 0;
  for (std::size_t length = n; length >= 1; --length) {
    for (std::size_t j = 1; j <= length; ++j) {
      const double w = weight[j][length];
      if (w == 0) continue;
      if (j == length) {
        mean += w * static_cast<double>(length);
        square += w * static_cast<double>(length * length);
        continue;
      }
      const double p = std::min(1.0, 0.4 * static_cast<double>(j) / static_cast<double>(n));
      weight[j][length - 1] += w * p;
      weight[j + 1][length] += w * (1 - p);
    }
  }
  return {mean, square - mean * mean};
}

// Each draw's frequency over the 10,000 seeds against the profile's
// probability, within five standard deviations of a binomial count (the
// seeds are fixed, so the result is the same on every run).
TEST(RandomizedHello, DrawFrequenciesMatchTheProfilesProbabilities) {
  struct Tally {
    std::string name;
    double p;
    std::size_t trials = 0;
    double expectedHits = 0;  // for tallies whose p changes per hello
    double variance = 0;
    std::size_t hits = 0;
    void count(bool applies, bool hit) {
      if (!applies) return;
      ++trials;
      expectedHits += p;
      variance += p * (1 - p);
      if (hit) ++hits;
    }
    void countWith(double probability, bool hit) {
      ++trials;
      expectedHits += probability;
      variance += probability * (1 - probability);
      if (hit) ++hits;
    }
  };
  std::vector<Tally> tallies;
  auto tally = [&](std::string name, double p) -> Tally& {
    tallies.push_back({std::move(name), p});
    return tallies.back();
  };
  tallies.reserve(64);
  Tally& alpn = tally("ALPN", 0.7);
  Tally& tls13 = tally("TLS 1.3", 0.4);
  Tally& lowest10 = tally("lowest TLS 1.0, with TLS 1.3", 0.5);
  Tally& ecdsaSha1 = tally("0x0203", 0.63);
  Tally& ecdsaP521 = tally("0x0603", 0.59);
  Tally& pss256 = tally("0x0804 without TLS 1.3", 0.51);
  Tally& pssLonger = tally("0x0805 and 0x0806, with 0x0804", 0.9);
  Tally& mlkemGroup = tally("X25519MLKEM768 group, with TLS 1.3", 0.71);
  Tally& x25519Group = tally("x25519 group without TLS 1.3", 0.71);
  Tally& p521Group = tally("secp521r1 group", 0.46);
  Tally& padding = tally("padding listed without TLS 1.3", 0.62);
  Tally& status = tally("status_request", 0.74);
  Tally& sct = tally("signed_certificate_timestamp", 0.46);
  Tally& reneg = tally("renegotiation_info", 0.75);
  Tally& ems = tally("extended_master_secret", 0.77);
  Tally& p256Share = tally("secp256r1 share", 0.5);
  Tally& mlkemShare = tally("X25519MLKEM768 share, with the group offered", 0.5);
  Tally& alps = tally("application_settings, with TLS 1.3 and ALPN", 0.33);
  Tally& firstTls13 = tally("0x1301 first, with TLS 1.3", 1.0 / 3);
  Tally& firstTls12 = tally("0xc02f first, without TLS 1.3", 1.0 / 11);
  Tally& firstScheme = tally("0x0403 first among the schemes", 0);
  Tally& firstExtension = tally("server_name first among the extensions", 0);
  double keptSuites = 0;

  for (const Draw& d : draws()) {
    const ParsedHello& h = d.hello;
    auto sent = [&](uint16_t type) { return h.find(type) != nullptr; };
    auto listed = [&](ExtensionKind kind) {
      return std::find(d.profile.extensions.begin(), d.profile.extensions.end(), kind) !=
             d.profile.extensions.end();
    };
    const bool is13 = sent(0x002B);
    const auto schemes = u16List(h.body(0x000D));
    const auto groups = u16List(h.body(0x000A));
    alpn.count(true, sent(0x0010));
    tls13.count(true, is13);
    if (is13) lowest10.count(true, versionList(h.body(0x002B)).back() == 0x0301);
    ecdsaSha1.count(true, has(schemes, 0x0203));
    ecdsaP521.count(true, has(schemes, 0x0603));
    pss256.count(!is13, has(schemes, 0x0804));
    pssLonger.count(has(schemes, 0x0804), has(schemes, 0x0805));
    mlkemGroup.count(is13, has(groups, group::kX25519MlKem768));
    x25519Group.count(!is13, has(groups, group::kX25519));
    p521Group.count(true, has(groups, group::kSecp521r1));
    padding.count(!is13, listed(ExtensionKind::kPadding));
    status.count(true, sent(0x0005));
    sct.count(true, sent(0x0012));
    reneg.count(true, sent(0xFF01));
    ems.count(true, sent(0x0017));
    if (is13) {
      std::vector<uint16_t> shares;
      for (const auto& s : test::keyShares(h.body(0x0033))) shares.push_back(s.group);
      p256Share.count(true, has(shares, group::kSecp256r1));
      mlkemShare.count(has(groups, group::kX25519MlKem768), has(shares, group::kX25519MlKem768));
      alps.count(sent(0x0010), sent(0x4469));
    }
    firstTls13.count(is13, h.cipherSuites.front() == 0x1301);
    firstTls12.count(!is13, h.cipherSuites.front() == 0xC02F);
    firstScheme.countWith(1.0 / static_cast<double>(schemes.size()), schemes.front() == 0x0403);
    firstExtension.countWith(1.0 / static_cast<double>(h.extensions.size()),
                             h.extensions.front().type == 0x0000);
    keptSuites += static_cast<double>(h.cipherSuites.size());
  }

  for (const Tally& t : tallies) {
    SCOPED_TRACE(t.name);
    ASSERT_GT(t.trials, 500u);
    const double sigma = std::sqrt(t.variance);
    EXPECT_NEAR(static_cast<double>(t.hits), t.expectedHits, 5 * sigma)
        << t.hits << " of " << t.trials;
  }

  // The drop walk: the mean number of suites kept, against the walk's own
  // distribution (22 suites before the walk, with or without TLS 1.3).
  const auto [mean, variance] = keptSuitesMoments(22);
  const double n = static_cast<double>(draws().size());
  EXPECT_NEAR(keptSuites / n, mean, 5 * std::sqrt(variance / n));
  EXPECT_GT(mean, 10.0);
  EXPECT_LT(mean, 20.0);
}

// The suite filter runs after every draw: with RC4 unavailable the hello is
// the same but for the RC4 suites, the client random and the extension order
// included.
TEST(RandomizedHello, UnavailableSuitesLeaveAfterTheDraws) {
  std::size_t withRc4 = 0;
  for (uint32_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    RandomizedHello all(seedOf(n), everySuite);
    RandomizedHello filtered(seedOf(n), noRc4);
    const ParsedHello a = parse(buildFrom(all).message());
    const ParsedHello b = parse(buildFrom(filtered).message());
    std::vector<uint16_t> expected = a.cipherSuites;
    std::erase_if(expected, [](uint16_t s) { return !noRc4(s); });
    if (expected.size() != a.cipherSuites.size()) ++withRc4;
    EXPECT_EQ(b.cipherSuites, expected);
    EXPECT_EQ(b.random, a.random);
    EXPECT_EQ(b.types(), a.types());
    for (const auto& e : a.extensions) {
      if (e.type != 0x0015) {
        EXPECT_EQ(b.body(e.type), e.body) << e.type;
      }
    }
  }
  EXPECT_GT(withRc4, 50u);
}

// The profile's suite classes agree with the engine's table, and the
// process's filter refuses exactly the suites whose record cipher cannot run
// here.
TEST(RandomizedHello, SuiteListsAgreeWithTheEnginesTable) {
  for (uint16_t id : kTls13) {
    const CipherSuite* row = findCipherSuite(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_TRUE(row->isTls13()) << id;
    EXPECT_TRUE(suiteAvailableHere(id)) << id;
  }
  for (uint16_t id : kTls12Only) {
    const CipherSuite* row = findCipherSuite(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->minVersion, version::kTls12) << id;
    EXPECT_EQ(row->maxVersion, version::kTls12) << id;
    EXPECT_TRUE(suiteAvailableHere(id)) << id;
  }
  for (uint16_t id : kOthers) {
    const CipherSuite* row = findCipherSuite(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->minVersion, version::kTls10) << id;
    EXPECT_EQ(row->maxVersion, version::kTls12) << id;
    EXPECT_EQ(row->cipher == BulkCipher::Rc4, !noRc4(id)) << id;
    EXPECT_EQ(suiteAvailableHere(id), recordCipherAvailable(*row)) << id;
    if (row->cipher != BulkCipher::Rc4) {
      EXPECT_TRUE(suiteAvailableHere(id)) << id;
    }
  }
}

// ------------------------------------------------ OpenSSL's server's view

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Feeds one ClientHello, in one record, to an OpenSSL server through memory
// BIOs; returns the server's version when its answer starts with a
// ServerHello, 0 otherwise (with OpenSSL's reason in `why`).
int serverHelloVersion(SSL_CTX* ctx, std::span<const uint8_t> message, std::string& why) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  std::vector<uint8_t> record{0x16, 0x03, 0x01, static_cast<uint8_t>(message.size() >> 8),
                             static_cast<uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  BIO_write(in, record.data(), static_cast<int>(record.size()));
  const int r = SSL_do_handshake(ssl.get());
  const int error = SSL_get_error(ssl.get(), r);
  if (error != SSL_ERROR_WANT_READ) {
    why = ERR_error_string(ERR_get_error(), nullptr);
    ERR_clear_error();
    return 0;
  }
  const uint8_t* answer = nullptr;
  const long length = BIO_get_mem_data(out, &answer);
  // Record header (type 22), then handshake type 2.
  if (length < 6 || answer[0] != 0x16 || answer[5] != 0x02) {
    why = "no ServerHello";
    return 0;
  }
  return SSL_version(ssl.get());
}

TEST(RandomizedHello, OpenSslsServerAnswersEveryHelloWithAServerHello) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(ctx);
  // Both key types, so that every suite list finds a certificate; the
  // first suite, never dropped, is one OpenSSL has.
  const auto& pki = test::testPki();
  for (const auto* id : {&pki.ecdsa, &pki.rsa}) {
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), id->cert.string().c_str(), SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), id->key.string().c_str(), SSL_FILETYPE_PEM),
              1);
  }
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  std::size_t tls13 = 0;
  for (std::size_t n = 0; n < draws().size(); ++n) {
    SCOPED_TRACE(n);
    const Draw& d = draws()[n];
    std::string why;
    const int version = serverHelloVersion(ctx.get(), d.message, why);
    ASSERT_NE(version, 0) << why;
    const bool offers13 = d.hello.find(0x002B) != nullptr;
    EXPECT_EQ(version, offers13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (offers13) ++tls13;
  }
  EXPECT_GT(tls13, 3000u);
}

}  // namespace
}  // namespace vexa::tls::randomized_profile_test
