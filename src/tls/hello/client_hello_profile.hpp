// ClientHello profiles: what a ClientHello offers and in which form, as data.
//
// A profile lists the values of every field (suites, groups, key shares,
// signature algorithms, versions, ALPN, ...), the extensions to send and the
// rule that orders them per connection. One builder (client_hello.hpp) turns
// any profile into bytes; a browser profile is a constant table, and a
// profile whose parameters are drawn per connection is a function that fills
// this same struct from a RandomSource before the builder runs
// (randomized_profile.hpp).
//
// GREASE: a GREASE value (RFC 8701; any of 0x0A0A ... 0xFAFA, kGrease by
// convention) in cipherSuites, supportedGroups, keyShareGroups,
// signatureAlgorithms or supportedVersions is a placeholder: the builder puts
// the connection's drawn value of the list's GREASE slot there (grease.hpp).
// In keyShareGroups it stands for a GREASE share of one zero byte, whose group
// is the connection's GREASE group value.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/protocol_version.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::tls {

// Placeholder for the connection's GREASE value in a profile's lists.
inline constexpr uint16_t kGrease = 0x0A0A;

// The versions under the name profiles use (protocol_version.hpp).
namespace version {
using tls::kTls10;
using tls::kTls11;
using tls::kTls12;
using tls::kTls13;
}  // namespace version

// The extensions the builder can write. Each has one row in the extension
// table (extensions.hpp) with its wire type and its writer. The contents come
// from the profile's lists and from the connection's draws; the fixed ones
// are noted here.
enum class ExtensionKind : uint8_t {
  kGrease1,                    // GREASE type of slot kExtension1, empty body
  kServerName,                 // the host name; left out for an IP literal or no name
  kExtendedMasterSecret,       // empty (RFC 7627)
  kRenegotiationInfo,          // initial handshake: an empty renegotiated_connection (RFC 5746)
  kSupportedGroups,            // supportedGroups
  kEcPointFormats,             // uncompressed only (RFC 8422)
  kSessionTicket,              // empty: no ticket held (RFC 5077)
  kAlpn,                       // alpnProtocols (RFC 7301)
  kStatusRequest,              // OCSP, no responder ids, no request extensions (RFC 6066)
  kSignatureAlgorithms,        // signatureAlgorithms
  kSignedCertificateTimestamp, // empty (RFC 6962)
  kKeyShare,                   // one share per keyShareGroups entry (RFC 8446 4.2.8)
  kPskKeyExchangeModes,        // psk_dhe_ke only
  kSupportedVersions,          // supportedVersions
  kCompressCertificate,        // certificateCompressionAlgorithms (RFC 8879)
  kApplicationSettings,        // code point 17613, applicationSettingsProtocols
  kApplicationSettingsOld,     // code point 17513, applicationSettingsProtocols
  kEncryptedClientHelloGrease, // GREASE ECH: outer, HKDF-SHA256/AES-128-GCM, random contents
  kPadding,                    // BoringSSL-style padding, sized at build time (RFC 7685)
  kCookie,                     // only in a ClientHello answering a HelloRetryRequest
  kGrease2,                    // GREASE type of slot kExtension2, one zero byte
  kCount,
};

inline constexpr std::size_t kExtensionKindCount = static_cast<std::size_t>(ExtensionKind::kCount);

// The extension's name for logs and error texts: "server_name", "key_share",
// "GREASE", ...
std::string_view extensionName(ExtensionKind kind);

// How the extension list is ordered for each connection.
enum class ExtensionOrder : uint8_t {
  kAsListed,             // the profile's order, unchanged
  kPermuteExceptGrease,  // GREASE extensions keep their places, the others are shuffled
  kShuffleAll,           // every extension is shuffled
};

// Certificate compression algorithms (RFC 8879).
namespace certificate_compression {
inline constexpr uint16_t kZlib = 1;
inline constexpr uint16_t kBrotli = 2;
inline constexpr uint16_t kZstd = 3;
}  // namespace certificate_compression

struct ClientHelloProfile {
  std::string name;  // for logs: "chrome-133", ...
  // ClientHello.legacy_version: 0x0303 when TLS 1.3 is offered (RFC 8446
  // 4.1.2), otherwise the highest version offered.
  uint16_t legacyVersion = version::kTls12;
  std::size_t sessionIdLength = 32;  // random legacy_session_id bytes, 0 to 32
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> keyShareGroups;  // each also in supportedGroups
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<std::string> alpnProtocols;
  std::vector<uint16_t> supportedVersions;
  std::vector<uint16_t> certificateCompressionAlgorithms;
  std::vector<std::string> applicationSettingsProtocols;
  // The extensions in their listed order; each at most once, no kCookie.
  std::vector<ExtensionKind> extensions;
  ExtensionOrder order = ExtensionOrder::kAsListed;
};

// Checks that a profile can be built: non-empty lists for the extensions
// that carry them, no duplicate extension, no cipher suite twice, key share
// groups that are offered, implemented and distinct, ALPN protocols of 1 to
// 255 bytes, application settings only with ALPN, at most one
// application_settings code point. Versions: supported_versions lists known
// versions (TLS 1.0 to 1.3, or GREASE), each once, and comes with
// legacy_version TLS 1.2 (RFC 8446 section 4.1.2); a profile offers TLS 1.3
// only through it; key_share and psk_key_exchange_modes need TLS 1.3
// offered, and TLS 1.3 offered needs a TLS 1.3 cipher suite. The error names
// the first problem found.
Result<void> validateProfile(const ClientHelloProfile& profile);

// True when the profile offers TLS 1.3: supported_versions is listed and
// holds it.
bool offersTls13(const ClientHelloProfile& profile);

// Chrome 133's ClientHello.
const ClientHelloProfile& chrome133Profile();

// The randomized profile, drawn per connection: randomized_profile.hpp.

}  // namespace vexa::tls
