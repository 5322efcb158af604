// Error codes of the TLS engine, in one std::error_category named "tls".
//
// The codes come in three ranges:
//   0x100 + alert  the engine failed and sends (or would send) this fatal
//                  alert to the server; every alert of alert.hpp has a code,
//                  and sentAlert() gives it;
//   0x200 + alert  the server sent this alert; receivedAlert() gives it;
//   0x300 ...      conditions of the engine itself that carry no alert.
// alertToSend() tells, for any error code, which alert goes to the peer.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/alert.hpp"

#include <optional>
#include <string_view>
#include <system_error>

namespace vexa::tls {

namespace detail {
constexpr int sentBase = 0x100;
constexpr int receivedBase = 0x200;
constexpr int sent(AlertDescription a) { return sentBase + static_cast<int>(a); }
constexpr int received(AlertDescription a) { return receivedBase + static_cast<int>(a); }
}  // namespace detail

enum class TlsErrc : int {
  // --- 0x100 + alert: alerts this client sends when it fails the connection.
  // Not sent as an error; present so that every alert has a code.
  SentCloseNotify = detail::sent(AlertDescription::CloseNotify),
  // A message or record arrived that the current state does not allow.
  SentUnexpectedMessage = detail::sent(AlertDescription::UnexpectedMessage),
  // A record failed authentication (wrong tag, wrong key or sequence).
  SentBadRecordMac = detail::sent(AlertDescription::BadRecordMac),
  // A record longer than the protocol allows, before or after decryption.
  SentRecordOverflow = detail::sent(AlertDescription::RecordOverflow),
  // The server's choices leave no acceptable set of parameters.
  SentHandshakeFailure = detail::sent(AlertDescription::HandshakeFailure),
  // A certificate did not parse or its signature was wrong.
  SentBadCertificate = detail::sent(AlertDescription::BadCertificate),
  // A certificate of a type this client does not support.
  SentUnsupportedCertificate = detail::sent(AlertDescription::UnsupportedCertificate),
  // A certificate was revoked by its issuer.
  SentCertificateRevoked = detail::sent(AlertDescription::CertificateRevoked),
  // A certificate is outside its validity period.
  SentCertificateExpired = detail::sent(AlertDescription::CertificateExpired),
  // Another certificate problem (for example, not valid for the server name).
  SentCertificateUnknown = detail::sent(AlertDescription::CertificateUnknown),
  // A field was well formed but its value is not allowed here.
  SentIllegalParameter = detail::sent(AlertDescription::IllegalParameter),
  // The chain does not lead to a trusted root.
  SentUnknownCa = detail::sent(AlertDescription::UnknownCa),
  // Access refused by policy (a client does not normally send it).
  SentAccessDenied = detail::sent(AlertDescription::AccessDenied),
  // A message did not parse: bad length, truncated or trailing bytes.
  SentDecodeError = detail::sent(AlertDescription::DecodeError),
  // A handshake signature or the server's Finished did not verify.
  SentDecryptError = detail::sent(AlertDescription::DecryptError),
  // The server chose a protocol version this client did not offer.
  SentProtocolVersion = detail::sent(AlertDescription::ProtocolVersion),
  // The server's parameters are weaker than this client accepts.
  SentInsufficientSecurity = detail::sent(AlertDescription::InsufficientSecurity),
  // A failure of this client unrelated to the peer (a crypto primitive).
  SentInternalError = detail::sent(AlertDescription::InternalError),
  // A fallback that the server should have refused (servers send it).
  SentInappropriateFallback = detail::sent(AlertDescription::InappropriateFallback),
  // The handshake was abandoned by this side.
  SentUserCanceled = detail::sent(AlertDescription::UserCanceled),
  // A TLS 1.2 renegotiation request was declined.
  SentNoRenegotiation = detail::sent(AlertDescription::NoRenegotiation),
  // A mandatory extension is missing from the server's message.
  SentMissingExtension = detail::sent(AlertDescription::MissingExtension),
  // The server sent an extension this client did not offer, or twice.
  SentUnsupportedExtension = detail::sent(AlertDescription::UnsupportedExtension),
  // Server name problem (servers send it).
  SentUnrecognizedName = detail::sent(AlertDescription::UnrecognizedName),
  // The stapled OCSP response is invalid.
  SentBadCertificateStatusResponse =
      detail::sent(AlertDescription::BadCertificateStatusResponse),
  // PSK identity problem (servers send it).
  SentUnknownPskIdentity = detail::sent(AlertDescription::UnknownPskIdentity),
  // A certificate was required but none was sent.
  SentCertificateRequired = detail::sent(AlertDescription::CertificateRequired),
  // The server chose an application protocol this client did not offer.
  SentNoApplicationProtocol = detail::sent(AlertDescription::NoApplicationProtocol),

