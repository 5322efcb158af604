#include "tls/hello/client_hello_profile.hpp"

#include "tls/crypto/key_exchange.hpp"
#include "tls/hello/grease.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vexa::tls {
namespace {

Error profileError(const ClientHelloProfile& profile, std::string_view problem) {
  return Error(fmt::format("ClientHello profile {}: {}", profile.name, problem));
}

bool inList(std::span<const uint16_t> list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool validProtocolNames(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [](const std::string& n) { return !n.empty() && n.size() <= 255; });
}

// One name per ExtensionKind, in the enum's order.
constexpr std::array<std::string_view, kExtensionKindCount> kExtensionNames{{
    "GREASE",                                  // kGrease1
    "server_name",                             // kServerName
    "extended_master_secret",                  // kExtendedMasterSecret
    "renegotiation_info",                      // kRenegotiationInfo
    "supported_groups",                        // kSupportedGroups
    "ec_point_formats",                        // kEcPointFormats
    "session_ticket",                          // kSessionTicket
    "application_layer_protocol_negotiation",  // kAlpn
    "status_request",                          // kStatusRequest
    "signature_algorithms",                    // kSignatureAlgorithms
    "signed_certificate_timestamp",            // kSignedCertificateTimestamp
    "key_share",                               // kKeyShare
    "psk_key_exchange_modes",                  // kPskKeyExchangeModes
    "supported_versions",                      // kSupportedVersions
    "compress_certificate",                    // kCompressCertificate
    "application_settings",                    // kApplicationSettings
    "application_settings (old code point)",   // kApplicationSettingsOld
    "encrypted_client_hello (GREASE)",         // kEncryptedClientHelloGrease
    "padding",                                 // kPadding
    "cookie",                                  // kCookie
    "GREASE",                                  // kGrease2
}};

}  // namespace

std::string_view extensionName(ExtensionKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kExtensionNames.size()) throw std::out_of_range("no name for this extension kind");
  return kExtensionNames[index];
}

bool offersTls13(const ClientHelloProfile& p) {
  return std::find(p.extensions.begin(), p.extensions.end(), ExtensionKind::kSupportedVersions) !=
             p.extensions.end() &&
         inList(p.supportedVersions, version::kTls13);
}

Result<void> validateProfile(const ClientHelloProfile& p) {
  if (p.legacyVersion < version::kTls10 || p.legacyVersion > version::kTls12) {
    return profileError(p, "legacy_version must be TLS 1.0, 1.1 or 1.2");
  }
  if (p.sessionIdLength > 32) return profileError(p, "a session id has at most 32 bytes");
  if (p.cipherSuites.empty()) return profileError(p, "no cipher suites");

  std::array<bool, kExtensionKindCount> listed{};
  for (ExtensionKind kind : p.extensions) {
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kExtensionKindCount) return profileError(p, "unknown extension kind");
    if (kind == ExtensionKind::kCookie) {
      return profileError(p, "cookie is only sent after a HelloRetryRequest");
    }
    if (listed[index]) {
      return profileError(p, fmt::format("{} listed twice", extensionName(kind)));
    }
    listed[index] = true;
  }
  auto has = [&](ExtensionKind kind) { return listed[static_cast<std::size_t>(kind)]; };

  struct ListNeed {
    ExtensionKind kind;
    bool empty;
  };
  for (const ListNeed& need : {
           ListNeed{ExtensionKind::kSupportedGroups, p.supportedGroups.empty()},
           ListNeed{ExtensionKind::kSignatureAlgorithms, p.signatureAlgorithms.empty()},
           ListNeed{ExtensionKind::kSupportedVersions, p.supportedVersions.empty()},
           ListNeed{ExtensionKind::kAlpn, p.alpnProtocols.empty()},
           ListNeed{ExtensionKind::kCompressCertificate,
                    p.certificateCompressionAlgorithms.empty()},
           ListNeed{ExtensionKind::kApplicationSettings, p.applicationSettingsProtocols.empty()},
           ListNeed{ExtensionKind::kApplicationSettingsOld,
                    p.applicationSettingsProtocols.empty()},
       }) {
    if (has(need.kind) && need.empty) {
      return profileError(p, fmt::format("{} listed with nothing to offer",
                                         extensionName(need.kind)));
    }
  }

  std::vector<uint16_t> suitesSeen;
  for (uint16_t suite : p.cipherSuites) {
    const uint16_t key = isGrease(suite) ? kGrease : suite;
    if (inList(suitesSeen, key)) {
      return profileError(p, fmt::format("cipher suite 0x{:04x} listed twice", suite));
    }
    suitesSeen.push_back(key);
  }

  // Versions. TLS 1.3 is offered through supported_versions only, with
  // legacy_version TLS 1.2 (RFC 8446 section 4.1.2).
  if (has(ExtensionKind::kSupportedVersions)) {
    std::vector<uint16_t> versionsSeen;
    for (uint16_t v : p.supportedVersions) {
      const uint16_t key = isGrease(v) ? kGrease : v;
      if (!isGrease(v) && (v < version::kTls10 || v > version::kTls13)) {
        return profileError(p, fmt::format("supported_versions holds unknown version 0x{:04x}", v));
      }
      if (inList(versionsSeen, key)) {
        return profileError(p, fmt::format("version 0x{:04x} listed twice", v));
      }
      versionsSeen.push_back(key);
    }
    if (p.legacyVersion != version::kTls12) {
      return profileError(p, "supported_versions needs legacy_version TLS 1.2");
    }
  }
  const bool tls13 = offersTls13(p);
  for (ExtensionKind kind : {ExtensionKind::kKeyShare, ExtensionKind::kPskKeyExchangeModes}) {
    if (has(kind) && !tls13) {
      return profileError(p, fmt::format("{} without TLS 1.3 offered", extensionName(kind)));
    }
  }
  if (tls13 && std::none_of(p.cipherSuites.begin(), p.cipherSuites.end(), [](uint16_t suite) {
        const CipherSuite* row = findCipherSuite(suite);
        return row != nullptr && row->isTls13();
      })) {
    return profileError(p, "TLS 1.3 offered without a TLS 1.3 cipher suite");
  }

  if (!p.keyShareGroups.empty() && !has(ExtensionKind::kKeyShare)) {
    return profileError(p, "key share groups without the key_share extension");
  }
  std::vector<uint16_t> seen;
  for (uint16_t g : p.keyShareGroups) {
    const uint16_t key = isGrease(g) ? kGrease : g;
    if (inList(seen, key)) return profileError(p, "a key share group is listed twice");
    seen.push_back(key);
    if (isGrease(g)) continue;
    if (!isSupportedKeyExchangeGroup(g)) {
      return profileError(p, fmt::format("no key exchange for key share group 0x{:04x}", g));
    }
    if (!inList(p.supportedGroups, g) || !has(ExtensionKind::kSupportedGroups)) {
      return profileError(p, fmt::format("key share group 0x{:04x} is not a supported group", g));
    }
  }

  if (!validProtocolNames(p.alpnProtocols) || !validProtocolNames(p.applicationSettingsProtocols)) {
    return profileError(p, "a protocol name must have 1 to 255 bytes");
  }
  const bool alps = has(ExtensionKind::kApplicationSettings);
  const bool alpsOld = has(ExtensionKind::kApplicationSettingsOld);
  if (alps && alpsOld) return profileError(p, "both application_settings code points listed");
  if ((alps || alpsOld) && !has(ExtensionKind::kAlpn)) {
    return profileError(p, "application_settings without ALPN");
  }
  return {};
}

}  // namespace vexa::tls
