// TLS 1.0-1.2 record protection against the tests' own record writer
// (tls12_record_reference.hpp): for every suite and version, the sealer's
// records are byte for byte the writer's and the opener reads the writer's
// records; then every refusal: changed bytes, replays, CBC padding of every
// bad shape, lengths off the block grid or too short, the limits, the ends
// of the sequence space and keys that do not fit. The records of OpenSSL's
// own TLS stack are in tls12_record_interop_test.cpp.
#include "tls/record/tls12_record_protection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_layer.hpp"
#include "tls/record/tls12_record_reference.hpp"

namespace vexa::tls::tls12_record_protection_test {
namespace {

using test::OpenResult;
using test::openWire;
using test::randomBytes;
using test::RecordShape;
using test::ReferenceWriter;
using test::splitRecords;
using test::SuiteKeys;
using test::toHex;
using test::WireRecord;

constexpr uint64_t kLastSequence = std::numeric_limits<uint64_t>::max();

// Every TLS 1.0-1.2 row of the table with every version it allows.
struct SuiteVersion {
  const CipherSuite* suite;
  uint16_t version;

  std::string name() const {
    return std::string(suite->name) + (version == kTls10   ? " TLS 1.0"
                                       : version == kTls11 ? " TLS 1.1"
                                                           : " TLS 1.2");
  }
  bool cbc() const {
    return suite->cipher == BulkCipher::Aes128Cbc || suite->cipher == BulkCipher::Aes256Cbc ||
           suite->cipher == BulkCipher::TripleDesCbc;
  }
  // Records whose bytes depend only on keys, sequence and content.
  bool deterministic() const { return !(cbc() && version != kTls10); }
  // Records that open whatever came before them (no CBC chain, no stream).
  bool independent() const { return suite->isAead() || (cbc() && version != kTls10); }
};

std::vector<SuiteVersion> allSuiteVersions() {
  std::vector<SuiteVersion> out;
  for (const CipherSuite& suite : kCipherSuites) {
    if (suite.isTls13()) continue;
    for (uint16_t v : {kTls10, kTls11, kTls12}) {
      if (suite.usableWith(v)) out.push_back({&suite, v});
    }
  }
  return out;
}

std::unique_ptr<Tls12RecordSealer> sealerFor(const SuiteVersion& sv, const Tls12DirectionKeys& keys,
                                             uint64_t sequence = 0) {
  auto made = makeTls12Sealer(*sv.suite, sv.version, keys);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  auto* typed = dynamic_cast<Tls12RecordSealer*>(made->get());
  if (typed == nullptr) throw std::runtime_error("not a Tls12RecordSealer");
  made->release();
  std::unique_ptr<Tls12RecordSealer> out(typed);
  out->setSequenceNumber(sequence);
  return out;
}

std::unique_ptr<Tls12RecordOpener> openerFor(const SuiteVersion& sv, const Tls12DirectionKeys& keys,
                                             uint64_t sequence = 0) {
  auto made = makeTls12Opener(*sv.suite, sv.version, keys);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  auto* typed = dynamic_cast<Tls12RecordOpener*>(made->get());
  if (typed == nullptr) throw std::runtime_error("not a Tls12RecordOpener");
  made->release();
  std::unique_ptr<Tls12RecordOpener> out(typed);
  out->setSequenceNumber(sequence);
  return out;
}

WireRecord sealOne(RecordSealer& sealer, ContentType type, std::span<const uint8_t> content) {
  std::vector<uint8_t> out;
  auto sealed = sealer.seal(type, content, out);
  if (!sealed.ok()) throw std::runtime_error(sealed.error().message());
  auto records = splitRecords(out);
  if (records.size() != 1) throw std::runtime_error("not one record");
  return records[0];
}

// The explicit IV of a TLS 1.1+ CBC record, for the writer to use the same.
std::vector<uint8_t> explicitIvOf(const SuiteVersion& sv, const WireRecord& record) {
  if (sv.deterministic()) return {};
  const std::size_t block = sv.suite->ivLength;
  return {record.fragment.begin(), record.fragment.begin() + static_cast<long>(block)};
}

// The suite table: each TLS 1.0-1.2 row as its IANA registration and the
// record protection it names.
TEST(Tls12CipherSuites, EveryRowSaysWhatItsNameSays) {
  using enum SuiteKeyExchange;
  using enum BulkCipher;
  using enum MacAlgorithm;
  struct Row {
    uint16_t id;
    std::string_view name;
    SuiteKeyExchange kx;
    BulkCipher cipher;
    MacAlgorithm mac;
    HashAlgorithm prf;
    uint8_t key, iv, tag;
    uint16_t minVersion;
  };
  constexpr auto s256 = HashAlgorithm::Sha256;
  constexpr auto s384 = HashAlgorithm::Sha384;
  // clang-format off
  const Row rows[] = {
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", EcdheRsa, ChaCha20Poly1305, Aead, s256, 32, 12, 16, kTls12},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", EcdheEcdsa, ChaCha20Poly1305, Aead, s256, 32, 12, 16, kTls12},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", EcdheRsa, Aes128Gcm, Aead, s256, 16, 4, 16, kTls12},
      {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", EcdheEcdsa, Aes128Gcm, Aead, s256, 16, 4, 16, kTls12},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", EcdheRsa, Aes256Gcm, Aead, s384, 32, 4, 16, kTls12},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", EcdheEcdsa, Aes256Gcm, Aead, s384, 32, 4, 16, kTls12},
      {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", EcdheRsa, Aes128Cbc, HmacSha256, s256, 16, 16, 0, kTls12},
      {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", EcdheRsa, Aes128Cbc, HmacSha1, s256, 16, 16, 0, kTls10},
      {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", EcdheEcdsa, Aes128Cbc, HmacSha256, s256, 16, 16, 0, kTls12},
      {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", EcdheEcdsa, Aes128Cbc, HmacSha1, s256, 16, 16, 0, kTls10},
      {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", EcdheRsa, Aes256Cbc, HmacSha1, s256, 32, 16, 0, kTls10},
      {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", EcdheEcdsa, Aes256Cbc, HmacSha1, s256, 32, 16, 0, kTls10},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", Rsa, Aes128Gcm, Aead, s256, 16, 4, 16, kTls12},
      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", Rsa, Aes256Gcm, Aead, s384, 32, 4, 16, kTls12},
      {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", Rsa, Aes128Cbc, HmacSha256, s256, 16, 16, 0, kTls12},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", Rsa, Aes128Cbc, HmacSha1, s256, 16, 16, 0, kTls10},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", Rsa, Aes256Cbc, HmacSha1, s256, 32, 16, 0, kTls10},
      {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", EcdheRsa, TripleDesCbc, HmacSha1, s256, 24, 8, 0, kTls10},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", Rsa, TripleDesCbc, HmacSha1, s256, 24, 8, 0, kTls10},
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA", Rsa, Rc4, HmacSha1, s256, 16, 0, 0, kTls10},
      {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", EcdheRsa, Rc4, HmacSha1, s256, 16, 0, 0, kTls10},
      {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", EcdheEcdsa, Rc4, HmacSha1, s256, 16, 0, 0, kTls10},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CipherSuite* suite = findCipherSuite(r.id);
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->name, r.name);
    EXPECT_EQ(suite->keyExchange, r.kx);
    EXPECT_EQ(suite->cipher, r.cipher);
    EXPECT_EQ(suite->mac, r.mac);
    EXPECT_EQ(suite->hash, r.prf);
    EXPECT_EQ(suite->keyLength, r.key);
    EXPECT_EQ(suite->ivLength, r.iv);
    EXPECT_EQ(suite->tagLength, r.tag);
    EXPECT_EQ(suite->minVersion, r.minVersion);
    EXPECT_EQ(suite->maxVersion, kTls12);
    EXPECT_FALSE(suite->isTls13());
    EXPECT_FALSE(suite->usableWith(kTls13));
    EXPECT_TRUE(recordCipherAvailable(*suite));
  }
  // The 22 rows above and the three TLS 1.3 suites are the whole table.
  EXPECT_EQ(kCipherSuites.size(), std::size(rows) + 3);
  EXPECT_EQ(macLength(MacAlgorithm::HmacSha384), 48u);
}

// Key block sizes as RFC 5246 section 6.3 and RFC 5288 / 7905 make them
// (OpenSSL requests the same lengths).
TEST(Tls12KeyBlock, LayoutAndSplit) {
  struct Case {
    uint16_t suite;
    std::size_t mac, key, iv, total;
  };
  const Case cases[] = {
      {0xc02f, 0, 16, 4, 40},    {0xc030, 0, 32, 4, 72},    {0xcca8, 0, 32, 12, 88},
      {0x002f, 20, 16, 16, 104}, {0x0035, 20, 32, 16, 136}, {0xc027, 32, 16, 16, 128},
      {0x000a, 20, 24, 8, 104},  {0x0005, 20, 16, 0, 72},
  };
  for (const Case& c : cases) {
    const CipherSuite& suite = *findCipherSuite(c.suite);
    SCOPED_TRACE(suite.name);
    for (uint16_t v : {kTls10, kTls11, kTls12}) {
      if (!suite.usableWith(v)) continue;
      const auto layout = tls12KeyBlockLayout(suite, v);
      EXPECT_EQ(layout.macKeyLength, c.mac);
      EXPECT_EQ(layout.keyLength, c.key);
      EXPECT_EQ(layout.ivLength, c.iv);
      EXPECT_EQ(layout.total(), c.total);

      // client MAC key, server MAC key, client key, server key, client IV,
      // server IV: with byte i of the block equal to i, each piece starts
      // at its offset.
      std::vector<uint8_t> block(layout.total());
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
      const auto split = splitTls12KeyBlock(block, layout);
      auto startsAt = [](std::span<const uint8_t> piece, std::size_t length, std::size_t offset) {
        return piece.size() == length && (length == 0 || piece[0] == offset);
      };
      EXPECT_TRUE(startsAt(split.client.macKey, c.mac, 0));
      EXPECT_TRUE(startsAt(split.server.macKey, c.mac, c.mac));
      EXPECT_TRUE(startsAt(split.client.key, c.key, 2 * c.mac));
      EXPECT_TRUE(startsAt(split.server.key, c.key, 2 * c.mac + c.key));
      EXPECT_TRUE(startsAt(split.client.iv, c.iv, 2 * c.mac + 2 * c.key));
      EXPECT_TRUE(startsAt(split.server.iv, c.iv, 2 * c.mac + 2 * c.key + c.iv));

      // A block one byte short leaves the last piece empty: no factory takes it.
      if (c.iv != 0) {
        const auto shortSplit =
            splitTls12KeyBlock(std::span(block).first(block.size() - 1), layout);
        EXPECT_TRUE(shortSplit.server.iv.empty());
        EXPECT_FALSE(makeTls12Opener(suite, v, shortSplit.server).ok());
      }
    }
  }
}

// Every suite and version: records of every size class sealed in a row are
// the writer's records byte for byte (for TLS 1.1+ CBC, with the IV the
// sealer chose), and the opener reads the writer's records back, with the
// header's type and the factory's version.
TEST(Tls12RecordProtection, SealsAndOpensTheRecordsOfTheReferenceWriter) {
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 19, 20, 21, 47, 48, 255, 256, 1000, 16383, 16384};
  const ContentType types[] = {ContentType::Handshake, ContentType::ApplicationData,
                               ContentType::Alert};
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    auto sealer = sealerFor(sv, keys.keys.client);
    auto opener = openerFor(sv, keys.keys.client);
    ReferenceWriter writer(*sv.suite, sv.version, keys.keys.client);
    std::size_t n = 0;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      const ContentType type = types[n++ % std::size(types)];
      const auto content = randomBytes(size);
      const WireRecord sealed = sealOne(*sealer, type, content);
      EXPECT_EQ(sealed.header.type, type);
      EXPECT_EQ(sealed.header.version, sv.version);
      ASSERT_LE(sealed.bytes().size(), content.size() + sealer->maxOverhead());

      RecordShape shape;
      shape.explicitIv = explicitIvOf(sv, sealed);
      const auto expected = writer.record(type, content, shape);
      ASSERT_EQ(toHex(sealed.bytes()), toHex(expected));

      const OpenResult opened = openWire(*opener, splitRecords(expected)[0]);
      ASSERT_TRUE(opened.ok()) << opened.error->message();
      EXPECT_EQ(opened.type, type);
      EXPECT_EQ(opened.content, content);
    }
    EXPECT_EQ(sealer->sequenceNumber(), std::size(sizes));
    EXPECT_EQ(opener->sequenceNumber(), std::size(sizes));
    EXPECT_EQ(opener->maxFragmentLength(), kMaxTls12CiphertextLength);
  }
}

// Content the caller already copied to its place in the record
// (contentOffset()) is sealed where it lies into the record the reference
// writer makes; and the record layer's gathered write of several pieces
// makes the records its write of them joined would: the same bytes where
// records depend on nothing else, else the same shapes opening to the same
// content.
TEST(Tls12RecordProtection, SealsContentInPlaceAndGatheredPiecesAsOneBuffer) {
  const std::size_t sizes[] = {0, 1, 17, 1000, 16384};
  const std::size_t pieceSizes[] = {3, 16381, 1, 0, 23615, 2};
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    auto sealer = sealerFor(sv, keys.keys.client);
    ReferenceWriter writer(*sv.suite, sv.version, keys.keys.client);
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      const auto content = randomBytes(size);
      std::vector<uint8_t> record(size + sealer->maxOverhead(), 0xEE);
      const std::size_t offset = sealer->contentOffset();
      std::copy(content.begin(), content.end(), record.begin() + static_cast<long>(offset));
      auto length = sealer->sealInto(ContentType::ApplicationData,
                                     std::span(record).subspan(offset, size), record);
      ASSERT_TRUE(length.ok()) << length.error().message();
      record.resize(*length);
      RecordShape shape;
      shape.explicitIv = explicitIvOf(sv, splitRecords(record).at(0));
      EXPECT_EQ(toHex(record), toHex(writer.record(ContentType::ApplicationData, content, shape)));
    }

    std::vector<std::vector<uint8_t>> pieces;
    std::vector<std::span<const uint8_t>> views;
    std::vector<uint8_t> joined;
    for (std::size_t size : pieceSizes) pieces.push_back(randomBytes(size));
    for (const auto& piece : pieces) {
      views.emplace_back(piece);
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    RecordLayer whole;
    RecordLayer gathered;
    whole.setSealer(sealerFor(sv, keys.keys.client));
    gathered.setSealer(sealerFor(sv, keys.keys.client));
    std::vector<uint8_t> fromWhole;
    std::vector<uint8_t> fromGathered;
    ASSERT_TRUE(whole.write(ContentType::ApplicationData, joined, fromWhole).ok());
    ASSERT_TRUE(gathered.writeGathered(ContentType::ApplicationData, views, fromGathered).ok());
    if (sv.deterministic()) {
      EXPECT_EQ(toHex(fromGathered), toHex(fromWhole));
    }
    const auto wholeRecords = splitRecords(fromWhole);
    const auto gatheredRecords = splitRecords(fromGathered);
    ASSERT_EQ(gatheredRecords.size(), wholeRecords.size());
    auto opener = openerFor(sv, keys.keys.client);
    std::vector<uint8_t> opened;
    for (std::size_t i = 0; i < gatheredRecords.size(); ++i) {
      EXPECT_EQ(gatheredRecords[i].header.length, wholeRecords[i].header.length);
      const OpenResult one = openWire(*opener, gatheredRecords[i]);
      ASSERT_TRUE(one.ok()) << one.error->message();
      opened.insert(opened.end(), one.content.begin(), one.content.end());
    }
    EXPECT_EQ(opened, joined);
  }
}

// TLS 1.0 CBC chains each record's IV from the last one's ciphertext, so
// the record layer sends each record of application data as its first byte
// and then the rest (1/n-1); every other suite and version, and every other
// content type, goes out whole. What is read back is what was written.
TEST(Tls12RecordProtection, Tls10CbcApplicationDataIsSplitOneAndTheRest) {
  using Sizes = std::vector<std::size_t>;
  const auto large = randomBytes(2 * kMaxPlaintextLength + 100);
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const bool split = sv.cbc() && sv.version == kTls10;
    const SuiteKeys keys(*sv.suite, sv.version);
    EXPECT_EQ(sealerFor(sv, keys.keys.client)->splitsApplicationData(), split);
    struct Write {
      ContentType type;
      std::size_t size;
      Sizes whole;     // the records' content sizes without a split
      Sizes oneAndRest;  // with it
    };
    const std::size_t max = kMaxPlaintextLength;
    const Write writes[] = {
        {ContentType::ApplicationData, 1, {1}, {1}},
        {ContentType::ApplicationData, 2, {2}, {1, 1}},
        {ContentType::ApplicationData, 100, {100}, {1, 99}},
        {ContentType::ApplicationData, large.size(), {max, max, 100},
         {1, max - 1, 1, max - 1, 1, 99}},
        {ContentType::Handshake, large.size(), {max, max, 100}, {max, max, 100}},
        {ContentType::Alert, 2, {2}, {2}},
    };
    RecordLayer layer;
    layer.setSealer(sealerFor(sv, keys.keys.client));
    auto opener = openerFor(sv, keys.keys.client);
    for (const Write& w : writes) {
      SCOPED_TRACE(::testing::Message() << "type " << int(w.type) << ", " << w.size << " bytes");
      const std::span<const uint8_t> content(large.data(), w.size);
      std::vector<uint8_t> out;
      ASSERT_TRUE(layer.write(w.type, content, out).ok());
      Sizes sizes;
      std::vector<uint8_t> joined;
      for (const WireRecord& record : splitRecords(out)) {
        const OpenResult opened = openWire(*opener, record);
        ASSERT_TRUE(opened.ok()) << opened.error->message();
        EXPECT_EQ(opened.type, w.type);
        sizes.push_back(opened.content.size());
        joined.insert(joined.end(), opened.content.begin(), opened.content.end());
      }
      EXPECT_EQ(sizes, split ? w.oneAndRest : w.whole);
      EXPECT_EQ(joined, std::vector<uint8_t>(content.begin(), content.end()));
    }
  }
}

// The header's version is authenticated but not checked: a record sealed
// under another version field opens (the caller checks the version), and
// so does one at the far end of the sequence space.
TEST(Tls12RecordProtection, OpensAnyHeaderVersionAndTheLastSequenceNumber) {
  const auto content = randomBytes(100);
  for (const SuiteVersion& sv : allSuiteVersions()) {
    if (!sv.deterministic()) continue;
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    ReferenceWriter writer(*sv.suite, sv.version, keys.keys.server);
    RecordShape otherVersion;
    otherVersion.version = sv.version == kTls12 ? kTls10 : kTls12;
    auto opener = openerFor(sv, keys.keys.server);
    auto opened =
        openWire(*opener, writer.wire(ContentType::ApplicationData, content, otherVersion));
    ASSERT_TRUE(opened.ok()) << opened.error->message();
    EXPECT_EQ(opened.content, content);

    ReferenceWriter last(*sv.suite, sv.version, keys.keys.server);
    last.sequence = kLastSequence;
    auto sealer = sealerFor(sv, keys.keys.server, kLastSequence);
    const auto expected = last.record(ContentType::ApplicationData, content);
    EXPECT_EQ(toHex(sealOne(*sealer, ContentType::ApplicationData, content).bytes()),
              toHex(expected));
    auto lastOpener = openerFor(sv, keys.keys.server, kLastSequence);
    EXPECT_TRUE(openWire(*lastOpener, splitRecords(expected)[0]).ok());
  }
}

// Any change to a record, or a record out of order, is bad_record_mac, and
// the opener's state does not move.
TEST(Tls12RecordProtection, ChangedReplayedOrReorderedRecordsAreBadRecordMac) {
  const auto content = randomBytes(64);
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    auto sealer = sealerFor(sv, keys.keys.client);
    const WireRecord first = sealOne(*sealer, ContentType::ApplicationData, content);
    const WireRecord second = sealOne(*sealer, ContentType::ApplicationData, content);
    const std::size_t size = first.fragment.size();

    struct Change {
      std::string name;
      std::function<void(WireRecord&)> apply;
    };
    std::vector<Change> changes = {
        {"header type", [](WireRecord& r) { r.header.type = ContentType::Handshake; }},
        {"header version", [](WireRecord& r) { r.header.version ^= 0x0001; }},
        {"first fragment byte (nonce, IV or ciphertext)",
         [](WireRecord& r) { r.fragment[0] ^= 0x80; }},
        {"middle byte", [size](WireRecord& r) { r.fragment[size / 2] ^= 0x01; }},
        {"last byte (tag, padding or MAC)",
         [size](WireRecord& r) { r.fragment[size - 1] ^= 0x01; }},
        {"one byte short", [](WireRecord& r) { r.fragment.pop_back(); }},
        {"a byte more", [](WireRecord& r) { r.fragment.push_back(0); }},
        {"the second record first", [&second](WireRecord& r) { r = second; }},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      auto opener = openerFor(sv, keys.keys.client);
      WireRecord changed = first;
      change.apply(changed);
      const OpenResult opened = openWire(*opener, changed);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.code(), TlsErrc::SentBadRecordMac);
      EXPECT_EQ(opener->sequenceNumber(), 0u);
    }
    // A replay of an opened record.
    auto opener = openerFor(sv, keys.keys.client);
    ASSERT_TRUE(openWire(*opener, first).ok());
    EXPECT_EQ(openWire(*opener, first).code(), TlsErrc::SentBadRecordMac);
    EXPECT_EQ(opener->sequenceNumber(), 1u);
  }
}

