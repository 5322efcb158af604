// CryptoAPI before OpenSSL's headers (this layer's among them).
#include "platform/windows_crypto_api.hpp"

#include "platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace vexa::platform {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

HCERTSTORE openSystemStore(DWORD location, const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                       location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                       name);
}

// Whether an administrator or the system marked `certificate` as distrusted
// (the "Disallowed" store of either location).
bool isDistrusted(const CERT_CONTEXT* certificate, HCERTSTORE disallowedUser,
                  HCERTSTORE disallowedMachine) {
  for (const HCERTSTORE disallowed : {disallowedUser, disallowedMachine}) {
    if (disallowed == nullptr) continue;
    const CERT_CONTEXT* found = CertFindCertificateInStore(
        disallowed, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate,
        nullptr);
    if (found != nullptr) {
      CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
}

// Whether Windows lets `certificate` anchor a server's chain. A root can
// carry purposes of its own, apart from its extensions: what certmgr's
// "Enable only the following purposes" and "Disable all purposes" write, and
// the restrictions of Microsoft's root program. Windows' own verification
// honours them; a bare copy of the certificate would not. A root whose
// purposes cannot be read is kept, as before they were looked at.
bool allowsServerAuthentication(const CERT_CONTEXT* certificate) {
  constexpr DWORD kPropertyOnly = CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG;
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, kPropertyOnly, nullptr, &size)) return true;
  std::vector<BYTE> buffer(std::max<DWORD>(size, sizeof(CERT_ENHKEY_USAGE)));
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(certificate, kPropertyOnly, usage, &size)) return true;
  // No purpose listed: every purpose when there is no such property
  // (CRYPT_E_NOT_FOUND), none when the property lists none.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

// Copies every certificate of one "ROOT" store into `store`, leaving out the
// distrusted ones and those Windows does not let vouch for a server; false
// when the system store cannot be opened.
bool addFromSystemStore(X509_STORE* store, DWORD location, HCERTSTORE disallowedUser,
                        HCERTSTORE disallowedMachine) {
  const HCERTSTORE system = openSystemStore(location, L"ROOT");
  if (system == nullptr) return false;
  const CERT_CONTEXT* context = nullptr;
  while ((context = CertEnumCertificatesInStore(system, context)) != nullptr) {
    if ((context->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (isDistrusted(context, disallowedUser, disallowedMachine)) continue;
    if (!allowsServerAuthentication(context)) continue;
    const unsigned char* der = context->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded));
    if (certificate == nullptr) continue;  // a certificate OpenSSL cannot read is skipped
    // A certificate already present (the same root in both stores) is not
    // an error worth stopping for.
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  CertCloseStore(system, 0);
  return true;
}

}  // namespace

bool addSystemTrustRoots(X509_STORE* store) {
  bool loaded;
  if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) {
    // The same variables as on every platform; OpenSSL reads them here.
    loaded = X509_STORE_set_default_paths(store) == 1;
  } else {
    // The roots the user and the machine trust for servers, less the
    // distrusted ones.
    const HCERTSTORE disallowedUser =
        openSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, L"Disallowed");
    const HCERTSTORE disallowedMachine =
        openSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Disallowed");
    const bool user = addFromSystemStore(store, CERT_SYSTEM_STORE_CURRENT_USER, disallowedUser,
                                         disallowedMachine);
    const bool machine = addFromSystemStore(store, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                            disallowedUser, disallowedMachine);
    if (disallowedUser != nullptr) CertCloseStore(disallowedUser, 0);
    if (disallowedMachine != nullptr) CertCloseStore(disallowedMachine, 0);
    loaded = user || machine;
  }
  ERR_clear_error();
  return loaded;
}

std::vector<std::vector<uint8_t>> systemDistrustedCertificates() {
  std::vector<std::vector<uint8_t>> out;
  for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    const HCERTSTORE disallowed = openSystemStore(location, L"Disallowed");
    if (disallowed == nullptr) continue;
    const CERT_CONTEXT* context = nullptr;
    while ((context = CertEnumCertificatesInStore(disallowed, context)) != nullptr) {
      if ((context->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
      out.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    }
    CertCloseStore(disallowed, 0);
  }
  return out;
}

bool systemTrustStoreIsNative() { return true; }

}  // namespace vexa::platform
