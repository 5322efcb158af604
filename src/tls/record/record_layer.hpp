// The record layer without I/O: received bytes in, record contents out;
// contents in, records to send out (RFC 8446 section 5).
//
// Reading: the caller feeds the bytes it received (feed(), or prepare() and
// commit() to receive straight into the layer's buffer) and calls read()
// until it returns nothing, which means "need more bytes". Each record is
// checked from its header on (a content type outside the four of TLS, a
// length over the limit), unprotected by the current RecordOpener if one is
// installed, and checked again on its real type. What comes out is handshake
// or application data content; the rest is handled here:
//   - change_cipher_spec (only ever a record holding the single byte 0x01,
//     unprotected; anything else is unexpected_message), in one of two modes:
//       TLS 1.3 (from the start): while the compatibility window is open
//       (until endChangeCipherSpecCompatibility()) the record is dropped
//       (RFC 8446 section 5 and appendix D.4); afterwards it is
//       unexpected_message;
//       TLS 1.2 (after useTls12ChangeCipherSpec()): the record is a real key
//       change; read() hands it up as a ChangeCipherSpec record when the
//       handshake said it expects one (expectChangeCipherSpec(), good for
//       one record), and anywhere else it is unexpected_message;
//   - alert: close_notify ends the read side with TlsErrc::PeerClosed;
//     user_canceled at warning level is skipped (close_notify follows it);
//     every other alert ends it with receivedAlert(description);
//   - empty application_data records are skipped (TLS 1.2 allows them as
//     much as TLS 1.3); an empty handshake or an alert other than two bytes
//     is a protocol error.
// Records that are skipped cost the reader without bringing anything, so
// they are bounded: more than kMaxEmptyRecordsInARow empty application data
// records, or more than kMaxWarningAlertsInARow skipped warning alerts,
// without a record of content between them, and more than
// kMaxCompatibilityChangeCipherSpecs dropped change_cipher_spec records in
// a TLS 1.3 handshake, are unexpected_message.
// The first error is kept: every later read() returns it again.
//
// A record's content is unprotected in place, in the buffer it was received
// into, and handed up as a view. What the caller does not take of it at once
// it leaves there (holdContent()) instead of copying it out: the held bytes
// move along with the unread ones when the buffer makes room for more, and
// the next read() drops what is left of them.
//
// Writing: write() splits the content into records of at most 2^14 bytes,
// protected by the current RecordSealer, or plaintext before one is
// installed, and appends them to the caller's buffer, each sealed in its
// place there (RecordSealer::sealInto), with no buffer of its own. Where the sealer asks
// for it (TLS 1.0 CBC), each record of application data longer than one
// byte goes out as two: its first byte, then the rest.
//
// Keys change between records: setOpener() applies from the next record
// read() unprotects, setSealer() from the next record written.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/alert.hpp"
#include "tls/record/record_buffer.hpp"
#include "tls/record/record_protection.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vexa::tls {

// A record's content after unprotection: Handshake or ApplicationData, or
// (TLS 1.2, when expected) ChangeCipherSpec with its one byte.
struct PlainRecord {
  ContentType type;
  // A view into the layer's buffer, valid until the next feed(), prepare()
  // or read().
  std::span<const uint8_t> content;
};

// What the layer writes records into: a byte vector, or a RecordBuffer
// (record_buffer.hpp), which does not zero the room a record is written to.
template <typename Out>
concept RecordOutput = std::same_as<Out, std::vector<uint8_t>> || std::same_as<Out, RecordBuffer>;

class RecordLayer {
 public:
  // The bounds on skipped records (see above), of the size other TLS
  // implementations use: a peer's records of nothing, sent faster than they
  // are read, would otherwise keep the reader busy for ever.
  static constexpr int kMaxEmptyRecordsInARow = 32;
  static constexpr int kMaxWarningAlertsInARow = 4;
  static constexpr int kMaxCompatibilityChangeCipherSpecs = 32;

  RecordLayer();
  ~RecordLayer();
  RecordLayer(RecordLayer&&) noexcept;
  RecordLayer& operator=(RecordLayer&&) noexcept;

  // --- Reading

  // Appends received bytes.
  void feed(std::span<const uint8_t> bytes);
  // Space for `n` more received bytes at the end of the buffer; commit(k)
  // then counts the first k of them as received. The space stays valid
  // until the next call on the layer.
  std::span<uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // Received bytes not yet taken by read().
  std::size_t buffered() const { return end_ - begin_; }
  // Gives the receive buffer's memory back when it holds nothing (no
  // received byte unread, no held content); the next prepare() allocates
  // anew. A connection that waits for its peer then holds no buffer.
  void releaseIdleStorage();
  std::size_t storageCapacity() const { return buffer_.capacity(); }

  // Keeps `rest`, a tail of the content of the record read() handed up
  // last, for the caller to take later: heldContent() shows it, feed(),
  // prepare() and commit() keep it (it may move), consumeHeld(n) takes its
  // first n bytes, and the next read() drops what is left. `rest` must lie
  // in that record's content (std::logic_error otherwise).
  void holdContent(std::span<const uint8_t> rest);
  std::span<const uint8_t> heldContent() const {
    return {buffer_.data() + heldBegin_, heldEnd_ - heldBegin_};
  }
  void consumeHeld(std::size_t n);

