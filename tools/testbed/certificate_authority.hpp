// The testbed's own certificate authority: an EC P-256 key and a self-signed
// CA certificate made at start, which issues the leaf certificates of the
// testbed's servers. Clients trust the testbed by trusting ca.pem alone.
#pragma once

#include "common/error.hpp"
#include "testbed/openssl_handles.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::testbed {

// A certificate with its private key.
struct Certificate {
  X509Ptr cert;
  EvpPkeyPtr key;

  // The certificate in PEM form.
  std::string pem() const;
  // SHA-256 of the certificate's DER form, lower-case hex.
  std::string sha256Hex() const;
};

class CertificateAuthority {
 public:
  // A fresh CA key pair and a self-signed CA certificate named `commonName`,
  // valid from an hour ago for 30 days.
  static Result<CertificateAuthority> create(const std::string& commonName);

  // A server certificate signed by this CA for `dnsNames` and `ipAddresses`
  // (IPv4 or IPv6 text), all in its subjectAltName, with a key of its own.
  // The first DNS name (or address) is also its subject's common name. Fails
  // on an empty list, a name outside [A-Za-z0-9.*-] or an unparsable address.
  Result<Certificate> issue(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) const;

  const Certificate& certificate() const { return ca_; }

  // Writes the CA certificate as `dir`/ca.pem and returns that path.
  Result<std::filesystem::path> writeCaPem(const std::filesystem::path& dir) const;

 private:
  explicit CertificateAuthority(Certificate ca) : ca_(std::move(ca)) {}
  Certificate ca_;
};

}  // namespace vexa::testbed
