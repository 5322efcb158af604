/*
 * Makes X.509 certificates with OpenSSL: a self-signed CA first, then server certificates signed
 * with its key. Both kinds start from a fresh P-256 key and the same unsigned template, then
 * receive issuer, extensions and signature in that order, since the signature covers all that was
 * set before it. Failures come back as Result errors, and the handle types free what was built so
 * far.
 */
#include "testbed/certificate_authority.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <fstream>

namespace vexa::testbed {
namespace {

constexpr long kHour = 60 * 60;
// In seconds this is 2,592,000, which also fits a 32-bit long.
constexpr long kValidity = 30 * 24 * kHour;

Result<EvpPkeyPtr> newP256Key() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error(openSslError("EC P-256 key generation failed"));
  return key;
}

// A positive random serial number of 16 bytes.
Result<void> setRandomSerial(X509* cert) {
  // The bytes are read as one big-endian number, so the first byte decides its length and sign
  // bit. For example, 0x80 becomes 0x00 and then 0x01, and 0xfe becomes 0x7e and then 0x7f. With
  // the top bit clear, DER needs no extra leading zero byte, and the serial stays at 16 bytes.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error(openSslError("RAND_bytes failed"));
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;  // never a short or zero serial
  BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return Error(openSslError("BN_bin2bn failed"));
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) {
    return Error(openSslError("setting the serial number failed"));
  }
  return {};
}

// Adds one extension written in OpenSSL's configuration syntax
// ("critical,CA:TRUE"); `ctx` names the issuer and subject certificates.
Result<void> addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // No configuration database is passed, so a value must be complete in itself and cannot refer to
  // a named section. X509_add_ext stores a copy, so ext is still freed here; -1 appends it after
  // the existing extensions.
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Error(openSslError(fmt::format("extension {} = {}", OBJ_nid2sn(nid), value)));
  }
  return {};
}

// A version 3 certificate for `key`, named `commonName`, valid from an hour
// ago for kValidity, not yet signed and without extensions.
Result<X509Ptr> newCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return Error(openSslError("X509_new failed"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Error(openSslError("X509_set_version failed"));
  }
  if (auto r = setRandomSerial(cert.get()); !r) return r.error();
  // Starting an hour in the past lets a client whose clock runs slightly behind accept the
  // certificate at once.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity)) {
    return Error(openSslError("setting the validity failed"));
  }
  // This pointer belongs to the certificate, so the entry is added in place and nothing is freed.
  // OpenSSL caps a common name at 64 characters, so a longer one fails here although
  // isPlainDnsName admits up to 253.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1) {
    return Error(openSslError("setting the common name failed"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Error(openSslError("X509_set_pubkey failed"));
  return cert;
}

// Guards the subjectAltName string that issue() joins with commas and colons. Without it, a name
// such as "a,DNS:b" would be read as two entries. It checks length and characters only, not the
// label structure.
bool isPlainDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Certificate::pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the text is copied into the string
  // before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Gives 64 hex digits, two for each of the 32 digest bytes, or an empty string if hashing fails.
std::string Certificate::sha256Hex() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &n) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<CertificateAuthority> CertificateAuthority::create(const std::string& commonName) {
  auto key = newP256Key();
  if (!key) return key.error();
  auto cert = newCertificate(key->get(), commonName);
  if (!cert) return cert.error();
  X509* x = cert->get();
  // Issuer and subject are the same name, which makes the certificate self-issued; signing it with
  // its own key below completes that.
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    return Error(openSslError("X509_set_issuer_name failed"));
  }
  X509V3_CTX ctx;
  // The certificate is both issuer and subject in this context. The "hash" value below is computed
  // from the subject's public key, which newCertificate has already set.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto r = addExtension(x, &ctx, nid, value); !r) return r.error();
  }
  // X509_sign returns the signature's size on success, so the test is for zero or less rather than
  // for a value other than 1.
  if (X509_sign(x, key->get(), EVP_sha256()) <= 0) {
    return Error(openSslError("signing the CA certificate failed"));
  }
  return CertificateAuthority(Certificate{std::move(*cert), std::move(*key)});
}

Result<Certificate> CertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses) const {
  // Also protects the choice of common name below, which calls front() on one of the two lists.
  if (dnsNames.empty() && ipAddresses.empty()) return Error("a certificate needs a name");
  std::string altNames;
  for (const auto& name : dnsNames) {
    if (!isPlainDnsName(name)) return Error(fmt::format("not a DNS name: \"{}\"", name));
    altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const auto& ip : ipAddresses) {
    // Parsed here so that a bad address is reported by name.
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<&ASN1_OCTET_STRING_free>> parsed(
        a2i_IPADDRESS(ip.c_str()));
    if (!parsed) {
      // The failed parse may leave entries in OpenSSL's error queue; dropping them keeps them out
      // of the report of a later, unrelated failure.
      ERR_clear_error();
      return Error(fmt::format("not an IP address: \"{}\"", ip));
    }
    altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  }

  auto key = newP256Key();
  if (!key) return key.error();
  auto cert = newCertificate(key->get(), dnsNames.empty() ? ipAddresses.front() : dnsNames.front());
  if (!cert) return cert.error();
  X509* x = cert->get();
  if (X509_set_issuer_name(x, X509_get_subject_name(ca_.cert.get())) != 1) {
    return Error(openSslError("X509_set_issuer_name failed"));
  }
  X509V3_CTX ctx;
  // The CA is the issuer here, because keyid:always copies the CA's subject key identifier and
  // fails if the CA has none. The CA's own "hash" extension is therefore a precondition for
  // issuing.
  X509V3_set_ctx(&ctx, ca_.cert.get(), x, nullptr, nullptr, 0);
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_subject_alt_name, altNames},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto r = addExtension(x, &ctx, nid, value); !r) return r.error();
  }
  // Signed with the CA's key, not the leaf's; the leaf's key only supplies the public key inside
  // the certificate.
  if (X509_sign(x, ca_.key.get(), EVP_sha256()) <= 0) {
    return Error(openSslError("signing the leaf certificate failed"));
  }
  return Certificate{std::move(*cert), std::move(*key)};
}

// Writes only the certificate, not the CA's private key. An existing ca.pem is replaced, and the
// directory must already exist because it is not created here.
Result<std::filesystem::path> CertificateAuthority::writeCaPem(
    const std::filesystem::path& dir) const {
  const auto path = dir / "ca.pem";
  const std::string pem = ca_.pem();
  if (pem.empty()) return Error(openSslError("PEM encoding of the CA certificate failed"));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem;
  // Closing first flushes the buffer, so a write that fails only at that point is still caught by
  // the check below.
  out.close();
  if (!out) return Error(fmt::format("cannot write {}", path.string()));
  return path;
}

}  // namespace vexa::testbed
