// Record protection: turning a record's content into the fragment sent on the
// wire and back (RFC 8446 section 5 for TLS 1.3).
//
// RecordSealer protects outgoing records and RecordOpener unprotects incoming
// ones; each instance holds one direction's key and sequence number, so a key
// change (handshake keys, application keys, a KeyUpdate) is a new instance.
// The interface is the one every protection scheme fits: TLS 1.3 AEAD here;
// the TLS 1.2 schemes (GCM with an explicit nonce, ChaCha20-Poly1305 of RFC
// 7905, CBC with MAC-then-encrypt) are further implementations, since the
// opener receives the whole record header and the sealer writes the header
// itself.
//
// Failures carry the tls error codes (tls_error.hpp): bad_record_mac for a
// record that does not authenticate, record_overflow for one over the limits,
// unexpected_message for an outer type TLS 1.3 does not protect or a record
// without content type, SequenceNumberExhausted when the 64-bit sequence
// number would wrap, internal_error when OpenSSL fails.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/key_schedule.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::tls {

// Record content types as on the wire. A value read from the wire may be
// outside this list; the record layer refuses those.
enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

inline constexpr std::size_t kRecordHeaderLength = 5;
// The most content one record carries (2^14), in every version.
inline constexpr std::size_t kMaxPlaintextLength = std::size_t{1} << 14;
// The longest TLS 1.3 protected fragment: 2^14 + 256 (RFC 8446 section 5.2).
inline constexpr std::size_t kMaxTls13CiphertextLength = kMaxPlaintextLength + 256;
// The legacy_record_version of every TLS 1.3 protected record.
inline constexpr uint16_t kTls13RecordVersion = 0x0303;

// The five bytes in front of every record.
struct RecordHeader {
  ContentType type;
  uint16_t version;
  uint16_t length;  // of the fragment that follows

  std::array<uint8_t, kRecordHeaderLength> encode() const;
  static RecordHeader decode(std::span<const uint8_t, kRecordHeaderLength> bytes);
};

// A record after unprotection: its real content type and content, a view
// into the fragment that open() was given.
struct OpenedRecord {
  ContentType type;
  std::span<uint8_t> content;
};

class RecordSealer {
 public:
  virtual ~RecordSealer() = default;

  // Writes one whole record (header and protected fragment) carrying
  // `content`, which is at most kMaxPlaintextLength bytes, at the start of
  // `record`, which has room for content.size() + maxOverhead() bytes, and
  // returns the record's length. `content` either lies outside `record` or
  // is the record's own content already in place, contentOffset() bytes
  // from its start, where the caller copied it: then it is protected where
  // it is, without another copy. On failure no byte of `record` may be
  // sent (what the sealer had written is wiped).
  virtual Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                                       std::span<uint8_t> record) = 0;

  // Appends one whole record carrying `content` (as sealInto) to `out`. On
  // failure `out` is left as it was.
  Result<void> seal(ContentType type, std::span<const uint8_t> content, std::vector<uint8_t>& out);

  // Bytes a sealed record adds to its content (header, tag, content type...),
  // at most; lets a writer size its buffer.
  virtual std::size_t maxOverhead() const = 0;

  // Where a record's content starts: after its header and any explicit
  // nonce or IV.
  virtual std::size_t contentOffset() const { return kRecordHeaderLength; }

  // Whether application data must go out as a record of its first byte and
  // a record of the rest (the 1/n-1 split): true where a record's IV is
  // known before its plaintext is chosen (TLS 1.0 CBC), so that the first
  // block a sender of chosen plaintext reaches is not one it controls
  // whole. The record layer splits; seal() itself always makes one record.
  virtual bool splitsApplicationData() const { return false; }

  // The sequence number of the next record.
  virtual uint64_t sequenceNumber() const = 0;
};

class RecordOpener {
 public:
  virtual ~RecordOpener() = default;

  // The longest fragment a received record may carry under this protection;
  // the record layer refuses longer records from their header alone.
  virtual std::size_t maxFragmentLength() const = 0;

  // Authenticates and decrypts `fragment` in place; `header` is the record's
  // header as received. Returns the real content type and the content, a view
  // into `fragment`. The sequence number advances only on success.
  virtual Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) = 0;

  // The sequence number of the next record.
  virtual uint64_t sequenceNumber() const = 0;
};

