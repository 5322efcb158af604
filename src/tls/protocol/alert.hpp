// TLS alerts (RFC 8446 section 6, with the TLS 1.2 no_renegotiation of
// RFC 5246 section 7.2.2).
//
// An alert record carries two bytes: the level (warning or fatal) and the
// description. TLS 1.3 treats every alert but close_notify and user_canceled
// as fatal whatever its level says; a TLS 1.2 server may still send
// no_renegotiation as a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::tls {

enum class AlertLevel : uint8_t {
  Warning = 1,
  Fatal = 2,
};

// Values as on the wire.
enum class AlertDescription : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,  // TLS 1.2 only; reserved in TLS 1.3
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  BadCertificateStatusResponse = 113,
  UnknownPskIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};

namespace detail {

struct AlertNames {
  AlertDescription alert;
  std::string_view name;  // registry name, as RFC 8446 writes it
  std::string_view text;  // the same with spaces, for messages
};

inline constexpr AlertNames kAlertNames[] = {
    {AlertDescription::CloseNotify, "close_notify", "close notify"},
    {AlertDescription::UnexpectedMessage, "unexpected_message", "unexpected message"},
    {AlertDescription::BadRecordMac, "bad_record_mac", "bad record mac"},
    {AlertDescription::RecordOverflow, "record_overflow", "record overflow"},
    {AlertDescription::HandshakeFailure, "handshake_failure", "handshake failure"},
    {AlertDescription::BadCertificate, "bad_certificate", "bad certificate"},
    {AlertDescription::UnsupportedCertificate, "unsupported_certificate",
     "unsupported certificate"},
    {AlertDescription::CertificateRevoked, "certificate_revoked", "certificate revoked"},
    {AlertDescription::CertificateExpired, "certificate_expired", "certificate expired"},
    {AlertDescription::CertificateUnknown, "certificate_unknown", "certificate unknown"},
    {AlertDescription::IllegalParameter, "illegal_parameter", "illegal parameter"},
    {AlertDescription::UnknownCa, "unknown_ca", "unknown ca"},
    {AlertDescription::AccessDenied, "access_denied", "access denied"},
    {AlertDescription::DecodeError, "decode_error", "decode error"},
    {AlertDescription::DecryptError, "decrypt_error", "decrypt error"},
    {AlertDescription::ProtocolVersion, "protocol_version", "protocol version"},
    {AlertDescription::InsufficientSecurity, "insufficient_security", "insufficient security"},
    {AlertDescription::InternalError, "internal_error", "internal error"},
    {AlertDescription::InappropriateFallback, "inappropriate_fallback",
     "inappropriate fallback"},
    {AlertDescription::UserCanceled, "user_canceled", "user canceled"},
    {AlertDescription::NoRenegotiation, "no_renegotiation", "no renegotiation"},
    {AlertDescription::MissingExtension, "missing_extension", "missing extension"},
    {AlertDescription::UnsupportedExtension, "unsupported_extension", "unsupported extension"},
    {AlertDescription::UnrecognizedName, "unrecognized_name", "unrecognized name"},
    {AlertDescription::BadCertificateStatusResponse, "bad_certificate_status_response",
     "bad certificate status response"},
    {AlertDescription::UnknownPskIdentity, "unknown_psk_identity", "unknown psk identity"},
    {AlertDescription::CertificateRequired, "certificate_required", "certificate required"},
    {AlertDescription::NoApplicationProtocol, "no_application_protocol",
     "no application protocol"},
};

constexpr const AlertNames* findAlert(uint8_t value) {
  for (const AlertNames& entry : kAlertNames) {
    if (static_cast<uint8_t>(entry.alert) == value) return &entry;
  }
  return nullptr;
}

}  // namespace detail

// The registry name of an alert, as RFC 8446 writes it ("handshake_failure");
// "unknown_alert" for a value outside the list above (a peer may send one).
constexpr std::string_view alertName(AlertDescription alert) {
  const auto* entry = detail::findAlert(static_cast<uint8_t>(alert));
  return entry != nullptr ? entry->name : "unknown_alert";
}

// The same name with spaces for underscores ("handshake failure"), as error
// messages show it; "unknown alert" for a value outside the list.
constexpr std::string_view alertText(AlertDescription alert) {
  const auto* entry = detail::findAlert(static_cast<uint8_t>(alert));
  return entry != nullptr ? entry->text : "unknown alert";
}

// The description for a byte read from an alert record, or nothing when the
// byte names no alert of the list.
constexpr std::optional<AlertDescription> alertFromByte(uint8_t value) {
  const auto* entry = detail::findAlert(value);
  if (entry == nullptr) return std::nullopt;
  return entry->alert;
}

}  // namespace vexa::tls
