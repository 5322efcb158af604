// TLS 1.3 record protection: the protected records of the RFC 8448 trace
// opened to their plaintext and sealed back to the same bytes, ChaCha20-
// Poly1305 and AES-256-GCM records computed independently (Python's
// cryptography package), the nonce at the far ends of the sequence space,
// and every refusal: tampering, limits, padding, exhaustion.
#include "tls/record/record_protection.hpp"

#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/rfc8448_trace.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::toHex;
namespace trace = test::rfc8448;

constexpr uint64_t kLastSequence = std::numeric_limits<uint64_t>::max();

TrafficKeys keysOf(std::string_view key, std::string_view iv) {
  return {Secret(fromHex(key)), Secret(fromHex(iv))};
}

std::unique_ptr<Tls13RecordSealer> sealer(uint16_t suite, const TrafficKeys& keys,
                                          uint64_t sequence = 0) {
  auto made = Tls13RecordSealer::create(*findCipherSuite(suite), keys);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  (*made)->setSequenceNumber(sequence);
  return std::move(*made);
}

std::unique_ptr<Tls13RecordOpener> opener(uint16_t suite, const TrafficKeys& keys,
                                          uint64_t sequence = 0) {
  auto made = Tls13RecordOpener::create(*findCipherSuite(suite), keys);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  (*made)->setSequenceNumber(sequence);
  return std::move(*made);
}

// Opens a whole record (header and fragment) in a copy of its bytes.
Result<OpenedRecord> openRecord(RecordOpener& o, std::vector<uint8_t>& record) {
  const auto header = RecordHeader::decode(
      std::span<const uint8_t, kRecordHeaderLength>(record.data(), kRecordHeaderLength));
  return o.open(header, std::span(record).subspan(kRecordHeaderLength));
}

std::string contentHex(const Result<OpenedRecord>& opened) {
  if (!opened.ok()) return "error: " + opened.error().message();
  return toHex(opened->content);
}

// A TLS 1.3 record under AES-128-GCM with any TLSInnerPlaintext, padding and
// lengths the sealer would never produce; written straight on EVP so that
// it shares no code with the sealer. Checked against the trace below.
std::vector<uint8_t> aes128Record(const TrafficKeys& keys, uint64_t sequence,
                                  const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> nonce(keys.iv.bytes().begin(), keys.iv.bytes().end());
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
  const std::size_t length = inner.size() + 16;
  std::vector<uint8_t> record(5 + length);
  const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
  std::copy(std::begin(header), std::end(header), record.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.bytes().data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, record.data(), 5);
  EVP_EncryptUpdate(ctx, record.data() + 5, &n, inner.data(), static_cast<int>(inner.size()));
  EVP_EncryptFinal_ex(ctx, record.data() + 5 + inner.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, record.data() + 5 + inner.size());
  EVP_CIPHER_CTX_free(ctx);
  return record;
}

