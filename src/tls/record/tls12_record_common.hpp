// Pieces shared by the TLS 1.0-1.2 record protection schemes (AEAD, CBC,
// stream): the sequence number, the bytes every record authenticates besides
// its content, and the errors. Private to src/tls/record.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/hkdf.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_protection.hpp"

#include <openssl/err.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

namespace vexa::tls::tls12 {

// The 64-bit record sequence number of one direction. After the record
// numbered 2^64 - 1 nothing more may be sealed or opened.
class RecordSequence {
 public:
  uint64_t next() const { return next_; }
  void set(uint64_t sequence) {
    next_ = sequence;
    exhausted_ = false;
  }
  // Fails with SequenceNumberExhausted once the space is used up.
  Result<void> check() const {
    if (exhausted_) {
      return tlsError(TlsErrc::SequenceNumberExhausted,
                      "record sequence number exhausted; the connection must end");
    }
    return {};
  }
  void advance() {
    if (next_ == std::numeric_limits<uint64_t>::max()) {
      exhausted_ = true;
    } else {
      ++next_;
    }
  }

 private:
  uint64_t next_ = 0;
  bool exhausted_ = false;
};

// seq_num || type || version || length: the additional data of an AEAD
// record and the start of a CBC or stream record's MAC input, where `length`
// is that of the content (RFC 5246 sections 6.2.3.1 and 6.2.3.3).
inline constexpr std::size_t kMacHeaderLength = 13;
// The longest record MAC: HMAC-SHA384.
inline constexpr std::size_t kMaxMacLength = 48;
inline std::array<uint8_t, kMacHeaderLength> macHeader(uint64_t sequence, ContentType type,
                                                       uint16_t version, std::size_t length) {
  std::array<uint8_t, kMacHeaderLength> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  out[8] = static_cast<uint8_t>(type);
  out[9] = static_cast<uint8_t>(version >> 8);
  out[10] = static_cast<uint8_t>(version);
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
  return out;
}

// An OpenSSL failure: internal_error, with OpenSSL's error queue cleared.
inline Error internalError(std::string_view what) {
  ERR_clear_error();
  return tlsError(TlsErrc::SentInternalError, what);
}

// A record that does not authenticate or decrypt properly. One text for
// every cause, so that the error says nothing about which check failed.
inline Error badRecordMac() {
  ERR_clear_error();
  return tlsError(TlsErrc::SentBadRecordMac, "record does not authenticate");
}

inline Error contentTooLong() {
  return tlsError(TlsErrc::InvalidOutgoingRecord, "record content over 2^14 bytes");
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A cipher context keyed with `key` for `cipher`, in the given direction and
// with OpenSSL's own block padding off; the IV is set per record.
Result<CipherCtxPtr> keyedCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                 bool encrypt);

// The HMAC of one direction's records (MAC-then-encrypt suites): MAC_write_key
// and hash, over macHeader() || content.
class RecordMac {
 public:
  // Fails on an AEAD `mac`, a key of another length than the MAC's, or an
  // OpenSSL failure.
  static Result<RecordMac> create(MacAlgorithm mac, std::span<const uint8_t> key);
  RecordMac(RecordMac&&) noexcept;
  RecordMac& operator=(RecordMac&&) noexcept;
  ~RecordMac();

  // Bytes of MAC (20, 32, 48).
  std::size_t length() const { return length_; }

  // Writes HMAC(key, header || content) to `out`, length() bytes.
  Result<void> compute(std::span<const uint8_t, kMacHeaderLength> header,
                       std::span<const uint8_t> content, uint8_t* out);

  // The same MAC for a decrypted CBC record whose content length is secret:
  // `record` holds content, MAC and padding (its length is public), of which
  // the first `contentLength` bytes (less than the record's length) are the
  // content; `header` carries that length too. Computed by OpenSSL's TLS mode of HMAC (the tls-data-size
  // parameter), which hashes as many blocks, and reads every byte of
  // `record`, whatever `contentLength` is. Writes length() bytes to `out`.
  Result<void> computeOverCbcRecord(std::span<const uint8_t, kMacHeaderLength> header,
                                    std::span<const uint8_t> record, std::size_t contentLength,
                                    uint8_t* out);

 private:
  struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const;
  };
  RecordMac() = default;

  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
  // Keyed once and never updated: each CBC record's TLS-mode MAC starts from
  // a copy, since that mode takes one record per context.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> keyed_;
  Secret key_;
  std::size_t length_ = 0;
};

}  // namespace vexa::tls::tls12
