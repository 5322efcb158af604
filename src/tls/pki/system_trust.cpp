/*
 * Builds OpenSSL stores of the system's roots, and keeps one store and one set of distrusted
 * certificates for sharing.
 */
#include "tls/pki/system_trust.hpp"

#include "platform/trust_store.hpp"

namespace vexa::tls {

X509_STORE* newSystemTrustStore() {
  X509_STORE* built = X509_STORE_new();
  if (built != nullptr && !platform::addSystemTrustRoots(built)) {
    X509_STORE_free(built);
    built = nullptr;
  }
  return built;
}

X509_STORE* systemTrustStore() {
  // A failed build is kept too: later calls return the same nullptr without trying again.
  static X509_STORE* const store = newSystemTrustStore();
  return store;
}

const std::shared_ptr<const DistrustedCertificates>& systemDistrusted() {
  static const auto distrusted = std::make_shared<const DistrustedCertificates>(
      DistrustedCertificates::fromDer(platform::systemDistrustedCertificates()));
  return distrusted;
}

}  // namespace vexa::tls
