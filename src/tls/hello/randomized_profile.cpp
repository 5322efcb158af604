#include "tls/hello/randomized_profile.hpp"

#include "tls/crypto/key_exchange.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <algorithm>
#include <vector>

namespace vexa::tls {
namespace {

using K = ExtensionKind;

constexpr double kAlpnChance = 0.7;
constexpr double kTls13Chance = 0.4;
constexpr double kLowestTls10Chance = 0.5;  // with TLS 1.3: TLS 1.0, else TLS 1.2
constexpr double kDropScale = 0.4;          // the drop walk's 0.4 * j / n

constexpr double kEcdsaSha1Chance = 0.63;
constexpr double kEcdsaP521Chance = 0.59;
constexpr double kRsaPssSha256Chance = 0.51;
constexpr double kRsaPssLongerChance = 0.9;  // 0x0805 and 0x0806, given 0x0804

constexpr double kMlKemGroupChance = 0.71;
constexpr double kX25519GroupChance = 0.71;
constexpr double kSecp521r1GroupChance = 0.46;

constexpr double kPaddingChance = 0.62;
constexpr double kStatusRequestChance = 0.74;
constexpr double kSctChance = 0.46;
constexpr double kRenegotiationInfoChance = 0.75;
constexpr double kExtendedMasterSecretChance = 0.77;

constexpr double kSecp256r1ShareChance = 0.5;
constexpr double kMlKemShareChance = 0.5;
constexpr double kApplicationSettingsChance = 0.33;

// Signature schemes (RFC 8446 section 4.2.3).
constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
constexpr uint16_t kEcdsaSha1 = 0x0203;
constexpr uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;

bool isRc4(uint16_t suite) {
  return std::find(randomized::kRc4Suites.begin(), randomized::kRc4Suites.end(), suite) !=
         randomized::kRc4Suites.end();
}

// Step 3 of the draws (randomized_profile.hpp), before the filter.
std::vector<uint16_t> drawCipherSuites(RandomSource& random, bool tls13) {
  std::vector<uint16_t> tls12Only(randomized::kTls12OnlySuites.begin(),
                                  randomized::kTls12OnlySuites.end());
  std::vector<uint16_t> others(randomized::kOtherSuites.begin(), randomized::kOtherSuites.end());
  random.shuffle(std::span<uint16_t>(tls12Only));
  random.shuffle(std::span<uint16_t>(others));

  std::vector<uint16_t> suites;
  if (tls13) {
    std::vector<uint16_t> tls13Suites(randomized::kTls13Suites.begin(),
                                      randomized::kTls13Suites.end());
    random.shuffle(std::span<uint16_t>(tls13Suites));
    suites = std::move(tls13Suites);
    std::erase_if(others, isRc4);
  }
  suites.insert(suites.end(), tls12Only.begin(), tls12Only.end());
  suites.insert(suites.end(), others.begin(), others.end());

  // The drop walk: the suite at position j goes with probability
  // min(1, 0.4 * j / n); the first one always stays.
  const double n = static_cast<double>(suites.size());
  std::size_t j = 1;
  while (j < suites.size()) {
    const double p = std::min(1.0, kDropScale * static_cast<double>(j) / n);
    if (random.chance(p)) {
      suites.erase(suites.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      ++j;
    }
  }
  return suites;
}

// Step 4.
std::vector<uint16_t> drawSignatureAlgorithms(RandomSource& random, bool tls13) {
  std::vector<uint16_t> schemes{kEcdsaSecp256r1Sha256, kRsaPkcs1Sha256, kEcdsaSecp384r1Sha384,
                                kRsaPkcs1Sha384,       kRsaPkcs1Sha1,   kRsaPkcs1Sha512};
  if (random.chance(kEcdsaSha1Chance)) schemes.push_back(kEcdsaSha1);
  if (random.chance(kEcdsaP521Chance)) schemes.push_back(kEcdsaSecp521r1Sha512);
  if (random.chance(tls13 ? 1.0 : kRsaPssSha256Chance)) {
    schemes.push_back(kRsaPssRsaeSha256);
    if (random.chance(kRsaPssLongerChance)) {
      schemes.push_back(kRsaPssRsaeSha384);
      schemes.push_back(kRsaPssRsaeSha512);
    }
  }
  random.shuffle(std::span<uint16_t>(schemes));
  return schemes;
}

// Step 5.
std::vector<uint16_t> drawSupportedGroups(RandomSource& random, bool tls13) {
  std::vector<uint16_t> groups;
  if (tls13 && random.chance(kMlKemGroupChance)) groups.push_back(group::kX25519MlKem768);
  if (random.chance(tls13 ? 1.0 : kX25519GroupChance)) groups.push_back(group::kX25519);
  groups.push_back(group::kSecp256r1);
  groups.push_back(group::kSecp384r1);
  if (random.chance(kSecp521r1GroupChance)) groups.push_back(group::kSecp521r1);
  return groups;
}

}  // namespace

bool suiteAvailableHere(uint16_t suite) {
  const CipherSuite* row = findCipherSuite(suite);
  return row == nullptr || recordCipherAvailable(*row);
}

ClientHelloProfile drawRandomizedProfile(RandomSource& random, SuiteAvailable available) {
  ClientHelloProfile p;
  p.name = "randomized";
  p.legacyVersion = version::kTls12;
  p.sessionIdLength = 32;
  p.order = ExtensionOrder::kShuffleAll;

  // 1. ALPN.
  const bool alpn = random.chance(kAlpnChance);
  // 2. Versions.
  const bool tls13 = random.chance(kTls13Chance);
  if (tls13) {
    p.supportedVersions = {version::kTls13, version::kTls12};
    if (random.chance(kLowestTls10Chance)) {
      p.supportedVersions.push_back(version::kTls11);
      p.supportedVersions.push_back(version::kTls10);
    }
  }
  // 3. Cipher suites; the filter comes after every draw of the list.
  p.cipherSuites = drawCipherSuites(random, tls13);
  std::erase_if(p.cipherSuites, [&](uint16_t suite) { return !available(suite); });
  // 4, 5.
  p.signatureAlgorithms = drawSignatureAlgorithms(random, tls13);
  p.supportedGroups = drawSupportedGroups(random, tls13);

  // 6. Extensions: the five always sent, then those on coins.
  p.extensions = {K::kServerName, K::kSessionTicket, K::kSignatureAlgorithms, K::kEcPointFormats,
                  K::kSupportedGroups};
  if (alpn) {
    p.alpnProtocols = {"h2", "http/1.1"};
    p.extensions.push_back(K::kAlpn);
  }
  if (random.chance(tls13 ? 1.0 : kPaddingChance)) p.extensions.push_back(K::kPadding);
  if (random.chance(kStatusRequestChance)) p.extensions.push_back(K::kStatusRequest);
  if (random.chance(kSctChance)) p.extensions.push_back(K::kSignedCertificateTimestamp);
  if (random.chance(kRenegotiationInfoChance)) p.extensions.push_back(K::kRenegotiationInfo);
  if (random.chance(kExtendedMasterSecretChance)) {
    p.extensions.push_back(K::kExtendedMasterSecret);
  }

  // 7. TLS 1.3 only.
  if (tls13) {
    const bool secp256r1Share = random.chance(kSecp256r1ShareChance);
    const bool mlKemShare = random.chance(kMlKemShareChance);
    if (mlKemShare &&
        std::ranges::find(p.supportedGroups, group::kX25519MlKem768) != p.supportedGroups.end()) {
      p.keyShareGroups.push_back(group::kX25519MlKem768);
    }
    p.keyShareGroups.push_back(group::kX25519);
    if (secp256r1Share) p.keyShareGroups.push_back(group::kSecp256r1);
    p.extensions.push_back(K::kKeyShare);
    p.extensions.push_back(K::kPskKeyExchangeModes);
    p.extensions.push_back(K::kSupportedVersions);
    if (alpn && random.chance(kApplicationSettingsChance)) {
      p.applicationSettingsProtocols = {"h2"};
      p.extensions.push_back(K::kApplicationSettingsOld);
    }
  }
  return p;
}

RandomizedHello::RandomizedHello(std::span<const uint8_t, kSeedSize> seed,
                                 SuiteAvailable available)
    : random_(seed), profile_(drawRandomizedProfile(random_, available)) {}

}  // namespace vexa::tls