// CBC padding: any length from 0 to 255 that fills whole blocks is taken,
// and any wrong byte in it, a length that leaves no room for the MAC, a bad
// MAC or a fragment off the block grid is bad_record_mac, with one text for
// all. TLS 1.0 (chained IV), 1.1 and 1.2, SHA-1 and SHA-256 MACs, 16- and
// 8-byte blocks.
TEST(Tls12RecordProtection, CbcPaddingAndMacAreCheckedWhole) {
  const SuiteVersion configs[] = {
      {findCipherSuite(0x002f), kTls10},  // AES-128, HMAC-SHA1
      {findCipherSuite(0xc027), kTls12},  // AES-128, HMAC-SHA256
      {findCipherSuite(0x000a), kTls11},  // 3DES, HMAC-SHA1
      {findCipherSuite(0xc014), kTls12},  // AES-256, HMAC-SHA1
  };
  struct Case {
    std::string name;
    std::size_t padding;  // the padding length byte
    // The content is lengthened by up to a block so that the padding fills
    // whole blocks; `alter` then gets the plaintext and the content's length.
    std::function<void(std::vector<uint8_t>&, std::size_t)> alter;
    bool accepted;
  };
  auto flip = [](std::function<std::size_t(const std::vector<uint8_t>&, std::size_t)> at) {
    return [at](std::vector<uint8_t>& plain, std::size_t content) {
      plain[at(plain, content)] ^= 0x01;
    };
  };
  const std::string blockSized = "padding of a whole block";
  const Case cases[] = {
      {"padding length 0", 0, nullptr, true},
      {"padding length 1", 1, nullptr, true},
      {blockSized, 15, nullptr, true},
      {"padding length 100", 100, nullptr, true},
      {"padding length 255", 255, nullptr, true},
      {"padding length 255, its first byte wrong", 255,
       flip([](auto& p, std::size_t) { return p.size() - 256; }), false},
      {"padding length 100, a middle byte wrong", 100,
       flip([](auto& p, std::size_t) { return p.size() - 50; }), false},
      {"padding length 7, the byte before the length wrong", 7,
       flip([](auto& p, std::size_t) { return p.size() - 2; }), false},
      {"padding length 1, the length byte wrong", 1,
       flip([](auto& p, std::size_t) { return p.size() - 1; }), false},
      {"the first MAC byte wrong", 3, flip([](auto&, std::size_t c) { return c; }), false},
      {"the last MAC byte wrong", 3, flip([](auto& p, std::size_t) { return p.size() - 5; }),
       false},
      {"a content byte wrong", 3, flip([](auto&, std::size_t) { return std::size_t{0}; }), false},
      {"padding length over the record", 0,
       [](std::vector<uint8_t>& p, std::size_t) { p.back() = 255; }, false},
      {"padding that leaves no room for the MAC", 0,
       [](std::vector<uint8_t>& p, std::size_t) {
         std::fill(p.begin(), p.end(), static_cast<uint8_t>(p.size() - 1));
       },
       false},
      {"a byte off the block grid", 0, [](std::vector<uint8_t>& p, std::size_t) { p.push_back(0); },
       false},
      {"whole blocks, too few for MAC and padding length", 0,
       [](std::vector<uint8_t>& p, std::size_t) { p.resize(16); }, false},
  };
  for (const SuiteVersion& sv : configs) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    const std::size_t block = sv.suite->ivLength;
    const std::size_t mac = macLength(sv.suite->mac);
    std::optional<std::string> badText;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t padding = c.name == blockSized ? block - 1 : c.padding;
      // Content of 8 to 8 + block - 1 bytes, so that padding fills the grid.
      const std::size_t contentSize = 8 + (block - (8 + mac + padding + 1) % block) % block;
      const auto content = randomBytes(contentSize);
      RecordShape shape;
      shape.paddingLength = padding;
      if (c.alter) {
        shape.alterPlaintext = [&c, contentSize](std::vector<uint8_t>& p) {
          c.alter(p, contentSize);
        };
      }
      ReferenceWriter writer(*sv.suite, sv.version, keys.keys.server);
      auto opener = openerFor(sv, keys.keys.server);
      const OpenResult opened =
          openWire(*opener, writer.wire(ContentType::Handshake, content, shape));
      if (c.accepted) {
        ASSERT_TRUE(opened.ok()) << opened.error->message();
        EXPECT_EQ(opened.type, ContentType::Handshake);
        EXPECT_EQ(opened.content, content);
        // The next record opens too: the sequence (and in TLS 1.0 the
        // chained IV) moved on.
        EXPECT_TRUE(openWire(*opener, writer.wire(ContentType::ApplicationData, content)).ok());
      } else {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.code(), TlsErrc::SentBadRecordMac);
        if (!badText) badText = opened.error->message();
        EXPECT_EQ(opened.error->message(), *badText);
        EXPECT_EQ(opener->sequenceNumber(), 0u);
      }
    }
    // The shortest record there is: empty content, MAC and the least padding.
    ReferenceWriter writer(*sv.suite, sv.version, keys.keys.server);
    auto opener = openerFor(sv, keys.keys.server);
    const WireRecord shortest = writer.wire(ContentType::ApplicationData, {});
    EXPECT_EQ(shortest.fragment.size(),
              (sv.version == kTls10 ? 0 : block) + (mac + 1 + block - 1) / block * block);
    const OpenResult opened = openWire(*opener, shortest);
    ASSERT_TRUE(opened.ok()) << opened.error->message();
    EXPECT_TRUE(opened.content.empty());
  }
}

