// Record protection for TLS 1.0, 1.1 and 1.2 (RFC 2246, 4346, 5246), behind
// the RecordSealer / RecordOpener interface of record_protection.hpp:
//   - AES-GCM with the 8-byte explicit nonce (RFC 5288),
//   - ChaCha20-Poly1305 with the nonce of RFC 7905 (IV XOR sequence number),
//   - AES-CBC and 3DES-CBC with HMAC-SHA1 / -SHA256 / -SHA384, MAC then
//     encrypt; the IV chained from the previous record in TLS 1.0, explicit
//     per record from TLS 1.1; padding and MAC checked in constant time,
//   - RC4 with HMAC-SHA1, through OpenSSL's legacy provider.
//
// The key material of both directions comes from the key block (RFC 5246
// section 6.3): client MAC key, server MAC key, client key, server key,
// client IV, server IV, each as long as tls12KeyBlockLayout says.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/record_protection.hpp"
#include "tls/record/tls12_record_interface.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vexa::tls {

// Lengths of one direction's pieces of the key block for `suite` at
// `version`: the MAC key (0 for AEAD suites), the cipher key, and the IV
// taken from the key block (GCM: the 4-byte salt; ChaCha20-Poly1305: 12
// bytes; CBC: one block, used as the first IV in TLS 1.0 only; RC4: 0).
struct Tls12KeyBlockLayout {
  std::size_t macKeyLength = 0;
  std::size_t keyLength = 0;
  std::size_t ivLength = 0;

  // Both directions together: the PRF output length to request.
  std::size_t total() const { return 2 * (macKeyLength + keyLength + ivLength); }
};

Tls12KeyBlockLayout tls12KeyBlockLayout(const CipherSuite& suite, uint16_t version);

// Both directions' keys cut from a key block of layout.total() bytes.
struct Tls12KeyBlock {
  Tls12DirectionKeys client;
  Tls12DirectionKeys server;
};
Tls12KeyBlock splitTls12KeyBlock(std::span<const uint8_t> keyBlock,
                                 const Tls12KeyBlockLayout& layout);

// Protection of the records one side sends, from sequence number 0, with
// records of legacy_record_version `version`. Fails on a suite that is not a
// TLS 1.0-1.2 suite or not usable with `version`, on key sizes other than
// the layout's, when the suite's cipher cannot be fetched (RC4 without the
// legacy provider), or on an OpenSSL failure.
Result<std::unique_ptr<RecordSealer>> makeTls12Sealer(const CipherSuite& suite, uint16_t version,
                                                      const Tls12DirectionKeys& keys);
Result<std::unique_ptr<RecordOpener>> makeTls12Opener(const CipherSuite& suite, uint16_t version,
                                                      const Tls12DirectionKeys& keys);

// Whether this process can run the suite's record cipher: false for the RC4
// suites when OpenSSL's legacy provider cannot be loaded. Profiles leave out
// suites it rejects.
bool recordCipherAvailable(const CipherSuite& suite);

}  // namespace vexa::tls
