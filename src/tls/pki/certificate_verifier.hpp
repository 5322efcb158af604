// Verification of the server's certificate chain, and the certificate pin.
//
// The chain is verified by OpenSSL against a trust store: the leaf must lead
// through the intermediates the server sent to a trusted root, every
// certificate must be within its validity period now, the chain must allow
// TLS server authentication, and the leaf must be valid for the server name
// (a host name through its DNS subjectAltNames, never its subject's common
// name; an IPv4 or IPv6 literal through its IP subjectAltNames). Failures
// read like "tls: failed to verify certificate: x509: <reason>" and carry
// the alert to send (tls_error.hpp):
//
//   reason                                                 alert
//   certificate signed by unknown authority                 unknown_ca
//   certificate has expired or is not yet valid             certificate_expired
//   certificate is valid for <names>, not <server name>     bad_certificate
//   certificate is not valid for server authentication      unsupported_certificate
//   certificate chain has an issuer that may not issue      bad_certificate
//     certificates
//   certificate signature is invalid                        bad_certificate
//   certificate uses a key or signature algorithm that is   bad_certificate
//     too weak
//   certificate is not valid: <OpenSSL's reason>            certificate_unknown
//   certificate chain includes a certificate the system      certificate_unknown
//     distrusts
//
// The last is checked once OpenSSL verified the chain: every certificate of
// the chain it built, the leaf and the root too, against the certificates
// the system distrusts (distrusted_certificates.hpp).
#pragma once

#include "common/error.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/pki/distrusted_certificates.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vexa::tls {

class CertificateVerifier {
 public:
  // A verifier over the system trust store (platform/trust_store.hpp):
  // OpenSSL's default locations, or the system's certificate store on
  // Windows; the SSL_CERT_FILE and SSL_CERT_DIR environment variables
  // replace either. The certificates the system distrusts (Windows: its
  // "Disallowed" stores; none elsewhere) are refused in any chain.
  // The store is built once per process, on the first construction, and
  // shared by every verifier after that: the variables are read then, and
  // the certificates of a directory later, as lookups need them.
  CertificateVerifier();

  // A verifier over `store`, which it shares (takes a reference of its own;
  // the caller keeps its own), refusing chains through `distrusted` (none
  // when empty). For tests and for a dedicated set of roots.
  explicit CertificateVerifier(X509_STORE* store, DistrustedCertificates distrusted = {});

  // Verifies `chain` for `serverName`, normalised as the ClientHello's
  // server_name is (server_name.hpp: a host name with or without one
  // trailing dot, or an IPv4 or IPv6 literal, the latter with or without
  // brackets), at the current time. Safe to call from many threads at once.
  // Fails as listed above; an empty server name, one normalizeServerName()
  // refuses, or one OpenSSL cannot take, fails with internal_error.
  Result<void> verify(const CertificateChain& chain, std::string_view serverName) const;

 private:
  std::shared_ptr<X509_STORE> store_;
  std::shared_ptr<const DistrustedCertificates> distrusted_;
};

// What the handshake has the leaf's key do.
enum class LeafKeyUse {
  Signature,        // sign: the TLS 1.3 CertificateVerify, a ServerKeyExchange
  KeyEncipherment,  // decrypt the premaster secret: TLS 1.0-1.2 RSA key transport
};

// Checks that the leaf's keyUsage extension, when it has one, allows `use`:
// digitalSignature or keyEncipherment (RFC 5280 section 4.2.1.3; a leaf
// without the extension may serve both). Chain verification accepts a leaf
// that allows any one of the uses a TLS server has, so the handshake checks
// the one it makes, once it knows it. Fails with unsupported_certificate:
// "certificate's key usage does not allow digital signatures" or "... key
// encipherment".
Result<void> checkLeafKeyUsage(X509* leaf, LeafKeyUse use);

// Checks the leaf certificate against the pin `expectedPin`: the SHA-256 of
// `leafDer` as 64 lowercase hexadecimal digits must equal it exactly (a pin
// in capitals never matches). An empty pin means no pin: nothing is
// computed and the check passes. Otherwise fails with "no peer certificates"
// when `leafDer` is empty, and with "certificate fingerprint mismatch:
// expected <pin>, got <computed digest>" on a difference; both carry the
// code of bad_certificate.
Result<void> checkCertificatePin(std::span<const uint8_t> leafDer, std::string_view expectedPin);

}  // namespace vexa::tls