std::vector<uint8_t> concat(std::initializer_list<std::string_view> hexParts) {
  std::vector<uint8_t> out;
  for (auto part : hexParts) {
    auto bytes = fromHex(part);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

TEST(RecordProtection, Rfc8448RecordsOpenToTheirPlaintextAndSealBackToTheSameBytes) {
  const auto serverHs = keysOf(trace::kServerHandshakeKey, trace::kServerHandshakeIv);
  const auto clientHs = keysOf(trace::kClientHandshakeKey, trace::kClientHandshakeIv);
  const auto serverAp = keysOf(trace::kServerApplicationKey, trace::kServerApplicationIv);
  const auto clientAp = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  struct Case {
    const char* name;
    const TrafficKeys& keys;
    uint64_t sequence;
    std::string_view record;
    ContentType type;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {
      {"server handshake flight", serverHs, 0, trace::kServerHandshakeRecord,
       ContentType::Handshake,
       concat({trace::kEncryptedExtensions, trace::kCertificate, trace::kCertificateVerify,
               trace::kServerFinished})},
      {"client Finished", clientHs, 0, trace::kClientFinishedRecord, ContentType::Handshake,
       fromHex(trace::kClientFinished)},
      {"server NewSessionTicket", serverAp, 0, trace::kServerTicketRecord,
       ContentType::Handshake, fromHex(trace::kNewSessionTicket)},
      {"client application data", clientAp, 0, trace::kClientDataRecord,
       ContentType::ApplicationData, fromHex(trace::kApplicationData)},
      {"server application data", serverAp, 1, trace::kServerDataRecord,
       ContentType::ApplicationData, fromHex(trace::kApplicationData)},
      {"client close_notify", clientAp, 1, trace::kClientAlertRecord, ContentType::Alert,
       fromHex("0100")},
      {"server close_notify", serverAp, 2, trace::kServerAlertRecord, ContentType::Alert,
       fromHex("0100")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = fromHex(c.record);
    auto o = opener(0x1301, c.keys, c.sequence);
    auto opened = openRecord(*o, record);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->type, c.type);
    EXPECT_EQ(toHex(opened->content), toHex(c.content));
    EXPECT_EQ(o->sequenceNumber(), c.sequence + 1);

    auto s = sealer(0x1301, c.keys, c.sequence);
    std::vector<uint8_t> out = {0xee};  // sealing appends
    ASSERT_TRUE(s->seal(c.type, c.content, out).ok());
    EXPECT_EQ(toHex(out), "ee" + std::string(c.record));
    EXPECT_EQ(s->sequenceNumber(), c.sequence + 1);
  }
}

TEST(RecordProtection, TheTestsOwnRecordBuilderMatchesTheTrace) {
  const auto clientAp = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  auto inner = fromHex(trace::kApplicationData);
  inner.push_back(23);
  EXPECT_EQ(toHex(aes128Record(clientAp, 0, inner)), trace::kClientDataRecord);
}

// Records computed with Python's cryptography package: key 00..1f, IV a0..ab,
// content "hello, world" as application data.
TEST(RecordProtection, ChaChaAndAes256MatchAnIndependentImplementationAcrossTheSequenceSpace) {
  const TrafficKeys keys = keysOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                  "a0a1a2a3a4a5a6a7a8a9aaab");
  const std::string_view text = "hello, world";
  const std::vector<uint8_t> content(text.begin(), text.end());
  struct Case {
    uint16_t suite;
    uint64_t sequence;
    std::string_view record;
  };
  const Case cases[] = {
      {0x1303, 0, "170303001d64ce143322cae2dacf7d9f70eb1ca21c87386dbede2f9239858d9027d4"},
      {0x1303, 1, "170303001d1a10a09f8051639a7be20553444610bd017c789c116bf1a483a447ef86"},
      {0x1303, 0x0102030405060708,
       "170303001dce9a283abca71ee1da8e803e4440e51e0a156d93de2f6706e70506a9ff"},
      {0x1303, kLastSequence,
       "170303001ddc1dba4c2acd594e1af0117b432a650f8b49b869f3f4137b3bf444211c"},
      {0x1302, 0, "170303001d8e7d10412ae722c80d17ebb710d5ff5440eba5695b3f33ea2ce35c1079"},
      {0x1302, 1, "170303001d3dfbaf0bbfc33dee89a5b1e12212c13145dd5a64e2e67f0c257e72e505"},
      {0x1302, 0x0102030405060708,
       "170303001d99b3c52b16012d094e66559d363843264681dfa8aba71cd8cf84e8aa1c"},
      {0x1302, kLastSequence,
       "170303001d8a33962a83824684e14fb22b494fab517d614583617c3d4717f7361f06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(findCipherSuite(c.suite)->name) + " sequence " +
                 std::to_string(c.sequence));
    auto s = sealer(c.suite, keys, c.sequence);
    std::vector<uint8_t> out;
    ASSERT_TRUE(s->seal(ContentType::ApplicationData, content, out).ok());
    EXPECT_EQ(toHex(out), c.record);
    auto record = fromHex(c.record);
    auto opened = opener(c.suite, keys, c.sequence)->open(
        RecordHeader::decode(std::span<const uint8_t, 5>(record.data(), 5)),
        std::span(record).subspan(5));
    EXPECT_EQ(contentHex(opened), toHex(content));
  }
  // One context serves record after record: seal 0 and 1 in a row.
  for (uint16_t suite : {0x1302, 0x1303}) {
    auto s = sealer(suite, keys, 0);
    std::vector<uint8_t> out;
    ASSERT_TRUE(s->seal(ContentType::ApplicationData, content, out).ok());
    ASSERT_TRUE(s->seal(ContentType::ApplicationData, content, out).ok());
    const auto& expected = suite == 0x1303 ? cases[0] : cases[4];
    const auto& expectedNext = suite == 0x1303 ? cases[1] : cases[5];
    EXPECT_EQ(toHex(out), std::string(expected.record) + std::string(expectedNext.record));
  }
}

TEST(RecordProtection, AnyChangeOrWrongStateIsBadRecordMac) {
  const auto clientAp = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  const auto good = fromHex(trace::kClientDataRecord);
  struct Case {
    const char* name;
    std::size_t flipAt;  // byte to change, or npos for none
    uint64_t sequence;
    bool otherKey;
  };
  constexpr std::size_t kNone = std::string::npos;
  const Case cases[] = {
      {"tag bit", good.size() - 1, 0, false},
      {"ciphertext bit", 7, 0, false},
      {"header version (additional data)", 2, 0, false},
      {"sequence number ahead", kNone, 1, false},
      {"other key", kNone, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = good;
    if (c.flipAt != kNone) record[c.flipAt] ^= 0x01;
    const auto keys =
        c.otherKey ? keysOf(trace::kServerApplicationKey, trace::kClientApplicationIv) : clientAp;
    auto o = opener(0x1301, keys, c.sequence);
    auto opened = openRecord(*o, record);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), TlsErrc::SentBadRecordMac);
    EXPECT_EQ(o->sequenceNumber(), c.sequence);  // a failure does not advance
  }
  // A failed record leaves the context usable: the good record still opens.
  auto o = opener(0x1301, clientAp);
  auto bad = good;
  bad.back() ^= 0x80;
  EXPECT_FALSE(openRecord(*o, bad).ok());
  auto copy = good;
  EXPECT_EQ(contentHex(openRecord(*o, copy)), trace::kApplicationData);
}

TEST(RecordProtection, InnerPlaintextPaddingAndLimits) {
  const auto keys = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  struct Case {
    const char* name;
    std::vector<uint8_t> inner;
    std::optional<TlsErrc> error;
    ContentType type;
    std::size_t contentLength;
  };
  auto withType = [](std::vector<uint8_t> content, uint8_t type, std::size_t zeros) {
    content.push_back(type);
    content.resize(content.size() + zeros, 0);
    return content;
  };
  const Case cases[] = {
      {"no padding", withType({'h', 'i'}, 23, 0), std::nullopt, ContentType::ApplicationData, 2},
      {"ten zeros of padding", withType({'h', 'i'}, 23, 10), std::nullopt,
       ContentType::ApplicationData, 2},
      {"content ending in zeros", withType({0, 0}, 22, 3), std::nullopt, ContentType::Handshake,
       2},
      {"type only", withType({}, 21, 0), std::nullopt, ContentType::Alert, 0},
      {"2^14 bytes of content", withType(std::vector<uint8_t>(16384, 7), 23, 0), std::nullopt,
       ContentType::ApplicationData, 16384},
      {"zeros only", std::vector<uint8_t>(20, 0), TlsErrc::SentUnexpectedMessage, {}, 0},
      {"one zero", std::vector<uint8_t>(1, 0), TlsErrc::SentUnexpectedMessage, {}, 0},
      {"inner plaintext of 2^14 + 2 bytes", withType(std::vector<uint8_t>(16384, 7), 23, 1),
       TlsErrc::SentRecordOverflow, {}, 0},
      {"2^14 + 255 bytes, all padding but one", withType({}, 23, 16384 + 254),
       TlsErrc::SentRecordOverflow, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = aes128Record(keys, 0, c.inner);
    auto opened = openRecord(*opener(0x1301, keys), record);
    if (c.error) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code(), *c.error);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->type, c.type);
    EXPECT_EQ(opened->content.size(), c.contentLength);
    EXPECT_EQ(toHex(opened->content),
              toHex(std::span(c.inner).first(c.contentLength)));
  }
}

