#include "tls/hello/extensions.hpp"

#include <stdexcept>

namespace vexa::tls {
namespace {

// A list of u16 values behind a u16 length (supported_groups,
// signature_algorithms).
void writeU16List(ByteWriter& w, std::span<const uint16_t> values) {
  w.u16Prefixed([&](ByteWriter& list) {
    for (uint16_t v : values) list.u16(v);
  });
}

// A ProtocolNameList (RFC 7301 section 3.1): u16 length, then each name
// behind a u8 length. application_settings uses the same form.
void writeProtocolList(ByteWriter& w, const std::vector<std::string>& protocols) {
  w.u16Prefixed([&](ByteWriter& list) {
    for (const auto& protocol : protocols) {
      list.u8Prefixed([&](ByteWriter& name) { name.bytes(protocol); });
    }
  });
}

bool writeNothing(ByteWriter&, const ExtensionInputs&) { return true; }

bool writeGrease2(ByteWriter& w, const ExtensionInputs&) {
  // A non-empty GREASE extension: some servers have refused a ClientHello
  // whose last extension is empty.
  w.u8(0);
  return true;
}

bool writeServerName(ByteWriter& w, const ExtensionInputs& in) {
  if (in.serverName.empty()) return false;
  // RFC 6066 section 3: ServerNameList with one host_name entry.
  w.u16Prefixed([&](ByteWriter& list) {
    list.u8(0);  // name_type host_name
    list.u16Prefixed([&](ByteWriter& name) { name.bytes(in.serverName); });
  });
  return true;
}

bool writeRenegotiationInfo(ByteWriter& w, const ExtensionInputs&) {
  // RFC 5746 section 3.4: an initial handshake carries an empty
  // renegotiated_connection.
  w.u8(0);
  return true;
}

bool writeSupportedGroups(ByteWriter& w, const ExtensionInputs& in) {
  writeU16List(w, withGrease(in.profile.supportedGroups, GreaseSlot::kGroup, in.grease));
  return true;
}

bool writeEcPointFormats(ByteWriter& w, const ExtensionInputs&) {
  w.u8Prefixed([](ByteWriter& list) { list.u8(0); });  // uncompressed
  return true;
}

bool writeAlpn(ByteWriter& w, const ExtensionInputs& in) {
  writeProtocolList(w, in.profile.alpnProtocols);
  return true;
}

bool writeStatusRequest(ByteWriter& w, const ExtensionInputs&) {
  // RFC 6066 section 8: CertificateStatusRequest for OCSP with an empty
  // responder_id_list and no request_extensions.
  w.u8(1);  // status_type ocsp
  w.u16(0);
  w.u16(0);
  return true;
}

bool writeSignatureAlgorithms(ByteWriter& w, const ExtensionInputs& in) {
  writeU16List(
      w, withGrease(in.profile.signatureAlgorithms, GreaseSlot::kSignatureAlgorithm, in.grease));
  return true;
}

bool writeKeyShare(ByteWriter& w, const ExtensionInputs& in) {
  // RFC 8446 section 4.2.8: KeyShareClientHello.client_shares.
  w.u16Prefixed([&](ByteWriter& list) {
    for (const auto& entry : in.keyShares) {
      list.u16(entry.group);
      list.u16Prefixed([&](ByteWriter& share) { share.bytes(entry.share); });
    }
  });
  return true;
}

bool writePskKeyExchangeModes(ByteWriter& w, const ExtensionInputs&) {
  w.u8Prefixed([](ByteWriter& list) { list.u8(1); });  // psk_dhe_ke
  return true;
}

bool writeSupportedVersions(ByteWriter& w, const ExtensionInputs& in) {
  const auto versions = withGrease(in.profile.supportedVersions, GreaseSlot::kVersion, in.grease);
  w.u8Prefixed([&](ByteWriter& list) {
    for (uint16_t v : versions) list.u16(v);
  });
  return true;
}

bool writeCompressCertificate(ByteWriter& w, const ExtensionInputs& in) {
  w.u8Prefixed([&](ByteWriter& list) {
    for (uint16_t algorithm : in.profile.certificateCompressionAlgorithms) list.u16(algorithm);
  });
  return true;
}

bool writeApplicationSettings(ByteWriter& w, const ExtensionInputs& in) {
  // The protocols for which the client supports application settings, in
  // the form of an ALPN list.
  writeProtocolList(w, in.profile.applicationSettingsProtocols);
  return true;
}

bool writeEncryptedClientHelloGrease(ByteWriter& w, const ExtensionInputs& in) {
  // ECHClientHello of type outer: cipher suite, config_id, enc, payload.
  w.u8(0);  // ECHClientHelloType outer
  w.u16(EchGrease::kKdfHkdfSha256);
  w.u16(EchGrease::kAeadAes128Gcm);
  w.u8(in.ech.configId);
  w.u16Prefixed([&](ByteWriter& enc) { enc.bytes(in.ech.enc); });
  w.u16Prefixed([&](ByteWriter& payload) { payload.bytes(in.ech.payload); });
  return true;
}

bool writePadding(ByteWriter& w, const ExtensionInputs& in) {
  if (in.paddingLength == 0) return false;
  w.zeros(in.paddingLength);
  return true;
}

bool writeCookie(ByteWriter& w, const ExtensionInputs& in) {
  if (in.cookie.empty()) return false;
  // RFC 8446 section 4.2.2: the server's cookie, unchanged.
  w.u16Prefixed([&](ByteWriter& cookie) { cookie.bytes(in.cookie); });
  return true;
}

using K = ExtensionKind;

// One row per ExtensionKind, in the enum's order.
constexpr std::array<ExtensionRow, kExtensionKindCount> kTable{{
    {K::kGrease1, 0, writeNothing},
    {K::kServerName, extension::kServerName, writeServerName},
    {K::kExtendedMasterSecret, extension::kExtendedMasterSecret, writeNothing},
    {K::kRenegotiationInfo, extension::kRenegotiationInfo, writeRenegotiationInfo},
    {K::kSupportedGroups, extension::kSupportedGroups, writeSupportedGroups},
    {K::kEcPointFormats, extension::kEcPointFormats, writeEcPointFormats},
    {K::kSessionTicket, extension::kSessionTicket, writeNothing},
    {K::kAlpn, extension::kAlpn, writeAlpn},
    {K::kStatusRequest, extension::kStatusRequest, writeStatusRequest},
    {K::kSignatureAlgorithms, extension::kSignatureAlgorithms, writeSignatureAlgorithms},
    {K::kSignedCertificateTimestamp, extension::kSignedCertificateTimestamp, writeNothing},
    {K::kKeyShare, extension::kKeyShare, writeKeyShare},
    {K::kPskKeyExchangeModes, extension::kPskKeyExchangeModes, writePskKeyExchangeModes},
    {K::kSupportedVersions, extension::kSupportedVersions, writeSupportedVersions},
    {K::kCompressCertificate, extension::kCompressCertificate, writeCompressCertificate},
    {K::kApplicationSettings, extension::kApplicationSettings, writeApplicationSettings},
    {K::kApplicationSettingsOld, extension::kApplicationSettingsOld, writeApplicationSettings},
    {K::kEncryptedClientHelloGrease, extension::kEncryptedClientHello,
     writeEncryptedClientHelloGrease},
    {K::kPadding, extension::kPadding, writePadding},
    {K::kCookie, extension::kCookie, writeCookie},
    {K::kGrease2, 0, writeGrease2},
}};

constexpr bool tableInKindOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].kind) != i || kTable[i].write == nullptr) return false;
  }
  return true;
}
static_assert(tableInKindOrder(), "one row per ExtensionKind, in the enum's order");

}  // namespace

const ExtensionRow& extensionRow(ExtensionKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kTable.size()) throw std::out_of_range("no extension row for this kind");
  return kTable[index];
}

bool isGreaseExtension(ExtensionKind kind) {
  return kind == ExtensionKind::kGrease1 || kind == ExtensionKind::kGrease2;
}

uint16_t extensionType(ExtensionKind kind, const GreaseValues& grease) {
  if (kind == ExtensionKind::kGrease1) return grease[GreaseSlot::kExtension1];
  if (kind == ExtensionKind::kGrease2) return grease[GreaseSlot::kExtension2];
  return extensionRow(kind).type;
}

std::vector<uint16_t> withGrease(std::span<const uint16_t> list, GreaseSlot slot,
                                 const GreaseValues& grease) {
  std::vector<uint16_t> out(list.begin(), list.end());
  for (auto& v : out) {
    if (isGrease(v)) v = grease[slot];
  }
  return out;
}

}  // namespace vexa::tls
