// The record layer: the RFC 8448 exchange read from the client's side (whole,
// byte by byte and split at every boundary) and written back to the trace's
// bytes, fragmentation at 2^14, the change_cipher_spec window, alerts, and
// each refusal with the alert it sends.
#include "tls/record/record_layer.hpp"

#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/rfc8448_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::toHex;
namespace trace = test::rfc8448;

const CipherSuite& aes128() { return *findCipherSuite(0x1301); }

std::unique_ptr<RecordOpener> openerFor(std::string_view key, std::string_view iv,
                                        uint64_t sequence = 0) {
  auto made = Tls13RecordOpener::create(aes128(), {Secret(fromHex(key)), Secret(fromHex(iv))});
  if (!made.ok()) throw std::runtime_error(made.error().message());
  (*made)->setSequenceNumber(sequence);
  return std::move(*made);
}

std::unique_ptr<RecordSealer> sealerFor(std::string_view key, std::string_view iv,
                                        uint64_t sequence = 0) {
  auto made = Tls13RecordSealer::create(aes128(), {Secret(fromHex(key)), Secret(fromHex(iv))});
  if (!made.ok()) throw std::runtime_error(made.error().message());
  (*made)->setSequenceNumber(sequence);
  return std::move(*made);
}

std::vector<uint8_t> plainRecord(uint8_t type, std::vector<uint8_t> content,
                                 uint16_t version = 0x0303) {
  std::vector<uint8_t> record = {type, static_cast<uint8_t>(version >> 8),
                                 static_cast<uint8_t>(version),
                                 static_cast<uint8_t>(content.size() >> 8),
                                 static_cast<uint8_t>(content.size())};
  record.insert(record.end(), content.begin(), content.end());
  return record;
}

// What a reader saw: one line per record ("22:<hex>"), then the error text
// that ended it, if any.
struct Transcript {
  std::vector<std::string> lines;
  bool ended = false;

  // Reads every complete record; switches keys after the records at which
  // the client would (the server's keys: handshake after the ServerHello,
  // application after the server's Finished).
  void drain(RecordLayer& layer) {
    while (!ended) {
      auto record = layer.read();
      if (!record.ok()) {
        lines.push_back("error: " + record.error().message());
        ended = true;
        return;
      }
      if (!*record) return;
      lines.push_back(std::to_string(static_cast<int>((*record)->type)) + ":" +
                      toHex((*record)->content));
      if (lines.size() == 1) {
        layer.setOpener(openerFor(trace::kServerHandshakeKey, trace::kServerHandshakeIv));
      } else if (lines.size() == 2) {
        layer.setOpener(openerFor(trace::kServerApplicationKey, trace::kServerApplicationIv));
        layer.endChangeCipherSpecCompatibility();
      }
    }
  }
};