// The limits of RFC 5246 section 6.2: content over 2^14 is refused before
// sealing and is record_overflow once authenticated; a fragment over
// 2^14 + 2048 is record_overflow before anything else.
TEST(Tls12RecordProtection, Limits) {
  const auto tooLong = randomBytes(kMaxPlaintextLength + 1);
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);

    auto sealer = sealerFor(sv, keys.keys.client);
    std::vector<uint8_t> out = {0xee};
    auto sealed = sealer->seal(ContentType::ApplicationData, tooLong, out);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().code(), TlsErrc::InvalidOutgoingRecord);
    EXPECT_EQ(out, std::vector<uint8_t>{0xee});
    EXPECT_EQ(sealer->sequenceNumber(), 0u);

    ReferenceWriter writer(*sv.suite, sv.version, keys.keys.client);
    auto opener = openerFor(sv, keys.keys.client);
    const OpenResult overflow =
        openWire(*opener, writer.wire(ContentType::ApplicationData, tooLong));
    EXPECT_EQ(overflow.code(), TlsErrc::SentRecordOverflow);

    auto fresh = openerFor(sv, keys.keys.client);
    WireRecord huge{{ContentType::ApplicationData, sv.version, 0},
                    std::vector<uint8_t>(kMaxTls12CiphertextLength + 8, 0)};
    huge.header.length = static_cast<uint16_t>(huge.fragment.size());
    EXPECT_EQ(openWire(*fresh, huge).code(), TlsErrc::SentRecordOverflow);
    // Exactly 2^14 + 2048 is not over the limit: it fails authentication.
    huge.fragment.resize(kMaxTls12CiphertextLength);
    EXPECT_EQ(openWire(*fresh, huge).code(), TlsErrc::SentBadRecordMac);
  }
}