TEST(RecordProtection, RefusesFragmentsOutsideTheLimitsBeforeDecrypting) {
  const auto keys = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  struct Case {
    const char* name;
    ContentType outerType;
    std::size_t fragmentLength;
    TlsErrc error;
  };
  const Case cases[] = {
      {"over 2^14 + 256", ContentType::ApplicationData, kMaxTls13CiphertextLength + 1,
       TlsErrc::SentRecordOverflow},
      {"tag only", ContentType::ApplicationData, 16, TlsErrc::SentBadRecordMac},
      {"empty", ContentType::ApplicationData, 0, TlsErrc::SentBadRecordMac},
      {"outer type handshake", ContentType::Handshake, 40, TlsErrc::SentUnexpectedMessage},
      {"outer type alert", ContentType::Alert, 40, TlsErrc::SentUnexpectedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> fragment(c.fragmentLength, 0x5a);
    auto o = opener(0x1301, keys);
    auto opened = o->open({c.outerType, 0x0303, static_cast<uint16_t>(c.fragmentLength)},
                          fragment);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), c.error);
  }
}

TEST(RecordProtection, SealsUpTo2To14BytesAndRefusesMore) {
  const auto keys = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  auto s = sealer(0x1301, keys);
  auto o = opener(0x1301, keys);
  EXPECT_EQ(s->maxOverhead(), 5u + 1 + 16);
  const std::vector<uint8_t> full(kMaxPlaintextLength, 0xab);
  std::vector<uint8_t> out;
  ASSERT_TRUE(s->seal(ContentType::ApplicationData, full, out).ok());
  EXPECT_EQ(out.size(), kMaxPlaintextLength + s->maxOverhead());
  EXPECT_EQ(contentHex(openRecord(*o, out)), toHex(full));

  const std::vector<uint8_t> tooMuch(kMaxPlaintextLength + 1, 0xab);
  std::vector<uint8_t> untouched = {1, 2, 3};
  auto refused = s->seal(ContentType::ApplicationData, tooMuch, untouched);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), TlsErrc::InvalidOutgoingRecord);
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(s->sequenceNumber(), 1u);

  // An empty content still makes a record (type byte and tag).
  std::vector<uint8_t> empty;
  ASSERT_TRUE(s->seal(ContentType::ApplicationData, {}, empty).ok());
  EXPECT_EQ(empty.size(), 5u + 1 + 16);
}

