// vexa-cert-store: puts a certificate into one of the current user's
// system certificate stores, or takes it out again, as the certificate
// manager does (in the user's registry store, which the system store of
// that name takes in):
//
//   vexa-cert-store add|remove ROOT|Disallowed <certificate.pem>
//
// The tests under Wine trust their testbed's CA through the user's "ROOT"
// store, then distrust it through "Disallowed". (Windows itself asks the
// user before a root enters the user's "ROOT" store; Wine does not.)
// Exits 0 on success, 1 on failure (removing a certificate the store does
// not hold is one).
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The DER encoding of the first certificate of a PEM file; empty on failure.
std::vector<BYTE> readPem(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || (std::wcscmp(argv[1], L"add") != 0 && std::wcscmp(argv[1], L"remove") != 0)) {
    std::fprintf(stderr, "usage: vexa-cert-store add|remove ROOT|Disallowed <certificate.pem>\n");
    return 2;
  }
  const bool add = std::wcscmp(argv[1], L"add") == 0;
  const std::vector<BYTE> der = readPem(argv[3]);
  if (der.empty()) {
    std::fprintf(stderr, "vexa-cert-store: no certificate in the file\n");
    return 1;
  }
  const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, argv[2]);
  if (store == nullptr) {
    std::fprintf(stderr, "vexa-cert-store: cannot open the store (%lu)\n", GetLastError());
    return 1;
  }
  bool done;
  if (add) {
    done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else {
    // Every copy of that certificate goes (compared by its own encoding,
    // without what the decoded text may hold behind it); none there is a
    // failure.
    done = false;
    const CERT_CONTEXT* wanted =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // Found first, deleted after the enumeration: a store changed under an
    // enumeration need not go on where it was.
    std::vector<const CERT_CONTEXT*> found;
    const CERT_CONTEXT* context = nullptr;
    while (wanted != nullptr && (context = CertEnumCertificatesInStore(store, context)) != nullptr) {
      if (context->cbCertEncoded == wanted->cbCertEncoded &&
          std::memcmp(context->pbCertEncoded, wanted->pbCertEncoded, wanted->cbCertEncoded) == 0) {
        found.push_back(CertDuplicateCertificateContext(context));
      }
    }
    done = !found.empty();
    // Deleting frees the context it is given.
    for (const CERT_CONTEXT* copy : found) done = CertDeleteCertificateFromStore(copy) && done;
    if (wanted != nullptr) CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
  if (!done) {
    std::fprintf(stderr, "vexa-cert-store: failed (%lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
