// The system's trusted root certificates, for the TLS engine's verifier and
// for the shared HTTPS client (libcurl).
//
// Everywhere, SSL_CERT_FILE and SSL_CERT_DIR name the store instead when set
// (this is how tests and the demo trust a local CA). Otherwise, POSIX:
// OpenSSL's default file and directory, where the distribution keeps its
// roots. Windows: the current user's and the machine's "ROOT" certificate
// store, which OpenSSL does not read on its own.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <vector>

namespace vexa::platform {

// Adds the system's trusted roots to `store`. Returns false when the store
// could not be filled (an OpenSSL failure or an unreadable system store);
// OpenSSL's error queue is left clean either way.
bool addSystemTrustRoots(X509_STORE* store);

// The DER encodings of the certificates the system distrusts explicitly,
// which no chain may pass through: on Windows those of the current user's
// and the machine's "Disallowed" stores (whatever SSL_CERT_FILE and
// SSL_CERT_DIR say; a store that cannot be opened adds none); none on POSIX,
// where distrust means leaving a root out of the store.
std::vector<std::vector<uint8_t>> systemDistrustedCertificates();

// Whether the system's store is one OpenSSL cannot read as files, so that
// libcurl must be asked to use it (CURLSSLOPT_NATIVE_CA) when no CA file or
// directory is given: true on Windows.
bool systemTrustStoreIsNative();

}  // namespace vexa::platform
