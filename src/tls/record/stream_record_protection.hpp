// TLS 1.0-1.2 stream cipher record protection (RFC 5246 section 6.2.3.1):
// RC4-128 with HMAC-SHA1. Private to src/tls/record; reached through
// makeTls12Sealer / makeTls12Opener.
//
// Fragment: RC4(content || HMAC(seq_num || type || version || length ||
// content)), the cipher state running on from record to record in each
// direction. A record that does not authenticate is bad_record_mac; the
// keystream it used is spent, which does not matter since the connection
// ends.
//
// RC4 is in OpenSSL's legacy provider only. It is loaded, together with the
// default provider, into a library context of its own, created once per
// process, so that the rest of the process keeps OpenSSL's defaults (no
// legacy algorithms). When that fails, the RC4 suites are unavailable:
// recordCipherAvailable() is false for them and the factories refuse them.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/tls12_record_interface.hpp"

#include <cstdint>
#include <memory>

namespace vexa::tls::tls12 {

// The caller (makeTls12Sealer / makeTls12Opener) has checked the suite
// against `version` and the key sizes against the layout.
Result<std::unique_ptr<Tls12RecordSealer>> makeStreamSealer(const CipherSuite& suite,
                                                            uint16_t version,
                                                            const Tls12DirectionKeys& keys);
Result<std::unique_ptr<Tls12RecordOpener>> makeStreamOpener(const CipherSuite& suite,
                                                            uint16_t version,
                                                            const Tls12DirectionKeys& keys);

// RC4 from the legacy provider's library context; nullptr when the provider
// cannot be loaded. Loaded on the first call (thread-safe), kept for the
// life of the process.
const EVP_CIPHER* legacyRc4();

}  // namespace vexa::tls::tls12
