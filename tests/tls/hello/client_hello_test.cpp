// The ClientHello builder: the Chrome 133 hello parsed back field by field,
// what changes and what stays between connections, reproduction from a seed,
// the GREASE scheme, padding, the second ClientHello after a
// HelloRetryRequest, profile checks, and a structural comparison with a real
// browser's hello (data/chromium-156-clienthello.hex).
#include "tls/hello/client_hello.hpp"

#include "tls/hello/client_hello_parser.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"

#include "common/byte_reader.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::toHex;
using test::Extension;
using test::ParsedHello;
using test::parse;
using test::u16List;
using test::versionList;
using test::keyShares;
using test::echFields;
using test::EchFields;

// ----------------------------------------------------------------- helpers

std::array<uint8_t, 32> seed(uint8_t n) {
  std::array<uint8_t, 32> s{};
  s[0] = n;
  s[31] = 0x5A;
  return s;
}

ClientHelloState build(const ClientHelloProfile& profile, std::string_view name,
                       RandomSource& random) {
  auto state = buildClientHello(profile, name, random);
  if (!state) throw std::runtime_error(state.error().message());
  return std::move(*state);
}

ClientHelloState buildSeeded(uint8_t n, std::string_view name = "proxy.example.test",
                             const ClientHelloProfile& profile = chrome133Profile()) {
  SeededRandom random(seed(n));
  return build(profile, name, random);
}

std::vector<uint8_t> bytes(std::string_view hex) { return fromHex(hex); }

std::vector<uint8_t> chromiumHello() {
  const std::string path =
      (vexa::test::besideTestProgram(VEXA_TESTDATA_DIR) / "chromium-156-clienthello.hex").string();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = text.str();
  hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return std::isspace(c); }),
            hex.end());
  return fromHex(hex);
}

