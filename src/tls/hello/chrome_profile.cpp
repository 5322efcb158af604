// The ClientHello of Chrome 133.
#include "tls/hello/client_hello_profile.hpp"

#include "tls/crypto/key_exchange.hpp"

namespace vexa::tls {
namespace {

ClientHelloProfile makeChrome133() {
  using K = ExtensionKind;
  ClientHelloProfile p;
  p.name = "chrome-133";
  p.legacyVersion = version::kTls12;
  p.sessionIdLength = 32;
  p.cipherSuites = {
      kGrease,
      0x1301,  // TLS_AES_128_GCM_SHA256
      0x1302,  // TLS_AES_256_GCM_SHA384
      0x1303,  // TLS_CHACHA20_POLY1305_SHA256
      0xC02B,  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      0xC02F,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
      0xC02C,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
      0xC030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
      0xCCA9,  // TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
      0xCCA8,  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      0xC013,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
      0xC014,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
      0x009C,  // TLS_RSA_WITH_AES_128_GCM_SHA256
      0x009D,  // TLS_RSA_WITH_AES_256_GCM_SHA384
      0x002F,  // TLS_RSA_WITH_AES_128_CBC_SHA
      0x0035,  // TLS_RSA_WITH_AES_256_CBC_SHA
  };
  p.supportedGroups = {kGrease, group::kX25519MlKem768, group::kX25519, group::kSecp256r1,
                       group::kSecp384r1};
  // The GREASE share (one zero byte), then the hybrid and x25519 shares.
  p.keyShareGroups = {kGrease, group::kX25519MlKem768, group::kX25519};
  p.signatureAlgorithms = {
      0x0403,  // ecdsa_secp256r1_sha256
      0x0804,  // rsa_pss_rsae_sha256
      0x0401,  // rsa_pkcs1_sha256
      0x0503,  // ecdsa_secp384r1_sha384
      0x0805,  // rsa_pss_rsae_sha384
      0x0501,  // rsa_pkcs1_sha384
      0x0806,  // rsa_pss_rsae_sha512
      0x0601,  // rsa_pkcs1_sha512
  };
  p.alpnProtocols = {"h2", "http/1.1"};
  p.supportedVersions = {kGrease, version::kTls13, version::kTls12};
  p.certificateCompressionAlgorithms = {certificate_compression::kBrotli};
  p.applicationSettingsProtocols = {"h2"};
  // Chrome permutes its extensions for every connection; the GREASE
  // extensions stay first and last, so the listed order below is only the
  // starting point of the shuffle.
  p.extensions = {
      K::kGrease1,
      K::kServerName,
      K::kExtendedMasterSecret,
      K::kRenegotiationInfo,
      K::kSupportedGroups,
      K::kEcPointFormats,
      K::kSessionTicket,
      K::kAlpn,
      K::kStatusRequest,
      K::kSignatureAlgorithms,
      K::kSignedCertificateTimestamp,
      K::kKeyShare,
      K::kPskKeyExchangeModes,
      K::kSupportedVersions,
      K::kCompressCertificate,
      K::kApplicationSettings,
      K::kEncryptedClientHelloGrease,
      K::kGrease2,
  };
  p.order = ExtensionOrder::kPermuteExceptGrease;
  return p;
}

}  // namespace

const ClientHelloProfile& chrome133Profile() {
  static const ClientHelloProfile profile = makeChrome133();
  return profile;
}

}  // namespace vexa::tls
