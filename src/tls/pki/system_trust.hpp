// The system's trust, as every verifier of the process shares it: the
// trusted roots (platform/trust_store.hpp) in one OpenSSL store, and the
// certificates the system distrusts. Each is built on first use (a
// function-local static, so concurrent first uses wait for one
// construction) and kept for the life of the process.
#pragma once

#include "tls/pki/distrusted_certificates.hpp"

#include <openssl/x509_vfy.h>

#include <memory>

namespace vexa::tls {

// nullptr when OpenSSL could not build it. The process owns it; callers
// that keep it take a reference of their own (X509_STORE_up_ref). Shared
// by every verifier of the engine, so nobody changes it.
X509_STORE* systemTrustStore();

// A store of the system's roots of the caller's own, for a user that sets
// flags on it (libcurl does); nullptr when OpenSSL could not build it.
X509_STORE* newSystemTrustStore();

const std::shared_ptr<const DistrustedCertificates>& systemDistrusted();

}  // namespace vexa::tls