  // --- 0x200 + alert: alerts received from the server. Each ends the
  // connection except close_notify, which ends the server's direction
  // (reported as PeerClosed below when it arrives in place of data).
  ReceivedCloseNotify = detail::received(AlertDescription::CloseNotify),
  ReceivedUnexpectedMessage = detail::received(AlertDescription::UnexpectedMessage),
  ReceivedBadRecordMac = detail::received(AlertDescription::BadRecordMac),
  ReceivedRecordOverflow = detail::received(AlertDescription::RecordOverflow),
  ReceivedHandshakeFailure = detail::received(AlertDescription::HandshakeFailure),
  ReceivedBadCertificate = detail::received(AlertDescription::BadCertificate),
  ReceivedUnsupportedCertificate = detail::received(AlertDescription::UnsupportedCertificate),
  ReceivedCertificateRevoked = detail::received(AlertDescription::CertificateRevoked),
  ReceivedCertificateExpired = detail::received(AlertDescription::CertificateExpired),
  ReceivedCertificateUnknown = detail::received(AlertDescription::CertificateUnknown),
  ReceivedIllegalParameter = detail::received(AlertDescription::IllegalParameter),
  ReceivedUnknownCa = detail::received(AlertDescription::UnknownCa),
  ReceivedAccessDenied = detail::received(AlertDescription::AccessDenied),
  ReceivedDecodeError = detail::received(AlertDescription::DecodeError),
  ReceivedDecryptError = detail::received(AlertDescription::DecryptError),
  ReceivedProtocolVersion = detail::received(AlertDescription::ProtocolVersion),
  ReceivedInsufficientSecurity = detail::received(AlertDescription::InsufficientSecurity),
  ReceivedInternalError = detail::received(AlertDescription::InternalError),
  ReceivedInappropriateFallback = detail::received(AlertDescription::InappropriateFallback),
  ReceivedUserCanceled = detail::received(AlertDescription::UserCanceled),
  ReceivedNoRenegotiation = detail::received(AlertDescription::NoRenegotiation),
  ReceivedMissingExtension = detail::received(AlertDescription::MissingExtension),
  ReceivedUnsupportedExtension = detail::received(AlertDescription::UnsupportedExtension),
  ReceivedUnrecognizedName = detail::received(AlertDescription::UnrecognizedName),
  ReceivedBadCertificateStatusResponse =
      detail::received(AlertDescription::BadCertificateStatusResponse),
  ReceivedUnknownPskIdentity = detail::received(AlertDescription::UnknownPskIdentity),
  ReceivedCertificateRequired = detail::received(AlertDescription::CertificateRequired),
  ReceivedNoApplicationProtocol = detail::received(AlertDescription::NoApplicationProtocol),

  // --- 0x300: conditions of the engine without an alert of their own.
  // The server closed its direction with close_notify: the end of its data.
  PeerClosed = 0x300,
  // The transport ended inside a record or a handshake message: data was cut.
  UnexpectedEof,
  // Application data was read or written before the handshake completed.
  HandshakeNotComplete,
  // The connection already failed (or was closed by this side); nothing
  // more can be read or written.
  ConnectionUnusable,
  // A record's sequence number would wrap; the connection must end.
  SequenceNumberExhausted,
  // The caller handed the record layer a fragment over 2^14 bytes or a
  // content type it may not send.
  InvalidOutgoingRecord,
};

const std::error_category& tlsCategory();

inline std::error_code make_error_code(TlsErrc e) {
  return {static_cast<int>(e), tlsCategory()};
}

// The code for a fatal alert this client sends; every alert has one.
constexpr TlsErrc sentAlert(AlertDescription alert) {
  return static_cast<TlsErrc>(detail::sent(alert));
}

// The code for an alert received from the server, including values outside
// the known list (a code between 0x200 and 0x2FF).
constexpr TlsErrc receivedAlert(AlertDescription alert) {
  return static_cast<TlsErrc>(detail::received(alert));
}

// The alert that goes to the peer when the engine fails with `code`: the
// alert of a code of the "sent" range; nothing for any other code (received
// alerts, engine conditions, other categories such as I/O errors).
std::optional<AlertDescription> alertToSend(std::error_code code);

// The alert carried by a code of the "received" range, else nothing.
std::optional<AlertDescription> receivedAlertOf(std::error_code code);

// An Error with the tls category:
//   - a received alert reads "remote error: tls: <alert text>" (for example
//     "remote error: tls: handshake failure"); `detail` is not used;
//   - any other code reads "tls: <detail>", or "tls: <the code's message>"
//     when `detail` is empty.
Error tlsError(TlsErrc code, std::string_view detail = {});

// An OpenSSL call that failed on our side (no algorithm, no memory, a
// refused key): internal_error with `what` as the detail. OpenSSL's error
// queue is emptied so that a later, unrelated failure does not report this
// one.
Error internalError(std::string_view what);

// A message that does not parse: decode_error with `what` as the detail.
Error decodeError(std::string_view what);

}  // namespace vexa::tls

template <>
struct std::is_error_code_enum<vexa::tls::TlsErrc> : std::true_type {};