  // The next handshake or application data content, or nothing when more
  // bytes are needed. Errors (each with the alert to send, see above):
  //   unexpected_message  content type unknown, application data or
  //                       handshake records where they are not allowed,
  //                       bad change_cipher_spec, a record of zeros only;
  //   record_overflow     fragment or content over the limits;
  //   bad_record_mac      a record that does not authenticate;
  //   decode_error        an alert record that is not two bytes;
  //   PeerClosed, receivedAlert(..)  the server's alerts.
  Result<std::optional<PlainRecord>> read();

  // Unprotects every following record with `opener`.
  void setOpener(std::unique_ptr<RecordOpener> opener);
  bool hasOpener() const { return opener_ != nullptr; }

  // Closes the change_cipher_spec window: called once the server's Finished
  // was received; any change_cipher_spec after it is unexpected_message.
  void endChangeCipherSpecCompatibility() { changeCipherSpecAllowed_ = false; }

  // Switches to the TLS 1.2 meaning of change_cipher_spec (see above): the
  // compatibility window closes, no change_cipher_spec is expected yet.
  void useTls12ChangeCipherSpec() {
    tls12ChangeCipherSpec_ = true;
    changeCipherSpecAllowed_ = false;
  }
  // TLS 1.2: the next change_cipher_spec record is handed up by read(),
  // once; until then, and after it, one is unexpected_message.
  void expectChangeCipherSpec() { changeCipherSpecExpected_ = true; }

  // --- Writing

  // Appends `content` as records of `type` to `out`, in fragments of at most
  // 2^14 bytes (application data split 1/n-1 when the sealer asks for it);
  // nothing for empty content. Application data before a sealer
  // is installed fails with HandshakeNotComplete, change_cipher_spec (see
  // writeChangeCipherSpec) or an unknown type with InvalidOutgoingRecord. On
  // a sealing failure the records already sealed stay in `out`; the
  // connection must end anyway.
  template <RecordOutput Out>
  Result<void> write(ContentType type, std::span<const uint8_t> content, Out& out);
  // The same for the concatenation of `pieces`: the same records as for one
  // buffer holding them all, each record's content copied once, into its
  // place in `out`, when it spans pieces (and read where it is otherwise).
  template <RecordOutput Out>
  Result<void> writeGathered(ContentType type, std::span<const std::span<const uint8_t>> pieces,
                             Out& out);
  // Appends an alert record (protected once a sealer is installed).
  template <RecordOutput Out>
  Result<void> writeAlert(AlertLevel level, AlertDescription description, Out& out);
  // Appends the unprotected change_cipher_spec record 14 03 0x 00 01 01,
  // whatever sealer is installed, with the version of unprotected records
  // (0x0303 in TLS 1.3, where it is sent for middlebox compatibility; the
  // negotiated version in TLS 1.0-1.2, where it is sent before the sealer
  // of the new keys is installed).
  template <RecordOutput Out>
  void writeChangeCipherSpec(Out& out) const;

  // Seals every following record with `sealer`.
  void setSealer(std::unique_ptr<RecordSealer> sealer);
  bool hasSealer() const { return sealer_ != nullptr; }

  // legacy_record_version of unprotected records: 0x0301 at first, as an
  // initial ClientHello may carry; the handshake sets 0x0303 after it, or
  // the negotiated version once the server chose TLS 1.0-1.2.
  void setPlaintextVersion(uint16_t version) { plaintextVersion_ = version; }

 private:
  Result<std::optional<PlainRecord>> readOne(bool& skipped);
  Result<void> checkWrite(ContentType type) const;
  // Appends `total` bytes of content as records of `type`; source(n, place)
  // gives each record's n bytes of content, either a view of its own or
  // copied to `place`, where sealing looks for content in place.
  template <typename Source, typename Out>
  Result<void> writeRecords(ContentType type, std::size_t total, Source&& source, Out& out);
  Error fail(Error error);

  // Received bytes live in buffer_[begin_, end_); the content the caller
  // holds (holdContent) in buffer_[heldBegin_, heldEnd_), before begin_.
  // Grown without zeroing: the socket read fills what it commits.
  RecordBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t heldBegin_ = 0;
  std::size_t heldEnd_ = 0;
  std::unique_ptr<RecordOpener> opener_;
  std::unique_ptr<RecordSealer> sealer_;
  std::optional<Error> readError_;
  bool changeCipherSpecAllowed_ = true;
  bool tls12ChangeCipherSpec_ = false;
  bool changeCipherSpecExpected_ = false;
  bool anyRecordRead_ = false;
  // Skipped records since the last record handed up, and the
  // change_cipher_spec records dropped in the TLS 1.3 handshake.
  int emptyRecordsInARow_ = 0;
  int warningAlertsInARow_ = 0;
  int compatibilityChangeCipherSpecs_ = 0;
  uint16_t plaintextVersion_ = 0x0301;
};

}  // namespace vexa::tls
