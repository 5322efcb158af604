// The verifier with Windows' own trust store: the roots of the "ROOT"
// stores, and a chain through any certificate of the "Disallowed" stores
// refused, an intermediate the server sends too.
#if defined(_WIN32)
// CryptoAPI before OpenSSL's headers.
#include "platform/windows_crypto_api.hpp"

#include "tls/pki/certificate_verifier.hpp"

#include "support/environment.hpp"
#include "tls/pki/certificate_chain.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::issueCertificate;
using test::KeyType;
using test::makeKey;
using test::TestCertificate;

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A certificate in one of the current user's stores until destroyed.
class InUserStore {
 public:
  InUserStore(const wchar_t* name, const TestCertificate& certificate) {
    const auto der = certificate.der();
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    ok_ = store_ != nullptr &&
          CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size()),
                                           CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    // Other opens of the store see it from now on.
    if (store_ != nullptr) CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~InUserStore() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
    if (store_ != nullptr) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  InUserStore(const InUserStore&) = delete;
  InUserStore& operator=(const InUserStore&) = delete;
  bool ok() const { return ok_; }

 private:
  HCERTSTORE store_ = nullptr;
  const CERT_CONTEXT* added_ = nullptr;
  bool ok_ = false;
};

CertificateChain chainOf(const std::vector<const TestCertificate*>& certificates) {
  std::vector<std::vector<uint8_t>> ders;
  for (const auto* c : certificates) ders.push_back(c->der());
  auto chain = parseTls13Certificate(test::tls13CertificateBody(ders), {});
  test::check(chain.ok(), "chain does not parse");
  return std::move(*chain);
}

TestCertificate makeCa(const std::string& name, const TestCertificate* issuer) {
  return issueCertificate({.commonName = name + " " + std::to_string(std::random_device{}()),
                           .isCa = true,
                           .extendedKeyUsage = ""},
                          makeKey(KeyType::P256), issuer);
}

// The verifier's store is built once per process from the system's stores:
// each case runs in a process of its own (a death test), which puts its
// certificates into the current user's stores, verifies and takes them out
// again. The exit status is 0 when every check held, else the number of the
// failed check. Under Wine only: on a user's Windows it would change what the
// whole account trusts, and a new root asks the user first.
int verifyWithTheUsersStores() {
  vexa::test::unsetEnvironment("SSL_CERT_FILE");
  vexa::test::unsetEnvironment("SSL_CERT_DIR");
  const TestCertificate root = makeCa("vexa system root", nullptr);
  const TestCertificate distrusted = makeCa("vexa distrusted intermediate", &root);
  const TestCertificate trusted = makeCa("vexa intermediate", &root);
  const test::CertificateTemplate leafShape{.commonName = "leaf",
                                            .subjectAltName = "DNS:proxy.test"};
  const TestCertificate leafOfDistrusted =
      issueCertificate(leafShape, makeKey(KeyType::P256), &distrusted);
  const TestCertificate leafOfTrusted =
      issueCertificate(leafShape, makeKey(KeyType::P256), &trusted);

  const InUserStore inRoot(L"ROOT", root);
  const InUserStore inDisallowed(L"Disallowed", distrusted);
  if (!inRoot.ok() || !inDisallowed.ok()) return 1;
  const CertificateVerifier verifier;
  if (auto r = verifier.verify(chainOf({&leafOfTrusted, &trusted}), "proxy.test"); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 2;
  }
  const auto refused = verifier.verify(chainOf({&leafOfDistrusted, &distrusted}), "proxy.test");
  if (refused.ok()) return 3;
  if (refused.error().message() !=
      "tls: failed to verify certificate: x509: certificate chain includes a certificate the "
      "system distrusts") {
    std::fprintf(stderr, "%s\n", refused.error().message().c_str());
    return 4;
  }
  // A root the system does not hold is no root.
  const TestCertificate stranger = makeCa("vexa unknown root", nullptr);
  const TestCertificate leafOfStranger =
      issueCertificate(leafShape, makeKey(KeyType::P256), &stranger);
  if (verifier.verify(chainOf({&leafOfStranger, &stranger}), "proxy.test").ok()) return 5;
  return 0;
}

TEST(CertificateVerifierWithWindowsStores, TrustsTheRootStoreAndRefusesChainsThroughDisallowed) {
  if (!underWine()) GTEST_SKIP() << "changes the user's certificate stores: under Wine only";
  EXPECT_EXIT(std::exit(verifyWithTheUsersStores()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexa::tls
#endif  // _WIN32
