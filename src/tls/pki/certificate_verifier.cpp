#include "tls/pki/certificate_verifier.hpp"

#include "platform/ip_literal.hpp"
#include "tls/pki/system_trust.hpp"
#include "tls/protocol/server_name.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct X509StackFree {
  // The stack only borrows its certificates.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::shared_ptr<X509_STORE> shareStore(X509_STORE* store) {
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return nullptr;
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

std::string ipAddressText(const ASN1_OCTET_STRING* address) {
  const int length = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  auto text = platform::ipLiteralText(
      std::span<const uint8_t>(bytes, length < 0 ? 0 : static_cast<size_t>(length)));
  return text ? std::move(*text) : std::string("<invalid address>");
}

// The DNS names (or the IP addresses) of the leaf's subjectAltName, comma
// separated, for the name-mismatch text.
std::string subjectAltNames(X509* leaf, bool ipAddresses) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  std::string list;
  if (!names) return list;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string entry;
    if (ipAddresses && name->type == GEN_IPADD) {
      entry = ipAddressText(name->d.iPAddress);
    } else if (!ipAddresses && name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      entry.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                   static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else {
      continue;
    }
    if (!list.empty()) list += ", ";
    list += entry;
  }
  return list;
}

Error verifyFailure(AlertDescription alert, std::string_view reason) {
  return tlsError(sentAlert(alert), fmt::format("failed to verify certificate: x509: {}", reason));
}

// Maps OpenSSL's verification error to one of the fixed reasons and its alert.
Error verificationError(int code, X509* leaf, const ServerName& name) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return verifyFailure(AlertDescription::UnknownCa, "certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return verifyFailure(AlertDescription::CertificateExpired,
                           "certificate has expired or is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const std::string names = subjectAltNames(leaf, name.isIpAddress);
      const std::string validFor = !names.empty()     ? names
                                   : name.isIpAddress ? "no IP addresses"
                                                      : "no names";
      return verifyFailure(AlertDescription::BadCertificate,
                           fmt::format("certificate is valid for {}, not {}", validFor, name.text));
    }
    case X509_V_ERR_INVALID_PURPOSE:
      return verifyFailure(AlertDescription::UnsupportedCertificate,
                           "certificate is not valid for server authentication");
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return verifyFailure(AlertDescription::BadCertificate,
                           "certificate chain has an issuer that may not issue certificates");
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return verifyFailure(AlertDescription::BadCertificate, "certificate signature is invalid");
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return verifyFailure(AlertDescription::BadCertificate,
                           "certificate uses a key or signature algorithm that is too weak");
    default:
      return verifyFailure(
          AlertDescription::CertificateUnknown,
          fmt::format("certificate is not valid: {}", X509_verify_cert_error_string(code)));
  }
}

Error internalError(std::string_view detail) {
  ERR_clear_error();
  return tlsError(sentAlert(AlertDescription::InternalError),
                  fmt::format("failed to verify certificate: {}", detail));
}

}  // namespace

CertificateVerifier::CertificateVerifier()
    : store_(shareStore(systemTrustStore())), distrusted_(systemDistrusted()) {}

CertificateVerifier::CertificateVerifier(X509_STORE* store, DistrustedCertificates distrusted)
    : store_(shareStore(store)),
      distrusted_(std::make_shared<const DistrustedCertificates>(std::move(distrusted))) {}

Result<void> CertificateVerifier::verify(const CertificateChain& chain,
                                         std::string_view serverName) const {
  if (!store_) return internalError("no trust store");
  if (chain.certificates.empty()) return internalError("no certificates");
  auto normalized = normalizeServerName(serverName);
  if (!normalized) return normalized.error();
  const ServerName& name = *normalized;
  if (name.empty()) return internalError("no server name to verify against");

  std::unique_ptr<STACK_OF(X509), X509StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) return internalError("out of memory");
  for (std::size_t i = 1; i < chain.certificates.size(); ++i) {
    if (sk_X509_push(intermediates.get(), chain.certificates[i].get()) == 0) {
      return internalError("out of memory");
    }
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), store_.get(), chain.leaf(), intermediates.get()) != 1 ||
      X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
    return internalError("cannot set up verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // TLS server authentication (keyUsage / extendedKeyUsage along the chain);
  // keys of at least 80 bits of security and no MD5 or SHA-1 signatures on
  // the certificates below the root; names only from subjectAltName, with
  // wildcards only as a whole left-most label.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_auth_level(param, 1);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int nameSet = name.isIpAddress
                          ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size());
  if (nameSet != 1) {
    return internalError(fmt::format("cannot verify for the name \"{}\"", name.text));
  }

  const int verified = X509_verify_cert(ctx.get());
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (verified != 1) return verificationError(code, chain.leaf(), name);
  // Every certificate of the chain OpenSSL built, from the leaf to the root.
  if (distrusted_ && distrusted_->firstIn(X509_STORE_CTX_get0_chain(ctx.get()))) {
    return verifyFailure(AlertDescription::CertificateUnknown,
                         "certificate chain includes a certificate the system distrusts");
  }
  return {};
}

Result<void> checkLeafKeyUsage(X509* leaf, LeafKeyUse use) {
  // All bits when the extension is absent, none when it cannot be decoded.
  const uint32_t usage = leaf != nullptr ? X509_get_key_usage(leaf) : 0;
  ERR_clear_error();
  const bool signature = use == LeafKeyUse::Signature;
  if ((usage & (signature ? KU_DIGITAL_SIGNATURE : KU_KEY_ENCIPHERMENT)) != 0) return {};
  return tlsError(sentAlert(AlertDescription::UnsupportedCertificate),
                  fmt::format("certificate's key usage does not allow {}",
                              signature ? "digital signatures" : "key encipherment"));
}

Result<void> checkCertificatePin(std::span<const uint8_t> leafDer, std::string_view expectedPin) {
  if (expectedPin.empty()) return {};
  const std::error_code code = make_error_code(TlsErrc::SentBadCertificate);
  if (leafDer.empty()) return Error("no peer certificates", code);
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  const bool hashed = EVP_Digest(leafDer.data(), leafDer.size(), digest.data(), &length,
                                 EVP_sha256(), nullptr) == 1;
  if (!hashed || length != digest.size()) {
    ERR_clear_error();
    return tlsError(sentAlert(AlertDescription::InternalError), "cannot compute SHA-256");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string computed;
  computed.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    computed += kDigits[byte >> 4];
    computed += kDigits[byte & 0x0f];
  }
  if (computed != expectedPin) {
    return Error(
        fmt::format("certificate fingerprint mismatch: expected {}, got {}", expectedPin, computed),
        code);
  }
  return {};
}

}  // namespace vexa::tls
