// Fuzz target of the TLS record layer's reading side: the input's first byte
// chooses the setting, the rest is what a server sends.
//   bit 0 of the first byte: the RFC 8448 server application keys are
//          installed from the start (so that seeds made of that trace's
//          records reach the decrypted paths);
//   bit 1: the change_cipher_spec window is closed from the start.
// The bytes are read twice, once fed in one piece and once in pieces of 1 to
// 8 bytes (sizes taken from the input), and the target stops the process when
//   - a record comes out that is not handshake or application data, is empty,
//     or holds more than 2^14 bytes;
//   - the read side ends with an error that names no alert to send, or is
//     neither PeerClosed nor a received alert;
//   - a read after the error does not return the same error;
//   - the two runs disagree (the result may not depend on how bytes arrive).
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_layer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace vexa::tls;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_record: %s\n", what);
  std::abort();
}

// The server application key and IV of the RFC 8448 trace.
constexpr uint8_t kKey[16] = {0x9f, 0x02, 0x28, 0x3b, 0x6c, 0x9c, 0x07, 0xef,
                              0xc2, 0x6b, 0xb9, 0xf2, 0xac, 0x92, 0xe3, 0x56};
constexpr uint8_t kIv[12] = {0xcf, 0x78, 0x2b, 0x88, 0xdd, 0x83, 0x54, 0x9a, 0xad, 0xf1, 0xe9, 0x84};

struct Outcome {
  std::vector<std::pair<ContentType, std::vector<uint8_t>>> records;
  std::error_code error;
  std::string message;

  bool operator==(const Outcome&) const = default;
};

RecordLayer makeLayer(uint8_t setting) {
  RecordLayer layer;
  if (setting & 1) {
    auto opener = Tls13RecordOpener::create(*findCipherSuite(0x1301),
                                            {Secret(kKey), Secret(kIv)});
    if (!opener.ok()) fail("cannot make the opener");
    layer.setOpener(std::move(*opener));
  }
  if (setting & 2) layer.endChangeCipherSpecCompatibility();
  return layer;
}

// Reads every complete record; returns false once the read side ended.
bool drain(RecordLayer& layer, Outcome& outcome) {
  for (;;) {
    auto record = layer.read();
    if (!record.ok()) {
      outcome.error = record.error().code();
      outcome.message = record.error().message();
      auto again = layer.read();
      if (again.ok() || again.error().code() != outcome.error) fail("the error did not stay");
      const bool alertToAnswer = alertToSend(outcome.error).has_value();
      const bool peerEnded = outcome.error == TlsErrc::PeerClosed ||
                             receivedAlertOf(outcome.error).has_value();
      if (!alertToAnswer && !peerEnded) fail("an error of an unexpected kind");
      return false;
    }
    if (!*record) return true;
    const PlainRecord& plain = **record;
    if (plain.type != ContentType::Handshake && plain.type != ContentType::ApplicationData) {
      fail("a record of another type came out");
    }
    if (plain.content.empty() || plain.content.size() > kMaxPlaintextLength) {
      fail("a record of a wrong size came out");
    }
    outcome.records.emplace_back(plain.type,
                                 std::vector<uint8_t>(plain.content.begin(), plain.content.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t setting = data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);

  Outcome whole;
  {
    RecordLayer layer = makeLayer(setting);
    layer.feed(input);
    drain(layer, whole);
  }

  Outcome pieces;
  {
    RecordLayer layer = makeLayer(setting);
    std::size_t at = 0;
    bool open = true;
    while (open && at < input.size()) {
      const std::size_t n = std::min<std::size_t>(1 + input[at] % 8, input.size() - at);
      auto space = layer.prepare(n);
      std::copy(input.begin() + at, input.begin() + at + n, space.begin());
      layer.commit(n);
      at += n;
      open = drain(layer, pieces);
    }
  }
  if (!(whole == pieces)) fail("one piece and small pieces read differently");
  return 0;
}