// The server's side of the trace as one byte stream: ServerHello, a
// compatibility change_cipher_spec, the encrypted flight, the ticket, the
// application data and close_notify.
std::vector<uint8_t> serverStream() {
  std::vector<uint8_t> stream = plainRecord(22, fromHex(trace::kServerHello));
  for (auto part : {std::string_view("140303000101"), trace::kServerHandshakeRecord,
                    trace::kServerTicketRecord, trace::kServerDataRecord,
                    trace::kServerAlertRecord}) {
    auto bytes = fromHex(part);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

std::vector<std::string> expectedServerRecords() {
  return {"22:" + std::string(trace::kServerHello),
          "22:" + std::string(trace::kEncryptedExtensions) + std::string(trace::kCertificate) +
              std::string(trace::kCertificateVerify) + std::string(trace::kServerFinished),
          "22:" + std::string(trace::kNewSessionTicket),
          "23:" + std::string(trace::kApplicationData),
          "error: tls: connection closed by the server"};
}

TEST(RecordLayer, ReadsTheServerSideOfTheTraceWholeAndByteByByte) {
  const auto stream = serverStream();
  {
    SCOPED_TRACE("whole");
    RecordLayer layer;
    Transcript seen;
    layer.feed(stream);
    seen.drain(layer);
    EXPECT_EQ(seen.lines, expectedServerRecords());
  }
  {
    SCOPED_TRACE("byte by byte, received through prepare and commit");
    RecordLayer layer;
    Transcript seen;
    for (uint8_t byte : stream) {
      auto space = layer.prepare(1);
      space[0] = byte;
      layer.commit(1);
      seen.drain(layer);
    }
    EXPECT_EQ(seen.lines, expectedServerRecords());
  }
  for (std::size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    RecordLayer layer;
    Transcript seen;
    layer.feed(std::span(stream).first(split));
    seen.drain(layer);
    layer.feed(std::span(stream).subspan(split));
    seen.drain(layer);
    ASSERT_EQ(seen.lines, expectedServerRecords());
  }
}

TEST(RecordLayer, WritesTheClientSideOfTheTrace) {
  RecordLayer layer;
  std::vector<uint8_t> out;
  // The initial ClientHello goes out with record version 0x0301.
  ASSERT_TRUE(layer.write(ContentType::Handshake, fromHex(trace::kClientHello), out).ok());
  EXPECT_EQ(toHex(out), "16030100c4" + std::string(trace::kClientHello));

  out.clear();
  layer.setPlaintextVersion(0x0303);
  layer.writeChangeCipherSpec(out);
  layer.setSealer(sealerFor(trace::kClientHandshakeKey, trace::kClientHandshakeIv));
  ASSERT_TRUE(layer.write(ContentType::Handshake, fromHex(trace::kClientFinished), out).ok());
  // The compatibility record stays unprotected whatever sealer is installed.
  layer.writeChangeCipherSpec(out);
  EXPECT_EQ(toHex(out),
            "140303000101" + std::string(trace::kClientFinishedRecord) + "140303000101");

  out.clear();
  layer.setSealer(sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
  ASSERT_TRUE(layer.write(ContentType::ApplicationData, fromHex(trace::kApplicationData), out).ok());
  ASSERT_TRUE(layer.writeAlert(AlertLevel::Warning, AlertDescription::CloseNotify, out).ok());
  EXPECT_EQ(toHex(out),
            std::string(trace::kClientDataRecord) + std::string(trace::kClientAlertRecord));
}

TEST(RecordLayer, SplitsContentInto2To14ByteRecords) {
  std::vector<uint8_t> content(2 * kMaxPlaintextLength + 5);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  for (bool protectedRecords : {false, true}) {
    SCOPED_TRACE(protectedRecords ? "protected" : "plaintext");
    RecordLayer writer;
    RecordLayer reader;
    const auto type = protectedRecords ? ContentType::ApplicationData : ContentType::Handshake;
    if (protectedRecords) {
      writer.setSealer(sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
      reader.setOpener(openerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(writer.write(type, content, out).ok());
    const std::size_t overhead = protectedRecords ? 5 + 1 + 16 : 5;
    EXPECT_EQ(out.size(), content.size() + 3 * overhead);

    reader.feed(out);
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> joined;
    for (;;) {
      auto record = reader.read();
      ASSERT_TRUE(record.ok()) << record.error().message();
      if (!*record) break;
      EXPECT_EQ((*record)->type, type);
      sizes.push_back((*record)->content.size());
      joined.insert(joined.end(), (*record)->content.begin(), (*record)->content.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxPlaintextLength, kMaxPlaintextLength, 5}));
    EXPECT_EQ(joined, content);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A gathered write of several pieces makes the records a write of them
// joined makes, byte for byte, protected or not; content the caller put in
// place in a record is sealed where it lies into the same record as when
// it is sealed from elsewhere.
TEST(RecordLayer, GatheredPiecesAndContentInPlaceMakeTheSameRecords) {
  const std::vector<std::vector<std::size_t>> shapes = {
      {5},
      {1, 2, 3},
      {16384, 1},
      {0, 16383, 0, 2, 16384, 7000},
      {40000},
      {300, 16000, 300, 16000, 300},
  };
  for (bool protectedRecords : {false, true}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << (protectedRecords ? "protected" : "plaintext") << ", "
                                        << shape.size() << " pieces, first " << shape[0]);
      std::vector<std::vector<uint8_t>> pieces;
      std::vector<std::span<const uint8_t>> views;
      std::vector<uint8_t> joined;
      for (std::size_t size : shape) {
        std::vector<uint8_t> piece(size);
        for (std::size_t i = 0; i < size; ++i) {
          piece[i] = static_cast<uint8_t>(joined.size() + i * 3 + pieces.size());
        }
        joined.insert(joined.end(), piece.begin(), piece.end());
        pieces.push_back(std::move(piece));
      }
      for (const auto& piece : pieces) views.emplace_back(piece);
      RecordLayer whole;
      RecordLayer gathered;
      const auto type = protectedRecords ? ContentType::ApplicationData : ContentType::Handshake;
      if (protectedRecords) {
        whole.setSealer(sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
        gathered.setSealer(sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
      }
      std::vector<uint8_t> fromWhole = {0xAB};  // both append to what is there
      std::vector<uint8_t> fromGathered = {0xAB};
      ASSERT_TRUE(whole.write(type, joined, fromWhole).ok());
      ASSERT_TRUE(gathered.writeGathered(type, views, fromGathered).ok());
      EXPECT_EQ(toHex(fromGathered), toHex(fromWhole));
    }
  }

  auto fromElsewhere = sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv);
  auto inPlace = sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{333}, kMaxPlaintextLength}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 5 + 2);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(fromElsewhere->seal(ContentType::ApplicationData, content, expected).ok());
    std::vector<uint8_t> record(size + inPlace->maxOverhead(), 0xEE);
    const std::size_t offset = inPlace->contentOffset();
    EXPECT_EQ(offset, kRecordHeaderLength);
    std::copy(content.begin(), content.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
    auto length = inPlace->sealInto(ContentType::ApplicationData,
                                    std::span(record).subspan(offset, size), record);
    ASSERT_TRUE(length.ok()) << length.error().message();
    record.resize(*length);
    EXPECT_EQ(toHex(record), toHex(expected));
  }
  // A record with no room for its tag is refused, not written past.
  std::vector<uint8_t> small(10);
  const uint8_t content[8] = {};
  EXPECT_FALSE(inPlace->sealInto(ContentType::ApplicationData, content, small).ok());
}

// Content the reader holds (holdContent) stays as it was while feed() and
// prepare() move it to the front or grow the buffer for later records, is
// taken in pieces, and is dropped by the next read(). The first record is
// fed alone, so that the buffer is full up to it when the rest arrives.
TEST(RecordLayer, KeepsHeldContentWhileTheBufferMovesAndGrows) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // of the records' contents
    std::size_t taken;               // of the first record before the rest is held
    std::size_t chunk;               // the later records are fed this many bytes at a time
    bool prepareLarge;               // ask for more room than each chunk fills
  } cases[] = {
      {"a full record's rest, the next fed byte by byte", {16384, 16384}, 1, 1, false},
      {"a short record's rest, large records fed whole", {100, 16384, 16384, 3000}, 10, SIZE_MAX,
       false},
      {"nothing taken, chunks across records", {5000, 7000, 16384}, 0, 4099, false},
      {"all but one byte taken, room asked for in large pieces", {9000, 20, 16384}, 8999, 700,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer writer;
    RecordLayer reader;
    writer.setSealer(sealerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
    reader.setOpener(openerFor(trace::kClientApplicationKey, trace::kClientApplicationIv));
    std::vector<std::vector<uint8_t>> contents;
    std::vector<uint8_t> first;
    std::vector<uint8_t> rest;
    for (std::size_t r = 0; r < c.sizes.size(); ++r) {
      std::vector<uint8_t> content(c.sizes[r]);
      for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>(i * 7 + r * 31 + 1);
      }
      ASSERT_TRUE(writer.write(ContentType::ApplicationData, content, r == 0 ? first : rest).ok());
      contents.push_back(std::move(content));
    }

    reader.feed(first);
    auto record = reader.read();
    ASSERT_TRUE(record.ok() && *record);
    EXPECT_TRUE(reader.heldContent().empty());
    reader.holdContent((*record)->content.subspan(c.taken));
    const std::vector<uint8_t> held(contents[0].begin() + static_cast<std::ptrdiff_t>(c.taken),
                                    contents[0].end());
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t n = std::min(c.chunk, rest.size() - at);
      if (c.prepareLarge) {
        auto room = reader.prepare(n + 20000);
        std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        reader.commit(n);
      } else {
        reader.feed(std::span(rest).subspan(at, n));
      }
      at += n;
      ASSERT_EQ(std::vector<uint8_t>(reader.heldContent().begin(), reader.heldContent().end()),
                held)
          << "after " << at << " bytes";
    }
    EXPECT_EQ(reader.buffered(), rest.size());
    // Taken in two pieces, the second more than is left.
    const std::size_t half = held.size() / 2;
    reader.consumeHeld(half);
    EXPECT_EQ(std::vector<uint8_t>(reader.heldContent().begin(), reader.heldContent().end()),
              std::vector<uint8_t>(held.begin() + static_cast<std::ptrdiff_t>(half), held.end()));
    reader.consumeHeld(held.size());
    EXPECT_TRUE(reader.heldContent().empty());

    for (std::size_t r = 1; r < contents.size(); ++r) {
      auto next = reader.read();
      ASSERT_TRUE(next.ok() && *next) << "record " << r;
      EXPECT_EQ(std::vector<uint8_t>((*next)->content.begin(), (*next)->content.end()),
                contents[r]);
      // Held, then dropped by the read that follows.
      reader.holdContent((*next)->content.subspan(1));
      EXPECT_EQ(reader.heldContent().size(), contents[r].size() - 1);
    }
    auto end = reader.read();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(*end);
    EXPECT_TRUE(reader.heldContent().empty());
    EXPECT_EQ(reader.buffered(), 0u);
    // Only the records' own bytes can be held.
    const std::vector<uint8_t> elsewhere(4);
    EXPECT_THROW(reader.holdContent(elsewhere), std::logic_error);
  }
}

// Unprotected input, each case ending the read side with its error.
TEST(RecordLayer, RefusesBadPlaintextRecordsWithTheRightAlert) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    TlsErrc error;
    std::string message;
    bool closeWindow = false;
  };
  const std::vector<uint8_t> hello = plainRecord(22, {2, 0, 0, 0});
  auto after = [&](std::vector<uint8_t> bad) {
    auto input = hello;
    input.insert(input.end(), bad.begin(), bad.end());
    return input;
  };
  const Case cases[] = {
      {"an HTTP answer instead of TLS", {'H', 'T', 'T', 'P', '/', '1', '.', '1'},
       TlsErrc::SentUnexpectedMessage,
       "tls: the server's first bytes are not a TLS record (content type 72)"},
      {"unknown type later (heartbeat)", after(plainRecord(24, {1})),
       TlsErrc::SentUnexpectedMessage, "tls: record of unknown content type 24"},
      {"length over 2^14, from the header alone", after({22, 3, 3, 0x40, 0x01}),
       TlsErrc::SentRecordOverflow, "tls: record of 16385 bytes over the limit of 16384"},
      {"application data before keys", after(plainRecord(23, {1, 2})),
       TlsErrc::SentUnexpectedMessage, "tls: application data before the keys"},
      {"change_cipher_spec of value 2", after(plainRecord(20, {2})),
       TlsErrc::SentUnexpectedMessage, "tls: malformed change_cipher_spec"},
      {"change_cipher_spec of two bytes", after(plainRecord(20, {1, 1})),
       TlsErrc::SentUnexpectedMessage, "tls: malformed change_cipher_spec"},
      {"change_cipher_spec after the window", after(plainRecord(20, {1})),
       TlsErrc::SentUnexpectedMessage, "tls: change_cipher_spec after the handshake", true},
      {"empty handshake record", after(plainRecord(22, {})), TlsErrc::SentUnexpectedMessage,
       "tls: empty handshake record"},
      {"alert of three bytes", after(plainRecord(21, {2, 40, 0})), TlsErrc::SentDecodeError,
       "tls: alert record of 3 bytes"},
      {"alert of one byte", after(plainRecord(21, {2})), TlsErrc::SentDecodeError,
       "tls: alert record of 1 bytes"},
      {"alert of unknown level", after(plainRecord(21, {3, 40})), TlsErrc::SentIllegalParameter,
       "tls: alert of unknown level 3"},
      {"fatal handshake_failure", after(plainRecord(21, {2, 40})),
       TlsErrc::ReceivedHandshakeFailure, "remote error: tls: handshake failure"},
      {"warning-level bad_certificate is fatal too", after(plainRecord(21, {1, 42})),
       TlsErrc::ReceivedBadCertificate, "remote error: tls: bad certificate"},
      {"alert outside the list", after(plainRecord(21, {2, 200})),
       receivedAlert(static_cast<AlertDescription>(200)), "remote error: tls: unknown alert"},
      {"close_notify", after(plainRecord(21, {1, 0})), TlsErrc::PeerClosed,
       "tls: connection closed by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer layer;
    if (c.closeWindow) layer.endChangeCipherSpecCompatibility();
    layer.feed(c.input);
    auto first = layer.read();
    if (c.input.size() > hello.size() && c.input[0] == 22) {
      // The good record in front comes out first.
      ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "nothing" : first.error().message());
      first = layer.read();
    }
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code(), c.error);
    EXPECT_EQ(first.error().message(), c.message);
    // The error stays, whatever arrives next.
    layer.feed(hello);
    auto again = layer.read();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), c.error);
  }
}

