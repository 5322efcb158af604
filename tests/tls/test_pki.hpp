// The certificates that the tests' TLS servers serve (`openssl s_server`,
// s_server_peer.hpp, and servers in the test process), made once per test
// process in a temporary directory.
#pragma once

#include "tls/pki/certificate_verifier.hpp"
#include "tls/test_certificates.hpp"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vexa::tls::test {

// A certificate and key as s_server reads them.
struct ServedIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string sha256;  // of the leaf's DER, lowercase hex: its pin
};

// The certificates of the tests. The trusted CA issues the good leaves;
// "proxy.test" and 127.0.0.1 are their names.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path caFile;  // the trusted CA alone, PEM
  TestCertificate ca;
  TestCertificate otherCa;    // trusted by nobody
  ServedIdentity ecdsa;       // P-256 leaf
  ServedIdentity rsa;         // RSA 2048 leaf
  ServedIdentity selfSigned;  // "proxy.test", but its own issuer
  ServedIdentity wrongName;   // issued by the CA for other.test
  ServedIdentity expired;     // issued by the CA, expired an hour ago
  ServedIdentity untrusted;   // issued by otherCa for proxy.test

  // A verifier that trusts `ca` alone.
  CertificateVerifier verifier() const {
    X509_STORE* store = X509_STORE_new();
    check(store != nullptr && X509_STORE_add_cert(store, ca.cert.get()) == 1, "trust store");
    CertificateVerifier v(store);
    X509_STORE_free(store);
    return v;
  }
};

inline std::string sha256Hex(const std::vector<uint8_t>& der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

inline ServedIdentity writeIdentity(const std::filesystem::path& dir, const std::string& name,
                                    const TestCertificate& certificate) {
  ServedIdentity out{dir / (name + ".pem"), dir / (name + ".key"), sha256Hex(certificate.der())};
  std::ofstream(out.cert) << certificate.pem();
  BIO* bio = BIO_new_file(out.key.string().c_str(), "w");
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, certificate.key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) == 1,
        "writing a key");
  BIO_free(bio);
  return out;
}

// Made on first use, removed at the end of the process.
inline const TestPki& testPki() {
  static const struct Holder {
    TestPki pki;
    Holder() {
      pki.dir = std::filesystem::temp_directory_path() /
                ("vexa-tls-peer-" + std::to_string(std::random_device{}()) +
                 std::to_string(std::random_device{}()));
      std::filesystem::create_directories(pki.dir);
      CertificateTemplate caShape;
      caShape.commonName = "vexa test CA";
      caShape.isCa = true;
      caShape.extendedKeyUsage.clear();
      pki.ca = issueCertificate(caShape, makeKey(KeyType::P256), nullptr);
      caShape.commonName = "vexa other CA";
      pki.otherCa = issueCertificate(caShape, makeKey(KeyType::P256), nullptr);
      pki.caFile = pki.dir / "ca.pem";
      std::ofstream(pki.caFile) << pki.ca.pem();

      CertificateTemplate leaf;
      leaf.commonName = "proxy.test";
      leaf.subjectAltName = "DNS:proxy.test,IP:127.0.0.1";
      pki.ecdsa =
          writeIdentity(pki.dir, "ecdsa", issueCertificate(leaf, makeKey(KeyType::P256), &pki.ca));
      pki.rsa =
          writeIdentity(pki.dir, "rsa", issueCertificate(leaf, makeKey(KeyType::Rsa2048), &pki.ca));
      pki.selfSigned = writeIdentity(pki.dir, "self-signed",
                                     issueCertificate(leaf, makeKey(KeyType::P256), nullptr));
      pki.untrusted = writeIdentity(pki.dir, "untrusted",
                                    issueCertificate(leaf, makeKey(KeyType::P256), &pki.otherCa));
      CertificateTemplate expired = leaf;
      expired.notBefore = -48 * 3600;
      expired.notAfter = -3600;
      pki.expired = writeIdentity(pki.dir, "expired",
                                  issueCertificate(expired, makeKey(KeyType::P256), &pki.ca));
      CertificateTemplate other = leaf;
      other.commonName = "other.test";
      other.subjectAltName = "DNS:other.test";
      pki.wrongName = writeIdentity(pki.dir, "wrong-name",
                                    issueCertificate(other, makeKey(KeyType::P256), &pki.ca));
    }
    ~Holder() {
      std::error_code ignored;
      std::filesystem::remove_all(pki.dir, ignored);
    }
  } holder;
  return holder.pki;
}

// `size` bytes of decimal digits in lines of 64: data that s_server passes
// on unchanged and never takes for a command, however its reads split it.
inline std::string digitText(std::size_t size, unsigned seed = 0) {
  std::string out(size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = (i % 65 == 64) ? '\n' : static_cast<char>('0' + (i * 7 + i / 65 + seed) % 10);
  }
  return out;
}

}  // namespace vexa::tls::test
