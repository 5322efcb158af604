// Fuzz target of TLS 1.0-1.2 record protection (AEAD, CBC, RC4). The input:
//   bytes 0-1  the cipher suite id; byte 2  the version's minor number (1, 2
//              or 3 for TLS 1.0, 1.1, 1.2); a suite that is not a TLS 1.0-1.2
//              suite usable with that version ends the run;
//   byte 3     the mode (mod 3), the rest its payload:
//     0  records as a server sends them (header, fragment, ...), opened in
//        turn by one opener until the first refusal;
//     1  the payload (at most 2^14 bytes) sealed as application data, then
//        an empty handshake record, both opened by an opener of the same
//        keys;
//     2  payload bytes 0-1 a position and byte 2 a non-zero XOR mask, the
//        rest sealed and the record's byte at that position (among type,
//        version and fragment) changed before it is opened.
// Both directions use keys cut from a fixed key block (byte i = 7i + 3).
// The target stops the process when
//   - an opened record's content is not inside its fragment, is over 2^14
//     bytes, or has another type than its header;
//   - a refusal is not bad_record_mac, record_overflow or sequence
//     exhaustion, or moves the sequence number; a success does not move it
//     by one;
//   - in mode 1 the opened records differ from what was sealed;
//   - in mode 2 the changed record opens.
#include "tls/protocol/tls_error.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace vexa::tls;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls12_record: %s\n", what);
  std::abort();
}

// Opens one record and checks the invariants; returns whether it opened.
bool openChecked(RecordOpener& opener, const RecordHeader& header, std::span<uint8_t> fragment) {
  const uint64_t before = opener.sequenceNumber();
  auto opened = opener.open(header, fragment);
  if (!opened.ok()) {
    const auto code = opened.error().code();
    if (code != TlsErrc::SentBadRecordMac && code != TlsErrc::SentRecordOverflow &&
        code != TlsErrc::SequenceNumberExhausted) {
      fail("a refusal of an unexpected kind");
    }
    if (code != TlsErrc::SentRecordOverflow && opener.sequenceNumber() != before) {
      fail("a refused record moved the sequence number");
    }
    return false;
  }
  if (opener.sequenceNumber() != before + 1) fail("an opened record did not move the sequence");
  const auto content = opened->content;
  if (content.size() > kMaxPlaintextLength) fail("content over 2^14 bytes");
  if (!content.empty() && (content.data() < fragment.data() ||
                           content.data() + content.size() > fragment.data() + fragment.size())) {
    fail("content outside its fragment");
  }
  if (opened->type != header.type) fail("content of another type than its header");
  return true;
}

RecordHeader headerOf(std::span<const uint8_t> bytes) {
  return RecordHeader::decode(
      std::span<const uint8_t, kRecordHeaderLength>(bytes.data(), kRecordHeaderLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const CipherSuite* suite = findCipherSuite(static_cast<uint16_t>(data[0] << 8 | data[1]));
  const auto version = static_cast<uint16_t>(0x0300 | data[2]);
  if (suite == nullptr || suite->isTls13() || !suite->usableWith(version)) return 0;
  const int mode = data[3] % 3;
  std::span<const uint8_t> payload(data + 4, size - 4);

  const auto layout = tls12KeyBlockLayout(*suite, version);
  std::vector<uint8_t> block(layout.total());
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(7 * i + 3);
  const auto keys = splitTls12KeyBlock(block, layout);
  auto opener = makeTls12Opener(*suite, version, keys.server);
  auto sealer = makeTls12Sealer(*suite, version, keys.server);
  if (!opener.ok() || !sealer.ok()) fail("cannot make the opener or sealer");

  if (mode == 0) {
    std::vector<uint8_t> fragment;
    while (payload.size() >= kRecordHeaderLength) {
      const RecordHeader header = headerOf(payload);
      payload = payload.subspan(kRecordHeaderLength);
      const std::size_t length = std::min<std::size_t>(header.length, payload.size());
      fragment.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
      payload = payload.subspan(length);
      if (!openChecked(**opener, header, fragment)) break;
    }
    return 0;
  }

  if (mode == 1) {
    if (payload.size() > kMaxPlaintextLength) return 0;
    std::vector<uint8_t> records;
    if (!(*sealer)->seal(ContentType::ApplicationData, payload, records).ok() ||
        !(*sealer)->seal(ContentType::Handshake, {}, records).ok()) {
      fail("sealing failed");
    }
    std::span<uint8_t> rest(records);
    for (const auto& [type, expected] :
         {std::pair{ContentType::ApplicationData, payload},
          std::pair{ContentType::Handshake, std::span<const uint8_t>()}}) {
      const RecordHeader header = headerOf(rest);
      auto fragment = rest.subspan(kRecordHeaderLength, header.length);
      rest = rest.subspan(kRecordHeaderLength + header.length);
      auto opened = (*opener)->open(header, fragment);
      if (!opened.ok() || opened->type != type ||
          !std::equal(opened->content.begin(), opened->content.end(), expected.begin(),
                      expected.end())) {
        fail("a sealed record did not open to its content");
      }
    }
    return 0;
  }

  if (payload.size() < 3 || payload[2] == 0) return 0;
  const std::size_t position = static_cast<std::size_t>(payload[0] << 8 | payload[1]);
  const uint8_t mask = payload[2];
  const auto content = payload.subspan(3);
  if (content.size() > kMaxPlaintextLength) return 0;
  std::vector<uint8_t> record;
  if (!(*sealer)->seal(ContentType::ApplicationData, content, record).ok()) fail("sealing failed");
  // Positions 3 and 4 (the header's length) frame the record; the record
  // layer checks them, not the opener.
  std::size_t at = position % (record.size() - 2);
  if (at >= 3) at += 2;
  record[at] ^= mask;
  if (openChecked(**opener, headerOf(record), std::span(record).subspan(kRecordHeaderLength))) {
    fail("a changed record opened");
  }
  return 0;
}
