// vexa-cert-store: puts a certificate into one of the current user's
// system certificate stores, or takes it out again, as the certificate
// manager does:
//
//   vexa-cert-store add|remove ROOT|Disallowed <certificate.pem>
//
// The tests under Wine trust their testbed's CA through the user's "ROOT"
// store, then distrust it through "Disallowed". (Windows itself asks the
// user before a root enters the user's "ROOT" store; Wine does not.)
// Exits 0 on success, 1 on failure.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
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
  const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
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
    const CERT_CONTEXT* wanted =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    const CERT_CONTEXT* found =
        wanted == nullptr ? nullptr
                          : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                       CERT_FIND_EXISTING, wanted, nullptr);
    // Deleting frees the context found; a certificate that is not there is
    // removed already.
    done = found == nullptr || CertDeleteCertificateFromStore(found) != FALSE;
    if (wanted != nullptr) CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
  if (!done) {
    std::fprintf(stderr, "vexa-cert-store: failed (%lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
