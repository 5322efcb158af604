#include "tls/record/record_layer.hpp"

#include "tls/protocol/tls_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexa::tls {
namespace {

constexpr bool isKnownContentType(uint8_t type) {
  return type >= static_cast<uint8_t>(ContentType::ChangeCipherSpec) &&
         type <= static_cast<uint8_t>(ContentType::ApplicationData);
}

}  // namespace

RecordLayer::RecordLayer() = default;
RecordLayer::~RecordLayer() = default;
RecordLayer::RecordLayer(RecordLayer&&) noexcept = default;
RecordLayer& RecordLayer::operator=(RecordLayer&&) noexcept = default;

// --- Reading

std::span<uint8_t> RecordLayer::prepare(std::size_t n) {
  const bool holding = heldBegin_ != heldEnd_;
  if (!holding && begin_ == end_) begin_ = end_ = 0;
  // The bytes to keep: the held content, then the unread records.
  const std::size_t keepFrom = holding ? heldBegin_ : begin_;
  if (buffer_.size() - end_ < n && keepFrom > 0) {
    // Move them to the front before growing.
    std::memmove(buffer_.data(), buffer_.data() + keepFrom, end_ - keepFrom);
    begin_ -= keepFrom;
    end_ -= keepFrom;
    if (holding) {
      heldBegin_ -= keepFrom;
      heldEnd_ -= keepFrom;
    }
  }
  if (buffer_.size() - end_ < n) buffer_.resize(end_ + n);
  return {buffer_.data() + end_, n};
}

void RecordLayer::releaseIdleStorage() {
  if (begin_ != end_ || heldBegin_ != heldEnd_) return;
  RecordBuffer().swap(buffer_);
  begin_ = end_ = heldBegin_ = heldEnd_ = 0;
}

void RecordLayer::commit(std::size_t n) {
  if (n > buffer_.size() - end_) throw std::logic_error("RecordLayer::commit beyond prepare");
  end_ += n;
}

void RecordLayer::feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto space = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), space.begin());
  commit(bytes.size());
}

void RecordLayer::holdContent(std::span<const uint8_t> rest) {
  if (rest.empty()) {
    heldBegin_ = heldEnd_ = 0;
    return;
  }
  const uint8_t* base = buffer_.data();
  if (rest.data() < base || rest.data() + rest.size() > base + begin_) {
    throw std::logic_error("RecordLayer::holdContent outside the records read");
  }
  heldBegin_ = static_cast<std::size_t>(rest.data() - base);
  heldEnd_ = heldBegin_ + rest.size();
}

void RecordLayer::consumeHeld(std::size_t n) {
  heldBegin_ += std::min(n, heldEnd_ - heldBegin_);
  if (heldBegin_ == heldEnd_) heldBegin_ = heldEnd_ = 0;
}

void RecordLayer::setOpener(std::unique_ptr<RecordOpener> opener) { opener_ = std::move(opener); }

Error RecordLayer::fail(Error error) {
  readError_ = error;
  return error;
}

Result<std::optional<PlainRecord>> RecordLayer::read() {
  heldBegin_ = heldEnd_ = 0;
  if (readError_) return *readError_;
  for (;;) {
    bool skipped = false;
    auto record = readOne(skipped);
    if (!record.ok() || !skipped) {
      if (record.ok() && *record) emptyRecordsInARow_ = warningAlertsInARow_ = 0;
      return record;
    }
  }
}

