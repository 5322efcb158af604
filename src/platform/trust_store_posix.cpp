#include "platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace vexa::platform {

bool addSystemTrustRoots(X509_STORE* store) {
  // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR itself here.
  const bool loaded = X509_STORE_set_default_paths(store) == 1;
  // A missing default file or directory leaves errors behind that concern
  // no one.
  ERR_clear_error();
  return loaded;
}

std::vector<std::vector<uint8_t>> systemDistrustedCertificates() { return {}; }

bool systemTrustStoreIsNative() { return false; }

}  // namespace vexa::platform
