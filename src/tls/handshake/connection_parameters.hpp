// What a TLS client connection is given (TlsClientOptions) and what its
// handshake settled (NegotiatedParameters): shared by the connection
// (tls_client.hpp) and the TLS 1.0-1.2 handshake it hands over to
// (tls12_handshake.hpp).
#pragma once

#include "tls/crypto/random_source.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::tls {

struct TlsClientOptions {
  // The ClientHello's contents; must outlive the connection.
  const ClientHelloProfile* profile = nullptr;
  // Sent as server_name (unless an IP literal) and verified against the
  // leaf certificate.
  std::string serverName;
  // Every draw of the connection (client random, GREASE, key shares, ...);
  // must outlive the connection.
  RandomSource* random = nullptr;
  // Verifies the server's chain; must outlive the connection.
  const CertificateVerifier* verifier = nullptr;
  // SHA-256 of the leaf certificate's DER as 64 lowercase hex digits, or
  // empty for no pin. Checked once the chain verified.
  std::string certificatePin;
};

// What the handshake settled, for logs and tests.
struct NegotiatedParameters {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  uint16_t group = 0;
  uint16_t signatureScheme = 0;
  std::string alpn;  // empty when the server selected none
  bool helloRetried = false;
  bool applicationSettings = false;
  bool extendedMasterSecret = false;     // TLS 1.0-1.2: RFC 7627 in use
  std::vector<uint8_t> leafCertificate;  // DER as received
};

}  // namespace vexa::tls