TEST(RecordLayer, SkipsCompatibilityRecordsAndUserCanceled) {
  RecordLayer layer;
  auto input = plainRecord(20, {1});
  for (auto part : {plainRecord(21, {1, 90}), plainRecord(20, {1}), plainRecord(22, {8, 0, 0, 0})}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  layer.feed(input);
  auto record = layer.read();
  ASSERT_TRUE(record.ok() && *record);
  EXPECT_EQ((*record)->type, ContentType::Handshake);
  EXPECT_EQ(toHex((*record)->content), "08000000");
  auto none = layer.read();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // user_canceled at fatal level ends the connection.
  RecordLayer fatal;
  fatal.feed(plainRecord(21, {2, 90}));
  auto ended = fatal.read();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code(), TlsErrc::ReceivedUserCanceled);
}

// TLS 1.2: change_cipher_spec is a key change the handshake asks for, one
// record at a time; anywhere else it ends the connection.
TEST(RecordLayer, HandsUpATls12ChangeCipherSpecOnlyWhereExpected) {
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    bool expect;
    std::string error;  // empty: the record comes out
  } cases[] = {
      {"expected", plainRecord(20, {1}), true, ""},
      {"not expected", plainRecord(20, {1}), false, "tls: change_cipher_spec out of place"},
      {"malformed", plainRecord(20, {1, 1}), true, "tls: malformed change_cipher_spec"},
      {"value 2", plainRecord(20, {2}), true, "tls: malformed change_cipher_spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer layer;
    layer.useTls12ChangeCipherSpec();
    if (c.expect) layer.expectChangeCipherSpec();
    layer.feed(c.input);
    auto record = layer.read();
    if (!c.error.empty()) {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().code(), TlsErrc::SentUnexpectedMessage);
      EXPECT_EQ(record.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(record.ok() && *record);
    EXPECT_EQ((*record)->type, ContentType::ChangeCipherSpec);
    // Once: the next one is out of place.
    layer.feed(plainRecord(20, {1}));
    auto second = layer.read();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "tls: change_cipher_spec out of place");
  }

  // The record the client writes carries the negotiated version.
  RecordLayer layer;
  layer.setPlaintextVersion(0x0301);
  std::vector<uint8_t> out;
  layer.writeChangeCipherSpec(out);
  EXPECT_EQ(toHex(out), "140301000101");
}