TEST(Tls12RecordProtection, SequenceNumberExhaustion) {
  const auto content = randomBytes(10);
  for (const SuiteVersion& sv : allSuiteVersions()) {
    SCOPED_TRACE(sv.name());
    const SuiteKeys keys(*sv.suite, sv.version);
    auto sealer = sealerFor(sv, keys.keys.client, kLastSequence);
    std::vector<uint8_t> out;
    ASSERT_TRUE(sealer->seal(ContentType::ApplicationData, content, out).ok());
    const auto last = splitRecords(out).at(0);
    out.clear();
    auto again = sealer->seal(ContentType::ApplicationData, content, out);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), TlsErrc::SequenceNumberExhausted);
    EXPECT_TRUE(out.empty());

    auto opener = openerFor(sv, keys.keys.client, kLastSequence);
    ASSERT_TRUE(openWire(*opener, last).ok());
    EXPECT_EQ(openWire(*opener, last).code(), TlsErrc::SequenceNumberExhausted);
    // A new starting point lifts the end (where records do not chain).
    if (sv.independent()) {
      opener->setSequenceNumber(kLastSequence);
      EXPECT_TRUE(openWire(*opener, last).ok());
    }
  }
}

#if defined(_WIN32)
// The Windows build has OpenSSL's legacy provider inside libcrypto: RC4
// needs no module file beside the program, and no module directory takes
// it away. In a child process, where the provider is loaded afresh.
TEST(Tls12RecordProtection, Rc4IsBuiltInWhateverTheModuleDirectory) {
  EXPECT_EXIT(
      {
        vexa::test::setEnvironment("OPENSSL_MODULES", "C:\\nonexistent");
        const CipherSuite& rc4 = *findCipherSuite(0xc011);
        const SuiteKeys keys(rc4, kTls12);
        auto sealer = makeTls12Sealer(rc4, kTls12, keys.keys.client);
        auto opener = makeTls12Opener(rc4, kTls12, keys.keys.client);
        bool works = recordCipherAvailable(rc4) && sealer.ok() && opener.ok();
        if (works) {
          const std::string text = "carried under RC4";
          const std::span content(reinterpret_cast<const uint8_t*>(text.data()), text.size());
          const WireRecord record = sealOne(**sealer, ContentType::ApplicationData, content);
          const OpenResult opened = openWire(**opener, record);
          works = opened.ok() &&
                  std::string(opened.content.begin(), opened.content.end()) == text &&
                  std::search(record.fragment.begin(), record.fragment.end(), text.begin(),
                              text.end()) == record.fragment.end();
        }
        std::fprintf(stderr, "%s\n", works ? "available" : "not available");
        std::exit(works ? 0 : 1);
      },
      testing::ExitedWithCode(0), "available");
}
#else
// RC4 comes from OpenSSL's legacy provider. In a process that cannot load
// it (a module directory without it), the RC4 suites are unavailable and
// the factories say why; the other suites are unaffected. In a child
// process, so that this one keeps its loaded provider.
TEST(Tls12RecordProtection, WithoutTheLegacyProviderRc4IsRefusedClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vexa::test::setEnvironment("OPENSSL_MODULES", "/nonexistent");
        const CipherSuite& rc4 = *findCipherSuite(0xc011);
        const SuiteKeys keys(rc4, kTls12);
        auto sealer = makeTls12Sealer(rc4, kTls12, keys.keys.client);
        auto opener = makeTls12Opener(rc4, kTls12, keys.keys.server);
        const bool refused =
            !recordCipherAvailable(rc4) && !sealer.ok() && !opener.ok() &&
            sealer.error().code() == TlsErrc::SentInternalError &&
            sealer.error().message().find("RC4 is not available") != std::string::npos;
        const bool othersFine = recordCipherAvailable(*findCipherSuite(0xc012)) &&
                                recordCipherAvailable(*findCipherSuite(0xcca8));
        std::fprintf(stderr, "%s\n", refused && othersFine ? "refused" : "not refused");
        std::exit(refused && othersFine ? 0 : 1);
      },
      testing::ExitedWithCode(0), "refused");
}
#endif

