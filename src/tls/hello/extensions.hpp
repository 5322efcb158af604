// The ClientHello extension table: one row per extension the client can send,
// with its wire type and the function that writes its body.
//
// The builder (client_hello.cpp) walks a profile's ordered extension list,
// looks each kind up here and lets the row write the body from the
// connection's inputs. Wire type constants are shared with the parsers of the
// server's messages.
#pragma once

#include "tls/hello/client_hello_profile.hpp"
#include "tls/hello/grease.hpp"

#include "common/byte_writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::tls {

// Extension types as on the wire (IANA "TLS ExtensionType Values").
namespace extension {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSignedCertificateTimestamp = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kApplicationSettingsOld = 17513;  // 0x4469
inline constexpr uint16_t kApplicationSettings = 17613;     // 0x44CD
inline constexpr uint16_t kEncryptedClientHello = 0xFE0D;
inline constexpr uint16_t kRenegotiationInfo = 0xFF01;
}  // namespace extension

// The GREASE encrypted_client_hello of one connection (draft-ietf-tls-esni,
// "GREASE ECH"): an outer ClientHelloECH whose fields look like a real one.
struct EchGrease {
  static constexpr uint16_t kKdfHkdfSha256 = 0x0001;
  static constexpr uint16_t kAeadAes128Gcm = 0x0001;
  static constexpr std::size_t kEncSize = 32;  // an X25519 public key (DHKEM(X25519))
  static constexpr std::size_t kTagSize = 16;  // AES-128-GCM tag
  // Payload lengths on the wire: a padded inner hello of 128, 160, 192 or 224
  // bytes plus the tag.
  static constexpr std::array<std::size_t, 4> kPayloadSizes{128 + kTagSize, 160 + kTagSize,
                                                            192 + kTagSize, 224 + kTagSize};

  uint8_t configId = 0;
  std::array<uint8_t, kEncSize> enc{};
  std::vector<uint8_t> payload;
};

// One entry of the key_share extension as written.
struct KeyShareView {
  uint16_t group;
  std::span<const uint8_t> share;
};

// Everything an extension writer reads: the profile, the connection's draws
// and the parts that change between the first ClientHello and the one that
// answers a HelloRetryRequest.
struct ExtensionInputs {
  const ClientHelloProfile& profile;
  const GreaseValues& grease;
  std::string_view serverName;            // empty: no server_name
  std::span<const KeyShareView> keyShares;
  const EchGrease& ech;
  std::span<const uint8_t> cookie;        // empty: no cookie
  std::size_t paddingLength = 0;          // 0: no padding
};

// Writes the body of one extension (without type and length) into `body`.
// Returns false when the extension is left out of this ClientHello (no
// server name, no cookie, no padding needed); errors make `body` fail.
using ExtensionWriter = bool (*)(ByteWriter& body, const ExtensionInputs& in);

struct ExtensionRow {
  ExtensionKind kind;
  uint16_t type;  // wire type; unused for the GREASE rows
  ExtensionWriter write;
};

// The row of `kind`.
const ExtensionRow& extensionRow(ExtensionKind kind);

// The wire type of `kind` in a ClientHello with these GREASE values.
uint16_t extensionType(ExtensionKind kind, const GreaseValues& grease);

// True for the two GREASE extensions (kGrease1, kGrease2).
bool isGreaseExtension(ExtensionKind kind);

// The profile list with every GREASE placeholder replaced by the value of
// `slot`.
std::vector<uint16_t> withGrease(std::span<const uint16_t> list, GreaseSlot slot,
                                 const GreaseValues& grease);

}  // namespace vexa::tls