// Input once the server's application keys are installed.
TEST(RecordLayer, ProtectedRecordRules) {
  auto sealed = [](ContentType type, std::vector<uint8_t> content, uint64_t sequence = 0) {
    auto s = sealerFor(trace::kServerApplicationKey, trace::kServerApplicationIv, sequence);
    std::vector<uint8_t> out;
    if (!s->seal(type, content, out).ok()) throw std::runtime_error("seal failed");
    return out;
  };
  auto tampered = fromHex(trace::kServerTicketRecord);
  tampered[20] ^= 4;
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::optional<TlsErrc> error;  // none: the input reads as one data record
    bool closeWindow = false;
  };
  const Case cases[] = {
      {"tampered record", tampered, TlsErrc::SentBadRecordMac},
      {"length over 2^14 + 256 from the header alone", {23, 3, 3, 0x41, 0x01},
       TlsErrc::SentRecordOverflow},
      {"unprotected handshake record", plainRecord(22, {8, 0, 0, 0}),
       TlsErrc::SentUnexpectedMessage},
      {"unprotected alert", plainRecord(21, {2, 40}), TlsErrc::SentUnexpectedMessage},
      {"protected change_cipher_spec", sealed(ContentType::ChangeCipherSpec, {1}),
       TlsErrc::SentUnexpectedMessage},
      {"protected record of inner type 99", sealed(static_cast<ContentType>(99), {1}),
       TlsErrc::SentUnexpectedMessage},
      {"protected fatal alert", sealed(ContentType::Alert, {2, 80}),
       TlsErrc::ReceivedInternalError},
      {"protected empty handshake", sealed(ContentType::Handshake, {}),
       TlsErrc::SentUnexpectedMessage},
      {"record sealed for the next sequence number", sealed(ContentType::ApplicationData, {1}, 1),
       TlsErrc::SentBadRecordMac},
      {"unprotected change_cipher_spec, then data, inside the window",
       [&] {
         auto input = plainRecord(20, {1});
         auto data = sealed(ContentType::ApplicationData, {0x42});
         input.insert(input.end(), data.begin(), data.end());
         return input;
       }(),
       std::nullopt},
      {"empty application data skipped, then data",
       [&] {
         auto input = sealed(ContentType::ApplicationData, {});
         auto s = sealerFor(trace::kServerApplicationKey, trace::kServerApplicationIv, 1);
         if (!s->seal(ContentType::ApplicationData, std::vector<uint8_t>{0x42}, input).ok()) {
           throw std::runtime_error("seal failed");
         }
         return input;
       }(),
       std::nullopt},
      {"change_cipher_spec after the window", plainRecord(20, {1}),
       TlsErrc::SentUnexpectedMessage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer layer;
    layer.setOpener(openerFor(trace::kServerApplicationKey, trace::kServerApplicationIv));
    if (c.closeWindow) layer.endChangeCipherSpecCompatibility();
    layer.feed(c.input);
    auto record = layer.read();
    if (c.error) {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().code(), *c.error) << record.error().message();
      continue;
    }
    ASSERT_TRUE(record.ok()) << record.error().message();
    ASSERT_TRUE(*record);
    EXPECT_EQ((*record)->type, ContentType::ApplicationData);
    EXPECT_EQ(toHex((*record)->content), "42");
  }
}

TEST(RecordLayer, RefusesWritesItMustNotMake) {
  RecordLayer layer;
  std::vector<uint8_t> out;
  auto early = layer.write(ContentType::ApplicationData, std::vector<uint8_t>{1}, out);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code(), TlsErrc::HandshakeNotComplete);
  for (auto type : {ContentType::ChangeCipherSpec, static_cast<ContentType>(24)}) {
    auto refused = layer.write(type, std::vector<uint8_t>{1}, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), TlsErrc::InvalidOutgoingRecord);
  }
  EXPECT_TRUE(layer.write(ContentType::Handshake, {}, out).ok());
  EXPECT_TRUE(out.empty());
  // A plaintext alert before the keys, with the initial record version.
  ASSERT_TRUE(layer.writeAlert(AlertLevel::Fatal, AlertDescription::DecodeError, out).ok());
  EXPECT_EQ(toHex(out), "15030100020232");
}

}  // namespace
}  // namespace vexa::tls
