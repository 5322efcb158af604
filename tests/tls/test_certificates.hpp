// Keys, certificates and Certificate message bodies made in-test with
// OpenSSL, for the certificate and signature tests. Each helper throws
// std::runtime_error when OpenSSL fails, which fails the test that called it.
#pragma once

#include "common/byte_writer.hpp"
#include "tls/pki/certificate_chain.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::test {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

enum class KeyType { P256, P384, P521, Rsa2048, RsaPss2048, Ed25519 };

inline PkeyPtr makeKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::P256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::P384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::P521:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    case KeyType::Rsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::RsaPss2048: {
      // EVP_PKEY_Q_keygen takes a size for "RSA" only.
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
          EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), EVP_PKEY_CTX_free);
      check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
                EVP_PKEY_generate(ctx.get(), &key) == 1,
            "RSA-PSS key generation failed");
      break;
    }
    case KeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key generation failed");
  return PkeyPtr(key);
}

// What a test certificate says about itself.
struct CertificateTemplate {
  std::string commonName = "test";
  // subjectAltName entries in OpenSSL's configuration syntax, e.g.
  // "DNS:proxy.test,IP:127.0.0.1"; empty: no subjectAltName.
  std::string subjectAltName = {};
  bool isCa = false;
  // basicConstraints and keyUsage; empty: those of a CA or of a leaf, as
  // `isCa` says. A keyUsage of "none" leaves the extension out.
  std::string basicConstraints = {};
  std::string keyUsage = {};
  // extendedKeyUsage, e.g. "serverAuth" or "clientAuth"; empty: none.
  std::string extendedKeyUsage = "serverAuth";
  // Validity relative to now, in seconds.
  long notBefore = -3600;
  long notAfter = 30L * 24 * 3600;
  // The signature hash; ignored for Ed25519 issuers.
  const EVP_MD* digest = EVP_sha256();
  // Adds subject and authority key identifiers (lets OpenSSL tell issuers
  // with the same name apart).
  bool keyIdentifiers = true;
};

struct TestCertificate {
  X509Ptr cert;
  PkeyPtr key;

  std::vector<uint8_t> der() const {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert.get(), &bytes);
    check(length > 0, "i2d_X509 failed");
    std::vector<uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
  }

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, cert.get()) == 1, "PEM_write_bio_X509 failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
  }
};

inline void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "cannot add an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` described by `shape`, signed by `issuer` (nullptr:
// self-signed). `issuerKey` overrides the signing key (a forged signature).
inline TestCertificate issueCertificate(const CertificateTemplate& shape, PkeyPtr key,
                                        const TestCertificate* issuer,
                                        EVP_PKEY* issuerKey = nullptr) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(shape.commonName.c_str()), -1,
                             -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "issuer name");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey failed");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  const std::string basicConstraints = !shape.basicConstraints.empty() ? shape.basicConstraints
                                       : shape.isCa                    ? "critical,CA:TRUE"
                                                                      : "critical,CA:FALSE";
  const std::string keyUsage = !shape.keyUsage.empty() ? shape.keyUsage
                               : shape.isCa            ? "critical,keyCertSign,cRLSign"
                                                      : "critical,digitalSignature,keyEncipherment";
  addExtension(cert.get(), &ctx, NID_basic_constraints, basicConstraints);
  if (keyUsage != "none") addExtension(cert.get(), &ctx, NID_key_usage, keyUsage);
  if (!shape.extendedKeyUsage.empty()) {
    addExtension(cert.get(), &ctx, NID_ext_key_usage, shape.extendedKeyUsage);
  }
  if (!shape.subjectAltName.empty()) {
    addExtension(cert.get(), &ctx, NID_subject_alt_name, shape.subjectAltName);
  }
  if (shape.keyIdentifiers) {
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
      addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
  }

  EVP_PKEY* signer = issuerKey != nullptr ? issuerKey
                     : issuer != nullptr  ? issuer->key.get()
                                          : key.get();
  const EVP_MD* digest = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : shape.digest;
  check(X509_sign(cert.get(), signer, digest) > 0, "X509_sign failed");
  return TestCertificate{std::move(cert), std::move(key)};
}

// A TLS 1.3 Certificate message body: empty context, each DER with the
// given entry extensions (already encoded, with their length prefix).
inline std::vector<uint8_t> tls13CertificateBody(const std::vector<std::vector<uint8_t>>& ders,
                                                 const std::vector<uint8_t>& entryExtensions = {
                                                     0, 0}) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8Prefixed([](ByteWriter&) {});
  w.u24Prefixed([&](ByteWriter& list) {
    for (const auto& der : ders) {
      list.u24Prefixed([&](ByteWriter& data) { data.bytes(der); });
      list.bytes(entryExtensions);
    }
  });
  check(w.ok(), "certificate body too long");
  return out;
}

// A TLS 1.2 Certificate message body.
inline std::vector<uint8_t> tls12CertificateBody(const std::vector<std::vector<uint8_t>>& ders) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u24Prefixed([&](ByteWriter& list) {
    for (const auto& der : ders) list.u24Prefixed([&](ByteWriter& data) { data.bytes(der); });
  });
  check(w.ok(), "certificate body too long");
  return out;
}

}  // namespace vexa::tls::test