Result<std::optional<PlainRecord>> RecordLayer::readOne(bool& skipped) {
  const std::size_t available = end_ - begin_;
  if (available < kRecordHeaderLength) return std::optional<PlainRecord>();
  const auto header = RecordHeader::decode(
      std::span<const uint8_t, kRecordHeaderLength>(buffer_.data() + begin_, kRecordHeaderLength));
  const uint8_t outerType = static_cast<uint8_t>(header.type);
  if (!isKnownContentType(outerType)) {
    if (!anyRecordRead_) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                           fmt::format("the server's first bytes are not a TLS record "
                                       "(content type {})",
                                       outerType)));
    }
    return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                         fmt::format("record of unknown content type {}", outerType)));
  }
  const std::size_t limit = opener_ ? opener_->maxFragmentLength() : kMaxPlaintextLength;
  if (header.length > limit) {
    return fail(tlsError(TlsErrc::SentRecordOverflow,
                         fmt::format("record of {} bytes over the limit of {}", header.length,
                                     limit)));
  }
  if (available < kRecordHeaderLength + header.length) return std::optional<PlainRecord>();

  std::span<uint8_t> fragment(buffer_.data() + begin_ + kRecordHeaderLength, header.length);
  begin_ += kRecordHeaderLength + header.length;
  anyRecordRead_ = true;

  if (header.type == ContentType::ChangeCipherSpec) {
    if (tls12ChangeCipherSpec_) {
      // The server's key change: handed up where the handshake expects it,
      // always before its new keys are installed.
      if (!changeCipherSpecExpected_) {
        return fail(tlsError(TlsErrc::SentUnexpectedMessage, "change_cipher_spec out of place"));
      }
      if (fragment.size() != 1 || fragment[0] != 1) {
        return fail(tlsError(TlsErrc::SentUnexpectedMessage, "malformed change_cipher_spec"));
      }
      changeCipherSpecExpected_ = false;
      return std::optional<PlainRecord>(PlainRecord{ContentType::ChangeCipherSpec, fragment});
    }
    // TLS 1.3: never protected, never passed on; servers send it only for
    // middlebox compatibility.
    if (!changeCipherSpecAllowed_) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                           "change_cipher_spec after the handshake"));
    }
    if (fragment.size() != 1 || fragment[0] != 1) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage, "malformed change_cipher_spec"));
    }
    if (++compatibilityChangeCipherSpecs_ > kMaxCompatibilityChangeCipherSpecs) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage, "too many change_cipher_spec records"));
    }
    skipped = true;
    return std::optional<PlainRecord>();
  }

  ContentType type = header.type;
  std::span<const uint8_t> content = fragment;
  if (opener_) {
    auto opened = opener_->open(header, fragment);
    if (!opened) return fail(opened.error());
    type = opened->type;
    content = opened->content;
    if (type == ContentType::ChangeCipherSpec) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage, "protected change_cipher_spec"));
    }
    if (!isKnownContentType(static_cast<uint8_t>(type))) {
      return fail(tlsError(TlsErrc::SentUnexpectedMessage,
                           fmt::format("protected record of unknown content type {}",
                                       static_cast<uint8_t>(type))));
    }
  } else if (type == ContentType::ApplicationData) {
    return fail(tlsError(TlsErrc::SentUnexpectedMessage, "application data before the keys"));
  }

  switch (type) {
    case ContentType::Alert: {
      if (content.size() != 2) {
        return fail(tlsError(TlsErrc::SentDecodeError,
                             fmt::format("alert record of {} bytes", content.size())));
      }
      const uint8_t level = content[0];
      const auto description = static_cast<AlertDescription>(content[1]);
      if (level != static_cast<uint8_t>(AlertLevel::Warning) &&
          level != static_cast<uint8_t>(AlertLevel::Fatal)) {
        return fail(tlsError(TlsErrc::SentIllegalParameter,
                             fmt::format("alert of unknown level {}", level)));
      }
      if (description == AlertDescription::CloseNotify) {
        return fail(tlsError(TlsErrc::PeerClosed));
      }
      if (description == AlertDescription::UserCanceled &&
          level == static_cast<uint8_t>(AlertLevel::Warning)) {
        if (++warningAlertsInARow_ > kMaxWarningAlertsInARow) {
          return fail(tlsError(TlsErrc::SentUnexpectedMessage, "too many warning alerts in a row"));
        }
        skipped = true;
        return std::optional<PlainRecord>();
      }
      return fail(tlsError(receivedAlert(description)));
    }
    case ContentType::Handshake:
      if (content.empty()) {
        return fail(tlsError(TlsErrc::SentUnexpectedMessage, "empty handshake record"));
      }
      break;
    case ContentType::ApplicationData:
      if (content.empty()) {
        if (++emptyRecordsInARow_ > kMaxEmptyRecordsInARow) {
          return fail(tlsError(TlsErrc::SentUnexpectedMessage, "too many empty records in a row"));
        }
        skipped = true;
        return std::optional<PlainRecord>();
      }
      break;
    default:
      break;
  }
  return std::optional<PlainRecord>(PlainRecord{type, content});
}

// --- Writing

void RecordLayer::setSealer(std::unique_ptr<RecordSealer> sealer) { sealer_ = std::move(sealer); }

Result<void> RecordLayer::checkWrite(ContentType type) const {
  if (type == ContentType::ChangeCipherSpec || !isKnownContentType(static_cast<uint8_t>(type))) {
    return tlsError(TlsErrc::InvalidOutgoingRecord, "write of a record type the layer refuses");
  }
  if (type == ContentType::ApplicationData && !sealer_) {
    return tlsError(TlsErrc::HandshakeNotComplete, "application data before the keys");
  }
  return {};
}