TEST(Tls12RecordProtection, FactoriesRefuseSuitesVersionsAndKeysThatDoNotFit) {
  const CipherSuite& gcm = *findCipherSuite(0xc02f);
  const CipherSuite& cbc = *findCipherSuite(0xc013);
  const SuiteKeys gcmKeys(gcm, kTls12);
  const SuiteKeys cbcKeys(cbc, kTls12);
  const SuiteKeys tls13Keys(*findCipherSuite(0x1301), kTls12);
  Tls12DirectionKeys shortMacKey = cbcKeys.keys.client;
  shortMacKey.macKey = shortMacKey.macKey.first(19);
  Tls12DirectionKeys longKey = gcmKeys.keys.client;
  longKey.key = cbcKeys.keys.client.macKey;  // 20 bytes for AES-128
  Tls12DirectionKeys noIv = gcmKeys.keys.client;
  noIv.iv = {};
  struct Case {
    const char* name;
    const CipherSuite& suite;
    uint16_t version;
    Tls12DirectionKeys keys;
  };
  const Case cases[] = {
      {"a TLS 1.3 suite", *findCipherSuite(0x1301), kTls12, tls13Keys.keys.client},
      {"GCM in TLS 1.1", gcm, kTls11, gcmKeys.keys.client},
      {"TLS 1.3 as the version", cbc, kTls13, cbcKeys.keys.client},
      {"SSL 3.0 as the version", cbc, 0x0300, cbcKeys.keys.client},
      {"a short MAC key", cbc, kTls12, shortMacKey},
      {"a long cipher key", gcm, kTls12, longKey},
      {"no GCM salt", gcm, kTls12, noIv},
      {"another suite's keys", gcm, kTls12, cbcKeys.keys.client},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealer = makeTls12Sealer(c.suite, c.version, c.keys);
    ASSERT_FALSE(sealer.ok());
    EXPECT_EQ(sealer.error().code(), TlsErrc::SentInternalError);
    auto opener = makeTls12Opener(c.suite, c.version, c.keys);
    ASSERT_FALSE(opener.ok());
    EXPECT_EQ(opener.error().code(), TlsErrc::SentInternalError);
  }
}

}  // namespace
}  // namespace vexa::tls::tls12_record_protection_test
