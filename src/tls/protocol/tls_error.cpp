#include "tls/protocol/tls_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <string>

namespace vexa::tls {
namespace {

constexpr bool inSentRange(int value) {
  return value >= detail::sentBase && value < detail::sentBase + 0x100;
}
constexpr bool inReceivedRange(int value) {
  return value >= detail::receivedBase && value < detail::receivedBase + 0x100;
}
constexpr AlertDescription alertIn(int value) {
  return static_cast<AlertDescription>(value & 0xFF);
}

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }

  std::string message(int value) const override {
    if (inSentRange(value)) return std::string(alertText(alertIn(value)));
    if (inReceivedRange(value)) {
      return fmt::format("remote error: tls: {}", alertText(alertIn(value)));
    }
    switch (static_cast<TlsErrc>(value)) {
      case TlsErrc::PeerClosed:
        return "connection closed by the server";
      case TlsErrc::UnexpectedEof:
        return "unexpected end of stream";
      case TlsErrc::HandshakeNotComplete:
        return "handshake not complete";
      case TlsErrc::ConnectionUnusable:
        return "connection no longer usable";
      case TlsErrc::SequenceNumberExhausted:
        return "record sequence number exhausted";
      case TlsErrc::InvalidOutgoingRecord:
        return "invalid outgoing record";
      default:
        return fmt::format("unknown tls error {}", value);
    }
  }
};

}  // namespace

const std::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

std::optional<AlertDescription> alertToSend(std::error_code code) {
  if (code.category() != tlsCategory() || !inSentRange(code.value())) return std::nullopt;
  return alertIn(code.value());
}

std::optional<AlertDescription> receivedAlertOf(std::error_code code) {
  if (code.category() != tlsCategory() || !inReceivedRange(code.value())) return std::nullopt;
  return alertIn(code.value());
}

Error tlsError(TlsErrc code, std::string_view detail) {
  const std::error_code ec = make_error_code(code);
  if (inReceivedRange(ec.value())) return Error(ec.message(), ec);
  if (detail.empty()) return Error(fmt::format("tls: {}", ec.message()), ec);
  return Error(fmt::format("tls: {}", detail), ec);
}

Error internalError(std::string_view what) {
  ERR_clear_error();
  return tlsError(TlsErrc::SentInternalError, what);
}

Error decodeError(std::string_view what) { return tlsError(TlsErrc::SentDecodeError, what); }

}  // namespace vexa::tls