template <typename Source, typename Out>
Result<void> RecordLayer::writeRecords(ContentType type, std::size_t total, Source&& source,
                                       Out& out) {
  const bool split = sealer_ && type == ContentType::ApplicationData &&
                     sealer_->splitsApplicationData();
  // One record of `n` content bytes, the next ones of the source: sealed
  // where it is appended to `out`, the content copied there first (in
  // place) unless the source has it in one piece of its own.
  auto writeOne = [&](std::size_t n) -> Result<void> {
    const std::size_t start = out.size();
    if (!sealer_) {
      const auto header =
          RecordHeader{type, plaintextVersion_, static_cast<uint16_t>(n)}.encode();
      out.resize(start + kRecordHeaderLength + n);
      std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
      uint8_t* place = out.data() + start + kRecordHeaderLength;
      const auto content = source(n, place);
      if (n > 0 && content.data() != place) std::copy(content.begin(), content.end(), place);
      return {};
    }
    out.resize(start + n + sealer_->maxOverhead());
    const auto record = std::span(out).subspan(start);
    const auto content = source(n, record.data() + sealer_->contentOffset());
    auto length = sealer_->sealInto(type, content, record);
    if (!length) {
      out.resize(start);
      return length.error();
    }
    out.resize(start + *length);
    return {};
  };
  for (std::size_t left = total; left > 0;) {
    std::size_t piece = std::min(left, kMaxPlaintextLength);
    left -= piece;
    if (split && piece > 1) {
      if (auto r = writeOne(1); !r) return r;
      --piece;
    }
    if (auto r = writeOne(piece); !r) return r;
  }
  return {};
}

template <RecordOutput Out>
Result<void> RecordLayer::write(ContentType type, std::span<const uint8_t> content, Out& out) {
  if (auto ok = checkWrite(type); !ok) return ok;
  // The content is read where it is, a record's share at a time.
  std::size_t at = 0;
  auto source = [&](std::size_t n, uint8_t*) {
    const auto piece = content.subspan(at, n);
    at += n;
    return piece;
  };
  return writeRecords(type, content.size(), source, out);
}

template <RecordOutput Out>
Result<void> RecordLayer::writeGathered(ContentType type,
                                        std::span<const std::span<const uint8_t>> pieces,
                                        Out& out) {
  if (auto ok = checkWrite(type); !ok) return ok;
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  // A record within one piece is read where it is; one across pieces is
  // copied together into its place in `out`.
  std::size_t index = 0;
  std::size_t offset = 0;
  auto source = [&](std::size_t n, uint8_t* place) -> std::span<const uint8_t> {
    while (pieces[index].size() == offset) {
      ++index;
      offset = 0;
    }
    if (pieces[index].size() - offset >= n) {
      const auto within = pieces[index].subspan(offset, n);
      offset += n;
      return within;
    }
    for (std::size_t copied = 0; copied < n;) {
      while (pieces[index].size() == offset) {
        ++index;
        offset = 0;
      }
      const std::size_t k = std::min(n - copied, pieces[index].size() - offset);
      std::memcpy(place + copied, pieces[index].data() + offset, k);
      copied += k;
      offset += k;
    }
    return std::span<const uint8_t>(place, n);
  };
  return writeRecords(type, total, source, out);
}

template <RecordOutput Out>
Result<void> RecordLayer::writeAlert(AlertLevel level, AlertDescription description, Out& out) {
  const uint8_t body[2] = {static_cast<uint8_t>(level), static_cast<uint8_t>(description)};
  return write(ContentType::Alert, body, out);
}

template <RecordOutput Out>
void RecordLayer::writeChangeCipherSpec(Out& out) const {
  const uint8_t record[] = {static_cast<uint8_t>(ContentType::ChangeCipherSpec),
                            static_cast<uint8_t>(plaintextVersion_ >> 8),
                            static_cast<uint8_t>(plaintextVersion_), 0x00, 0x01, 0x01};
  out.insert(out.end(), std::begin(record), std::end(record));
}

// The two kinds of output.
#define VEXA_RECORD_LAYER_WRITES(Out)                                                      \
  template Result<void> RecordLayer::write(ContentType, std::span<const uint8_t>, Out&);   \
  template Result<void> RecordLayer::writeGathered(                                        \
      ContentType, std::span<const std::span<const uint8_t>>, Out&);                       \
  template Result<void> RecordLayer::writeAlert(AlertLevel, AlertDescription, Out&);       \
  template void RecordLayer::writeChangeCipherSpec(Out&) const;
VEXA_RECORD_LAYER_WRITES(std::vector<uint8_t>)
VEXA_RECORD_LAYER_WRITES(RecordBuffer)
#undef VEXA_RECORD_LAYER_WRITES

}  // namespace vexa::tls