TEST(RecordProtection, RefusesToWrapTheSequenceNumber) {
  const auto keys = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  auto s = sealer(0x1301, keys, kLastSequence);
  auto o = opener(0x1301, keys, kLastSequence);
  const std::vector<uint8_t> content = {1, 2, 3};
  std::vector<uint8_t> record;
  ASSERT_TRUE(s->seal(ContentType::ApplicationData, content, record).ok());
  EXPECT_EQ(contentHex(openRecord(*o, record)), "010203");

  std::vector<uint8_t> more;
  auto sealed = s->seal(ContentType::ApplicationData, content, more);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().code(), TlsErrc::SequenceNumberExhausted);
  EXPECT_TRUE(more.empty());
  std::vector<uint8_t> again = fromHex(trace::kClientDataRecord);
  auto opened = openRecord(*o, again);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), TlsErrc::SequenceNumberExhausted);
}

TEST(RecordProtection, RefusesKeysThatDoNotFitTheSuite) {
  const auto good = keysOf(trace::kClientApplicationKey, trace::kClientApplicationIv);
  CipherSuite cbc = *findCipherSuite(0x1301);
  cbc.cipher = BulkCipher::Aes128Cbc;
  cbc.keyExchange = SuiteKeyExchange::EcdheRsa;
  struct Case {
    const char* name;
    CipherSuite suite;
    TrafficKeys keys;
  };
  const Case cases[] = {
      {"AES-128 key for AES-256", *findCipherSuite(0x1302), good},
      {"short IV", *findCipherSuite(0x1301),
       keysOf(trace::kClientApplicationKey, "5b78923dee08579033e523")},
      {"not a TLS 1.3 AEAD", cbc, good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Tls13RecordSealer::create(c.suite, c.keys);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), TlsErrc::SentInternalError);
    EXPECT_FALSE(Tls13RecordOpener::create(c.suite, c.keys).ok());
  }
  // From a traffic secret: the RFC 8448 client application secret.
  auto fromSecret = Tls13RecordSealer::fromSecret(
      *findCipherSuite(0x1301), fromHex(trace::kClientApplicationTrafficSecret));
  ASSERT_TRUE(fromSecret.ok());
  std::vector<uint8_t> out;
  ASSERT_TRUE(
      (*fromSecret)->seal(ContentType::ApplicationData, fromHex(trace::kApplicationData), out).ok());
  EXPECT_EQ(toHex(out), trace::kClientDataRecord);
}

}  // namespace
}  // namespace vexa::tls
