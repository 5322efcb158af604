/*
 * Pins a few suite table lookups at compile time and gives OpenSSL's digest names.
 */
#include "tls/protocol/cipher_suite.hpp"

namespace vexa::tls {

// A missing row also stops the build, since dereferencing nullptr is no constant expression.
static_assert(findCipherSuite(0x1302)->hash == HashAlgorithm::Sha384);
static_assert(!findCipherSuite(0x1304));
static_assert(findCipherSuite(0xc030)->hash == HashAlgorithm::Sha384);
static_assert(!findCipherSuite(0xcca9)->usableWith(kTls11));
static_assert(findCipherSuite(0x000a)->usableWith(kTls10));

const char* hashOpenSslName(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::Sha256:
      return "SHA256";
    case HashAlgorithm::Sha384:
      return "SHA384";
  }
  return "SHA256";
}

}  // namespace vexa::tls
