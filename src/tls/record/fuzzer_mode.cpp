// Null record protection of the fuzzer build (fuzzer_mode.hpp). Without the
// switch this file compiles to nothing.
#include "tls/record/fuzzer_mode.hpp"

#if defined(VEXA_INSECURE_FUZZER_MODE)

#include "tls/protocol/protocol_version.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/tls12_record_protection.hpp"

#include <algorithm>

namespace vexa::tls::fuzzer {
namespace {

class NullSealer final : public RecordSealer {
 public:
  explicit NullSealer(uint16_t version) : version_(version) {}

  Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                               std::span<uint8_t> record) override {
    const bool tls13 = version_ == kTls13;
    const std::size_t length = content.size() + (tls13 ? 1 : 0);
    if (record.size() < kRecordHeaderLength + length) {
      return tlsError(TlsErrc::SentInternalError, "no room for the record");
    }
    const RecordHeader header{tls13 ? ContentType::ApplicationData : type,
                              tls13 ? kTls13RecordVersion : version_,
                              static_cast<uint16_t>(length)};
    const auto headerBytes = header.encode();
    std::copy(headerBytes.begin(), headerBytes.end(), record.data());
    uint8_t* body = record.data() + kRecordHeaderLength;
    if (!content.empty() && content.data() != body) std::copy(content.begin(), content.end(), body);
    if (tls13) body[content.size()] = static_cast<uint8_t>(type);
    ++sequence_;
    return kRecordHeaderLength + length;
  }
  std::size_t maxOverhead() const override { return kRecordHeaderLength + 1; }
  uint64_t sequenceNumber() const override { return sequence_; }

 private:
  uint16_t version_;
  uint64_t sequence_ = 0;
};

class NullOpener final : public RecordOpener {
 public:
  explicit NullOpener(uint16_t version) : version_(version) {}

  std::size_t maxFragmentLength() const override {
    return version_ == kTls13 ? kMaxTls13CiphertextLength : kMaxTls12CiphertextLength;
  }

  Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) override {
    if (version_ != kTls13) {
      if (fragment.size() > kMaxPlaintextLength) {
        return tlsError(TlsErrc::SentRecordOverflow, "record content over 2^14 bytes");
      }
      ++sequence_;
      return OpenedRecord{header.type, fragment};
    }
    if (header.type != ContentType::ApplicationData) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "unprotected record after keys were set");
    }
    if (fragment.size() > kMaxPlaintextLength + 1) {
      return tlsError(TlsErrc::SentRecordOverflow, "inner plaintext over 2^14 + 1 bytes");
    }
    std::size_t end = fragment.size();
    while (end > 0 && fragment[end - 1] == 0) --end;
    if (end == 0) {
      return tlsError(TlsErrc::SentUnexpectedMessage, "protected record without content type");
    }
    ++sequence_;
    return OpenedRecord{static_cast<ContentType>(fragment[end - 1]), fragment.first(end - 1)};
  }
  uint64_t sequenceNumber() const override { return sequence_; }

 private:
  uint16_t version_;
  uint64_t sequence_ = 0;
};

}  // namespace

std::unique_ptr<RecordSealer> nullSealer(uint16_t version) {
  return std::make_unique<NullSealer>(version);
}

std::unique_ptr<RecordOpener> nullOpener(uint16_t version) {
  return std::make_unique<NullOpener>(version);
}

}  // namespace vexa::tls::fuzzer

#endif  // VEXA_INSECURE_FUZZER_MODE