// The AEAD cipher of a suite's bulk cipher (AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305), fetched once per process and never freed; nullptr for
// any other cipher or when the provider lacks it. Shared by the TLS 1.3 and
// TLS 1.2 AEAD protections.
const EVP_CIPHER* aeadCipher(BulkCipher cipher);

// The AEAD state shared by both directions of TLS 1.3 protection: a cipher
// context keyed once, the static IV and the sequence number. The per-record
// nonce is the IV XOR the sequence number, left-padded to the IV's length
// (RFC 8446 section 5.3).
class Tls13Aead {
 public:
  static Result<Tls13Aead> create(const CipherSuite& suite, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv, bool encrypt);
  Tls13Aead(Tls13Aead&&) noexcept;
  Tls13Aead& operator=(Tls13Aead&&) noexcept;
  ~Tls13Aead();

  uint64_t sequenceNumber() const { return sequence_; }
  // Sets the next sequence number, as a test or a caller taking over a
  // connection's state needs.
  void setSequenceNumber(uint64_t sequence);
  // Fails with SequenceNumberExhausted after the record numbered 2^64 - 1.
  Result<void> checkSequence() const;
  // Advances the sequence number after a record was sealed or opened.
  void advance();
  // Starts a record: the next nonce into the cipher context.
  Result<void> startRecord();

  EVP_CIPHER_CTX* context() const { return ctx_.get(); }
  std::size_t tagLength() const { return tagLength_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };

  Tls13Aead() = default;

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  Secret iv_;
  uint64_t sequence_ = 0;
  bool exhausted_ = false;
  bool encrypt_ = true;
  std::size_t tagLength_ = 16;
};

// TLS 1.3 protection of outgoing records: TLSInnerPlaintext (content, type
// byte, no padding) sealed under the AEAD, in a record of outer type
// application_data and version 0x0303 whose header is the additional data.
class Tls13RecordSealer final : public RecordSealer {
 public:
  // From a traffic key and IV (sizes as the suite states); fails on other
  // sizes, a suite that is not TLS 1.3, or an OpenSSL failure.
  static Result<std::unique_ptr<Tls13RecordSealer>> create(const CipherSuite& suite,
                                                           const TrafficKeys& keys);
  // From a traffic secret, deriving its key and IV first (RFC 8446 7.3).
  static Result<std::unique_ptr<Tls13RecordSealer>> fromSecret(
      const CipherSuite& suite, std::span<const uint8_t> trafficSecret);

  Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                               std::span<uint8_t> record) override;
  std::size_t maxOverhead() const override;
  uint64_t sequenceNumber() const override { return aead_.sequenceNumber(); }
  void setSequenceNumber(uint64_t sequence) { aead_.setSequenceNumber(sequence); }

 private:
  explicit Tls13RecordSealer(Tls13Aead aead) : aead_(std::move(aead)) {}
  Tls13Aead aead_;
};

// TLS 1.3 unprotection of incoming records: the outer type must be
// application_data (anything else is unexpected_message), the fragment at
// most 2^14 + 256 bytes and the inner plaintext at most 2^14 + 1
// (record_overflow), the tag must verify (bad_record_mac); the zero padding
// is removed and the last non-zero byte is the content type, a record of
// zeros only is unexpected_message.
class Tls13RecordOpener final : public RecordOpener {
 public:
  static Result<std::unique_ptr<Tls13RecordOpener>> create(const CipherSuite& suite,
                                                           const TrafficKeys& keys);
  static Result<std::unique_ptr<Tls13RecordOpener>> fromSecret(
      const CipherSuite& suite, std::span<const uint8_t> trafficSecret);

  std::size_t maxFragmentLength() const override { return kMaxTls13CiphertextLength; }
  Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) override;
  uint64_t sequenceNumber() const override { return aead_.sequenceNumber(); }
  void setSequenceNumber(uint64_t sequence) { aead_.setSequenceNumber(sequence); }

 private:
  explicit Tls13RecordOpener(Tls13Aead aead) : aead_(std::move(aead)) {}
  Tls13Aead aead_;
};

}  // namespace vexa::tls