const std::vector<uint16_t> kChromeSuites{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F,
                                          0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013,
                                          0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const std::vector<uint16_t> kChromeSignatureAlgorithms{0x0403, 0x0804, 0x0401, 0x0503,
                                                       0x0805, 0x0501, 0x0806, 0x0601};
const std::multiset<uint16_t> kChromeExtensionTypes{
    kGrease, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005,
    0x000D,  0x0012, 0x0033, 0x002D, 0x002B, 0x001B, 0x44CD, 0xFE0D, kGrease};

// --------------------------------------------------------- Chrome 133 hello

TEST(ChromeClientHello, CarriesEveryFieldOfTheProfile) {
  const ClientHelloState state = buildSeeded(1);
  const ParsedHello h = parse(state.message());
  const GreaseValues& g = state.grease();

  EXPECT_EQ(h.legacyVersion, 0x0303);
  EXPECT_EQ(toHex(h.random), toHex(state.random()));
  ASSERT_EQ(h.sessionId.size(), 32u);
  EXPECT_EQ(toHex(h.sessionId), toHex(state.sessionId()));
  std::vector<uint16_t> suites{g[GreaseSlot::kCipherSuite]};
  suites.insert(suites.end(), kChromeSuites.begin(), kChromeSuites.end());
  EXPECT_EQ(h.cipherSuites, suites);
  EXPECT_EQ(h.compressionMethods, bytes("00"));

  // GREASE first (empty) and last (one zero byte), with different values.
  ASSERT_EQ(h.extensions.size(), 18u);
  EXPECT_EQ(h.extensions.front().type, g[GreaseSlot::kExtension1]);
  EXPECT_TRUE(h.extensions.front().body.empty());
  EXPECT_EQ(h.extensions.back().type, g[GreaseSlot::kExtension2]);
  EXPECT_EQ(h.extensions.back().body, bytes("00"));
  EXPECT_NE(h.extensions.front().type, h.extensions.back().type);
  EXPECT_EQ(h.typeSet(), kChromeExtensionTypes);

  // Each extension's body.
  EXPECT_EQ(toHex(h.body(0x0000)), "0015000012" + toHex(std::vector<uint8_t>(
                                                          {'p', 'r', 'o', 'x', 'y', '.', 'e', 'x',
                                                           'a', 'm', 'p', 'l', 'e', '.', 't', 'e',
                                                           's', 't'})));
  EXPECT_TRUE(h.body(0x0017).empty());   // extended_master_secret
  EXPECT_EQ(h.body(0xFF01), bytes("00"));  // renegotiation_info
  EXPECT_EQ(u16List(h.body(0x000A)),
            (std::vector<uint16_t>{g[GreaseSlot::kGroup], 0x11EC, 0x001D, 0x0017, 0x0018}));
  EXPECT_EQ(h.body(0x000B), bytes("0100"));  // uncompressed
  EXPECT_TRUE(h.body(0x0023).empty());       // session_ticket
  EXPECT_EQ(h.body(0x0010), bytes("000c02683208687474702f312e31"));  // "h2", "http/1.1"
  EXPECT_EQ(h.body(0x0005), bytes("0100000000"));                   // OCSP
  EXPECT_EQ(u16List(h.body(0x000D)), kChromeSignatureAlgorithms);
  EXPECT_TRUE(h.body(0x0012).empty());  // signed_certificate_timestamp
  EXPECT_EQ(h.body(0x002D), bytes("0101"));  // psk_dhe_ke
  EXPECT_EQ(versionList(h.body(0x002B)),
            (std::vector<uint16_t>{g[GreaseSlot::kVersion], 0x0304, 0x0303}));
  EXPECT_EQ(h.body(0x001B), bytes("020002"));      // brotli
  EXPECT_EQ(h.body(0x44CD), bytes("0003026832"));  // application_settings "h2"

  const auto shares = keyShares(h.body(0x0033));
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[0].group, g[GreaseSlot::kGroup]);
  EXPECT_EQ(shares[0].share, bytes("00"));
  EXPECT_EQ(shares[1].group, 0x11EC);
  EXPECT_EQ(shares[1].share.size(), 1216u);
  EXPECT_EQ(shares[2].group, 0x001D);
  EXPECT_EQ(shares[2].share.size(), 32u);
  for (std::size_t i = 1; i < 3; ++i) {
    const KeyExchange* exchange = state.keyExchange(shares[i].group);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(toHex(exchange->publicShare()), toHex(shares[i].share));
  }

  const EchFields ech = echFields(h.body(0xFE0D));
  EXPECT_EQ(ech.type, 0);     // outer
  EXPECT_EQ(ech.kdf, 1);      // HKDF-SHA256
  EXPECT_EQ(ech.aead, 1);     // AES-128-GCM
  EXPECT_EQ(ech.enc.size(), 32u);
  EXPECT_TRUE(ech.payload.size() == 144 || ech.payload.size() == 176 ||
              ech.payload.size() == 208 || ech.payload.size() == 240)
      << ech.payload.size();

  // The state: what the server's answer is checked against.
  EXPECT_EQ(state.cipherSuites(), kChromeSuites);
  EXPECT_EQ(state.supportedGroups(), (std::vector<uint16_t>{0x11EC, 0x001D, 0x0017, 0x0018}));
  EXPECT_EQ(state.signatureAlgorithms(), kChromeSignatureAlgorithms);
  EXPECT_EQ(state.supportedVersions(), (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(state.alpnProtocols(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(state.applicationSettingsType(), std::optional<uint16_t>(17613));
  EXPECT_EQ(state.applicationSettingsProtocols(), std::vector<std::string>{"h2"});
  EXPECT_EQ(state.certificateCompressionAlgorithms(), std::vector<uint16_t>{2});
  EXPECT_EQ(state.keyShareGroups(), (std::vector<uint16_t>{0x11EC, 0x001D}));
  EXPECT_EQ(state.serverName(), "proxy.example.test");
  EXPECT_EQ(state.keyExchange(0x0017), nullptr);
  EXPECT_EQ(state.keyExchange(g[GreaseSlot::kGroup]), nullptr);
  std::vector<uint16_t> sentTypes;
  for (const auto& e : h.extensions) {
    if (!isGrease(e.type)) sentTypes.push_back(e.type);
  }
  EXPECT_EQ(state.extensionTypes(), sentTypes);
  EXPECT_FALSE(state.sentExtension(g[GreaseSlot::kExtension1]));
  EXPECT_FALSE(state.sentExtension(0x002C));  // no cookie before a HelloRetryRequest
  // A server picking a GREASE value picks something not offered.
  EXPECT_FALSE(state.offersCipherSuite(g[GreaseSlot::kCipherSuite]));
  EXPECT_FALSE(state.offersGroup(g[GreaseSlot::kGroup]));
  EXPECT_FALSE(state.offersVersion(g[GreaseSlot::kVersion]));
  EXPECT_TRUE(state.offersVersion(0x0304));
  EXPECT_FALSE(state.offersVersion(0x0302));
  EXPECT_FALSE(state.answeredHelloRetryRequest());
}

TEST(ChromeClientHello, TwoConnectionsOfferTheSameButDrawAnew) {
  const ClientHelloState a = buildSeeded(1);
  const ClientHelloState b = buildSeeded(2);
  const ParsedHello ha = parse(a.message());
  const ParsedHello hb = parse(b.message());

  // The same offer: suites apart from GREASE, the set of extensions.
  EXPECT_EQ(std::vector<uint16_t>(ha.cipherSuites.begin() + 1, ha.cipherSuites.end()),
            std::vector<uint16_t>(hb.cipherSuites.begin() + 1, hb.cipherSuites.end()));
  EXPECT_EQ(ha.typeSet(), hb.typeSet());
  EXPECT_EQ(a.extensionTypes().size(), b.extensionTypes().size());

  // Drawn anew: randoms, session ids, key shares, the order.
  EXPECT_NE(ha.random, hb.random);
  EXPECT_NE(ha.sessionId, hb.sessionId);
  EXPECT_NE(toHex(a.keyExchange(0x001D)->publicShare()),
            toHex(b.keyExchange(0x001D)->publicShare()));
  EXPECT_NE(a.extensionTypes(), b.extensionTypes());

  // Over a few connections every GREASE slot takes more than one value and
  // the GREASE extensions stay first and last.
  std::map<int, std::set<uint16_t>> valuesPerSlot;
  for (uint8_t n = 0; n < 12; ++n) {
    const ClientHelloState s = buildSeeded(n);
    const ParsedHello h = parse(s.message());
    EXPECT_TRUE(isGrease(h.extensions.front().type));
    EXPECT_TRUE(isGrease(h.extensions.back().type));
    for (std::size_t i = 1; i + 1 < h.extensions.size(); ++i) {
      EXPECT_FALSE(isGrease(h.extensions[i].type));
    }
    valuesPerSlot[0].insert(h.cipherSuites.front());
    valuesPerSlot[1].insert(h.extensions.front().type);
    valuesPerSlot[2].insert(h.extensions.back().type);
    valuesPerSlot[3].insert(versionList(h.body(0x002B)).front());
    valuesPerSlot[4].insert(u16List(h.body(0x000A)).front());
  }
  for (const auto& [slot, values] : valuesPerSlot) EXPECT_GT(values.size(), 1u) << slot;
}

TEST(ChromeClientHello, ASeedReproducesTheHelloByteForByte) {
  const ClientHelloState a = buildSeeded(7);
  const ClientHelloState b = buildSeeded(7);
  const ClientHelloState c = buildSeeded(8);
  EXPECT_EQ(toHex(a.message()), toHex(b.message()));
  EXPECT_NE(toHex(a.message()), toHex(c.message()));
}

// The GREASE draw: slots independent and uniform, the two extensions never
// equal. Seeded, so the counts are fixed.
TEST(Grease, ExtensionValuesDifferAndEverySlotCoversAllSixteenValues) {
  SeededRandom random(seed(3));
  constexpr int kDraws = 16000;
  std::array<std::map<uint16_t, int>, kGreaseSlotCount> counts;
  for (int i = 0; i < kDraws; ++i) {
    const GreaseValues g = GreaseValues::draw(random);
    ASSERT_NE(g[GreaseSlot::kExtension1], g[GreaseSlot::kExtension2]);
    for (std::size_t slot = 0; slot < kGreaseSlotCount; ++slot) {
      const uint16_t v = g[static_cast<GreaseSlot>(slot)];
      ASSERT_TRUE(isGrease(v)) << v;
      ++counts[slot][v];
    }
  }
  for (std::size_t slot = 0; slot < kGreaseSlotCount; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_EQ(counts[slot].size(), 16u);
    for (const auto& [value, count] : counts[slot]) {
      EXPECT_NEAR(count, kDraws / 16.0, 5 * std::sqrt(kDraws / 16.0)) << value;
    }
  }
  for (uint16_t v = 0; v < 0xFFFF; ++v) {
    const bool expected = (v >> 8) == (v & 0xFF) && (v & 0x0F) == 0x0A;
    ASSERT_EQ(isGrease(v), expected) << v;
  }
}

TEST(ChromeClientHello, EchPayloadTakesEachAllowedLengthAndEncIsACurvePoint) {
  std::set<std::size_t> lengths;
  for (uint8_t n = 0; n < 24; ++n) {
    const ClientHelloState s = buildSeeded(n);
    const EchFields ech = echFields(parse(s.message()).body(0xFE0D));
    lengths.insert(ech.payload.size());
    // An X25519 public key is below 2^255: its top bit (little-endian) is
    // clear, as it is in a browser's enc; 32 arbitrary bytes would set it
    // half of the time.
    EXPECT_EQ(ech.enc.back() & 0x80, 0);
  }
  EXPECT_EQ(lengths, (std::set<std::size_t>{144, 176, 208, 240}));
}

// ------------------------------------------------------ the real browser's

TEST(ChromeClientHello, HasTheStructureOfARealBrowsersHello) {
  const ParsedHello real = parse(chromiumHello());
  const ClientHelloState state = buildSeeded(5, "proxy.example.test");
  const ParsedHello ours = parse(state.message());

  EXPECT_EQ(ours.legacyVersion, real.legacyVersion);
  EXPECT_EQ(ours.sessionId.size(), real.sessionId.size());
  EXPECT_EQ(ours.compressionMethods, real.compressionMethods);
  ASSERT_TRUE(isGrease(real.cipherSuites.front()));
  EXPECT_TRUE(isGrease(ours.cipherSuites.front()));
  EXPECT_EQ(std::vector<uint16_t>(ours.cipherSuites.begin() + 1, ours.cipherSuites.end()),
            std::vector<uint16_t>(real.cipherSuites.begin() + 1, real.cipherSuites.end()));

  // The same extensions, but for the trust anchor identifiers of the newer
  // browser; GREASE first and last, the first empty, the last one zero byte,
  // the two different.
  std::multiset<uint16_t> realTypes = real.typeSet();
  ASSERT_EQ(realTypes.erase(0xCA34), 1u);
  EXPECT_EQ(ours.typeSet(), realTypes);
  for (const ParsedHello* h : {&real, &ours}) {
    EXPECT_TRUE(isGrease(h->extensions.front().type));
    EXPECT_TRUE(h->extensions.front().body.empty());
    EXPECT_TRUE(isGrease(h->extensions.back().type));
    EXPECT_EQ(h->extensions.back().body, bytes("00"));
    EXPECT_NE(h->extensions.front().type, h->extensions.back().type);
  }

  // Extensions without random content are identical, byte for byte (the
  // browser connected to the same name).
  for (uint16_t type : {0x0000, 0x0017, 0xFF01, 0x000B, 0x0023, 0x0010, 0x0005, 0x0012, 0x002D,
                        0x001B, 0x44CD}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(toHex(ours.body(type)), toHex(real.body(type)));
  }

  // Lists that start with GREASE: the same value in supported_groups and the
  // GREASE key share, and the same list after it.
  for (const ParsedHello* h : {&real, &ours}) {
    const auto groups = u16List(h->body(0x000A));
    const auto shares = keyShares(h->body(0x0033));
    ASSERT_TRUE(isGrease(groups.front()));
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares[0].group, groups.front());
    EXPECT_EQ(shares[0].share, bytes("00"));
    EXPECT_EQ(shares[1].group, 0x11EC);
    EXPECT_EQ(shares[1].share.size(), 1216u);
    EXPECT_EQ(shares[2].group, 0x001D);
    EXPECT_EQ(shares[2].share.size(), 32u);
    EXPECT_TRUE(isGrease(versionList(h->body(0x002B)).front()));
  }
  const auto realGroups = u16List(real.body(0x000A));
  const auto ourGroups = u16List(ours.body(0x000A));
  EXPECT_EQ(std::vector<uint16_t>(ourGroups.begin() + 1, ourGroups.end()),
            std::vector<uint16_t>(realGroups.begin() + 1, realGroups.end()));
  const auto realVersions = versionList(real.body(0x002B));
  const auto ourVersions = versionList(ours.body(0x002B));
  EXPECT_EQ(std::vector<uint16_t>(ourVersions.begin() + 1, ourVersions.end()),
            std::vector<uint16_t>(realVersions.begin() + 1, realVersions.end()));

  // signature_algorithms: the newer browser puts a GREASE value and three
  // ML-DSA schemes in front of the same eight.
  const auto realSchemes = u16List(real.body(0x000D));
  ASSERT_EQ(realSchemes.size(), 12u);
  EXPECT_TRUE(isGrease(realSchemes[0]));
  EXPECT_EQ(std::vector<uint16_t>(realSchemes.begin() + 1, realSchemes.begin() + 4),
            (std::vector<uint16_t>{0x0904, 0x0905, 0x0906}));
  EXPECT_EQ(std::vector<uint16_t>(realSchemes.begin() + 4, realSchemes.end()),
            u16List(ours.body(0x000D)));

  // encrypted_client_hello: the same layout and cipher suite.
  const EchFields realEch = echFields(real.body(0xFE0D));
  const EchFields ourEch = echFields(ours.body(0xFE0D));
  EXPECT_EQ(ourEch.type, realEch.type);
  EXPECT_EQ(ourEch.kdf, realEch.kdf);
  EXPECT_EQ(ourEch.aead, realEch.aead);
  EXPECT_EQ(ourEch.enc.size(), realEch.enc.size());
  const std::set<std::size_t> allowed{144, 176, 208, 240};
  EXPECT_TRUE(allowed.count(realEch.payload.size()));
  EXPECT_TRUE(allowed.count(ourEch.payload.size()));
}

// ------------------------------------------------------------- server name

TEST(ClientHelloServerName, IsSentAsAHostNameOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::string sent;  // empty: no server_name extension
  };
  const Case cases[] = {
      {"host name", "proxy.example.test", "proxy.example.test"},
      {"trailing dot removed", "proxy.example.test.", "proxy.example.test"},
      {"IPv4 literal", "192.0.2.10", ""},
      {"IPv6 literal", "2001:db8::1", ""},
      {"IPv6 literal in brackets", "[2001:db8::1]", ""},
      {"IPv4 literal with a trailing dot", "192.0.2.10.", ""},
      {"empty", "", ""},
      {"255 bytes", std::string(255, 'a'), std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientHelloState state = buildSeeded(1, c.input);
    const ParsedHello h = parse(state.message());
    EXPECT_EQ(state.serverName(), c.sent);
    EXPECT_EQ(state.sentExtension(0x0000), !c.sent.empty());
    if (c.sent.empty()) {
      EXPECT_EQ(h.find(0x0000), nullptr);
    } else {
      ByteReader r(h.body(0x0000)), list, name;
      uint8_t nameType;
      ASSERT_TRUE(r.readU16LengthPrefixed(list) && r.empty() && list.readU8(nameType) &&
                  list.readU16LengthPrefixed(name) && list.empty());
      EXPECT_EQ(nameType, 0);
      EXPECT_EQ(std::string(name.rest().begin(), name.rest().end()), c.sent);
    }
  }
  for (const std::string& bad : {std::string(256, 'a'), std::string("bad name"),
                                 std::string("[proxy.example.test]"),
                                 std::string("nul\0byte", 8), std::string("caf\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    SeededRandom random(seed(1));
    auto state = buildClientHello(chrome133Profile(), bad, random);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().code(), TlsErrc::SentInternalError);
  }
}

// ----------------------------------------------------------------- padding

// A TLS 1.2 profile of the kind a drawn profile produces: no GREASE, no
// session id, every extension shuffled, padding, the old application_settings
// code point. `extraSuites` made-up suites lengthen it two bytes each.
ClientHelloProfile smallProfile(std::size_t extraSuites = 0, bool padding = true) {
  using K = ExtensionKind;
  ClientHelloProfile p;
  p.name = "small";
  p.legacyVersion = version::kTls12;
  p.sessionIdLength = 0;
  p.cipherSuites = {0xC02F, 0xC030, 0x009C};
  for (std::size_t i = 0; i < extraSuites; ++i) {
    p.cipherSuites.push_back(static_cast<uint16_t>(0x0100 + i));
  }
  p.supportedGroups = {group::kX25519, group::kSecp256r1};
  p.signatureAlgorithms = {0x0401, 0x0403};
  p.alpnProtocols = {"h2", "http/1.1"};
  p.applicationSettingsProtocols = {"h2"};
  p.extensions = {K::kServerName,     K::kSupportedGroups, K::kSignatureAlgorithms,
                  K::kEcPointFormats, K::kAlpn,            K::kApplicationSettingsOld,
                  K::kPadding,        K::kSessionTicket};
  if (!padding) std::erase(p.extensions, K::kPadding);
  p.order = ExtensionOrder::kShuffleAll;
  return p;
}

TEST(ClientHelloPadding, BringsMessagesOf256To511BytesTo512) {
  // The unpadded size with a one-byte name and no extra suites; each further
  // byte of name adds one byte, each extra suite two.
  const std::size_t base = buildSeeded(1, "a", smallProfile(0, false)).message().size();

  struct Case {
    std::size_t unpaddedSize;
    std::size_t paddingBody;  // 0: no padding extension
  };
  const Case cases[] = {
      {255, 0}, {256, 252}, {300, 208}, {506, 2}, {507, 1}, {508, 1}, {511, 1}, {512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpaddedSize);
    ASSERT_GT(c.unpaddedSize, base + 100);
    const std::size_t need = c.unpaddedSize - base;
    const std::size_t extraSuites = (need - 100) / 2;
    const std::string name(1 + need - 2 * extraSuites, 'n');
    ASSERT_EQ(buildSeeded(1, name, smallProfile(extraSuites, false)).message().size(),
              c.unpaddedSize);
    for (uint8_t n = 0; n < 3; ++n) {  // the padding's position does not matter
      ClientHelloState state = buildSeeded(n, name, smallProfile(extraSuites));
      const ParsedHello h = parse(state.message());
      const Extension* padding = h.find(0x0015);
      if (c.paddingBody == 0) {
        EXPECT_EQ(padding, nullptr);
        EXPECT_EQ(state.message().size(), c.unpaddedSize);
      } else {
        ASSERT_NE(padding, nullptr);
        EXPECT_EQ(padding->body, std::vector<uint8_t>(c.paddingBody, 0));
        EXPECT_EQ(state.message().size(), c.unpaddedSize + 4 + c.paddingBody);
      }
      EXPECT_EQ(state.sentExtension(0x0015), c.paddingBody != 0);
    }
  }
}

TEST(ClientHelloProfile, ATls12ProfileWithoutGreaseIsBuiltAsListedData) {
  const ClientHelloState state = buildSeeded(4, "example.test", smallProfile());
  const ParsedHello h = parse(state.message());
  EXPECT_EQ(h.legacyVersion, 0x0303);
  EXPECT_TRUE(h.sessionId.empty());
  EXPECT_EQ(h.cipherSuites, (std::vector<uint16_t>{0xC02F, 0xC030, 0x009C}));
  for (const auto& e : h.extensions) EXPECT_FALSE(isGrease(e.type));
  EXPECT_EQ(h.find(0x002B), nullptr);
  EXPECT_EQ(h.find(0x0033), nullptr);
  EXPECT_EQ(h.body(0x4469), bytes("0003026832"));  // old application_settings code point
  EXPECT_EQ(state.applicationSettingsType(), std::optional<uint16_t>(17513));
  EXPECT_TRUE(state.supportedVersions().empty());
  EXPECT_TRUE(state.offersVersion(0x0303));
  EXPECT_TRUE(state.offersVersion(0x0301));
  EXPECT_FALSE(state.offersVersion(0x0304));
  EXPECT_TRUE(state.keyShareGroups().empty());

  // kShuffleAll moves every extension; over a few seeds the first one changes.
  std::set<uint16_t> firstTypes;
  for (uint8_t n = 0; n < 10; ++n) {
    firstTypes.insert(parse(buildSeeded(n, "example.test", smallProfile()).message())
                          .extensions.front()
                          .type);
  }
  EXPECT_GT(firstTypes.size(), 1u);

  // kAsListed keeps the profile's order.
  ClientHelloProfile listed = smallProfile();
  listed.order = ExtensionOrder::kAsListed;
  EXPECT_EQ(parse(buildSeeded(1, "example.test", listed).message()).types(),
            (std::vector<uint16_t>{0x0000, 0x000A, 0x000D, 0x000B, 0x0010, 0x4469, 0x0023}));
}

TEST(ClientHelloProfile, RefusesProfilesThatCannotBeBuilt) {
  using K = ExtensionKind;
  struct Case {
    const char* name;
    void (*change)(ClientHelloProfile&);
  };
  const Case cases[] = {
      {"no cipher suites", [](ClientHelloProfile& p) { p.cipherSuites.clear(); }},
      {"legacy version TLS 1.3", [](ClientHelloProfile& p) { p.legacyVersion = 0x0304; }},
      {"session id of 33 bytes", [](ClientHelloProfile& p) { p.sessionIdLength = 33; }},
      {"extension twice", [](ClientHelloProfile& p) { p.extensions.push_back(K::kAlpn); }},
      {"cookie listed", [](ClientHelloProfile& p) { p.extensions.push_back(K::kCookie); }},
      {"supported_groups empty", [](ClientHelloProfile& p) { p.supportedGroups.clear(); }},
      {"signature_algorithms empty", [](ClientHelloProfile& p) { p.signatureAlgorithms.clear(); }},
      {"supported_versions empty", [](ClientHelloProfile& p) { p.supportedVersions.clear(); }},
      {"ALPN empty", [](ClientHelloProfile& p) { p.alpnProtocols.clear(); }},
      {"ALPN name empty", [](ClientHelloProfile& p) { p.alpnProtocols.push_back(""); }},
      {"ALPN name of 256 bytes",
       [](ClientHelloProfile& p) { p.alpnProtocols.push_back(std::string(256, 'a')); }},
      {"compress_certificate empty",
       [](ClientHelloProfile& p) { p.certificateCompressionAlgorithms.clear(); }},
      {"application_settings empty",
       [](ClientHelloProfile& p) { p.applicationSettingsProtocols.clear(); }},
      {"both application_settings",
       [](ClientHelloProfile& p) { p.extensions.push_back(K::kApplicationSettingsOld); }},
      {"application_settings without ALPN",
       [](ClientHelloProfile& p) { std::erase(p.extensions, K::kAlpn); }},
      {"key shares without key_share",
       [](ClientHelloProfile& p) { std::erase(p.extensions, K::kKeyShare); }},
      {"key share group not offered",
       [](ClientHelloProfile& p) { p.keyShareGroups.push_back(group::kSecp521r1); }},
      {"key share group twice",
       [](ClientHelloProfile& p) { p.keyShareGroups.push_back(group::kX25519); }},
      {"key share group without a key exchange",
       [](ClientHelloProfile& p) {
         p.supportedGroups.push_back(0x0100);
         p.keyShareGroups.push_back(0x0100);
       }},
      {"cipher suite twice", [](ClientHelloProfile& p) { p.cipherSuites.push_back(0xC02F); }},
      {"GREASE suite twice", [](ClientHelloProfile& p) { p.cipherSuites.push_back(0x1A1A); }},
      {"unknown version", [](ClientHelloProfile& p) { p.supportedVersions.push_back(0x0305); }},
      {"version twice", [](ClientHelloProfile& p) { p.supportedVersions.push_back(0x0303); }},
      {"supported_versions with legacy_version TLS 1.0",
       [](ClientHelloProfile& p) { p.legacyVersion = 0x0301; }},
      // Without TLS 1.3 offered, nothing that only TLS 1.3 knows.
      {"key_share without TLS 1.3",
       [](ClientHelloProfile& p) { p.supportedVersions = {kGrease, 0x0303}; }},
      {"key_share without supported_versions",
       [](ClientHelloProfile& p) { std::erase(p.extensions, K::kSupportedVersions); }},
      {"psk_key_exchange_modes without TLS 1.3",
       [](ClientHelloProfile& p) {
         p.supportedVersions = {0x0303};
         p.keyShareGroups.clear();
         std::erase(p.extensions, K::kKeyShare);
       }},
      {"TLS 1.3 without a TLS 1.3 suite",
       [](ClientHelloProfile& p) {
         std::erase_if(p.cipherSuites, [](uint16_t s) { return s >> 8 == 0x13; });
       }},
  };
  ASSERT_TRUE(validateProfile(chrome133Profile()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHelloProfile p = chrome133Profile();
    c.change(p);
    EXPECT_FALSE(validateProfile(p).ok());
    SeededRandom random(seed(1));
    auto state = buildClientHello(p, "example.test", random);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().code(), TlsErrc::SentInternalError);
  }
}

// ------------------------------------------------------ HelloRetryRequest

TEST(ClientHelloRetry, ChangesOnlyTheKeyShareCookieAndPadding) {
  ClientHelloState state = buildSeeded(6);
  const ParsedHello first = parse(state.message());
  SeededRandom random(seed(60));
  const std::vector<uint8_t> cookie = bytes("c00c1e");
  ASSERT_TRUE(state.rebuildForHelloRetryRequest(group::kSecp256r1, cookie, random).ok());
  const ParsedHello second = parse(state.message());

  EXPECT_TRUE(state.answeredHelloRetryRequest());
  EXPECT_EQ(second.legacyVersion, first.legacyVersion);
  EXPECT_EQ(second.random, first.random);
  EXPECT_EQ(second.sessionId, first.sessionId);
  EXPECT_EQ(second.cipherSuites, first.cipherSuites);
  EXPECT_EQ(second.compressionMethods, first.compressionMethods);

  // Every extension in the same relative order with the same body, but the
  // key share; the cookie is added (GREASE and ECH included, unchanged).
  std::vector<uint16_t> withoutCookie;
  for (const auto& e : second.extensions) {
    if (e.type != 0x002C) withoutCookie.push_back(e.type);
  }
  EXPECT_EQ(withoutCookie, first.types());
  for (const auto& e : first.extensions) {
    if (e.type == 0x0033) continue;
    SCOPED_TRACE(e.type);
    EXPECT_EQ(toHex(second.body(e.type)), toHex(e.body));
  }
  EXPECT_EQ(second.body(0x002C), bytes("0003c00c1e"));
  EXPECT_TRUE(isGrease(second.extensions.front().type));
  EXPECT_TRUE(isGrease(second.extensions.back().type));

  // One share, of the selected group; the GREASE share is gone.
  const auto shares = keyShares(second.body(0x0033));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].group, group::kSecp256r1);
  ASSERT_NE(state.keyExchange(group::kSecp256r1), nullptr);
  EXPECT_EQ(toHex(state.keyExchange(group::kSecp256r1)->publicShare()), toHex(shares[0].share));
  EXPECT_EQ(state.keyExchange(group::kX25519), nullptr);
  EXPECT_EQ(state.keyShareGroups(), std::vector<uint16_t>{group::kSecp256r1});
  EXPECT_TRUE(state.sentExtension(0x002C));

  // A second HelloRetryRequest is refused.
  auto again = state.rebuildForHelloRetryRequest(group::kSecp384r1, {}, random);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), TlsErrc::SentUnexpectedMessage);
}

TEST(ClientHelloRetry, ACookieAloneKeepsTheKeyShares) {
  ClientHelloState state = buildSeeded(6);
  const ParsedHello first = parse(state.message());
  SeededRandom random(seed(61));
  ASSERT_TRUE(state.rebuildForHelloRetryRequest(std::nullopt, bytes("01"), random).ok());
  const ParsedHello second = parse(state.message());
  EXPECT_EQ(second.body(0x0033), first.body(0x0033));
  EXPECT_EQ(second.body(0x002C), bytes("000101"));
  EXPECT_EQ(state.keyShareGroups(), (std::vector<uint16_t>{0x11EC, 0x001D}));
}

TEST(ClientHelloRetry, RefusesRequestsThatBreakTheRules) {
  struct Case {
    const char* name;
    std::optional<uint16_t> group;
    std::vector<uint8_t> cookie;
    TlsErrc expected;
  };
  const Case cases[] = {
      {"group not offered", group::kSecp521r1, {}, TlsErrc::SentIllegalParameter},
      {"GREASE group", uint16_t{0x0A0A}, {}, TlsErrc::SentIllegalParameter},
      {"group whose share was sent", group::kX25519, {}, TlsErrc::SentIllegalParameter},
      {"no change", std::nullopt, {}, TlsErrc::SentIllegalParameter},
      {"cookie too long for the message", group::kSecp384r1, std::vector<uint8_t>(65535, 1),
       TlsErrc::SentDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHelloState state = buildSeeded(6);
    const std::string before = toHex(state.message());
    SeededRandom random(seed(62));
    auto result = state.rebuildForHelloRetryRequest(c.group, c.cookie, random);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), c.expected) << result.error().message();
    // Nothing changed.
    EXPECT_EQ(toHex(state.message()), before);
    EXPECT_FALSE(state.answeredHelloRetryRequest());
    EXPECT_EQ(state.keyShareGroups(), (std::vector<uint16_t>{0x11EC, 0x001D}));
    EXPECT_FALSE(state.sentExtension(0x002C));
  }

  // Only a ClientHello that offered TLS 1.3 can be retried.
  ClientHelloState tls12 = buildSeeded(6, "example.test", smallProfile());
  SeededRandom random(seed(63));
  auto result = tls12.rebuildForHelloRetryRequest(group::kX25519, {}, random);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), TlsErrc::SentProtocolVersion);
}

}  // namespace
}  // namespace vexa::tls
