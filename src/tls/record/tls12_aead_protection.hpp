// TLS 1.2 AEAD record protection. Private to src/tls/record; reached through
// makeTls12Sealer / makeTls12Opener.
//
// AES-GCM (RFC 5288): the nonce is the 4-byte salt from the key block followed
// by an 8-byte explicit part carried in front of each record's ciphertext;
// the sealer uses the sequence number as that part (unique per key, as RFC
// 5288 section 3 requires), the opener takes whatever the record carries.
// Fragment: explicit nonce (8) || ciphertext || tag (16).
//
// ChaCha20-Poly1305 (RFC 7905): the nonce is the 12-byte IV XOR the sequence
// number (left-padded), nothing explicit. Fragment: ciphertext || tag (16).
//
// Both authenticate seq_num || type || version || length of the content
// (RFC 5246 section 6.2.3.3), with the type and version of the header sealed
// or received.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/tls12_record_interface.hpp"

#include <cstdint>
#include <memory>

namespace vexa::tls::tls12 {

// The caller (makeTls12Sealer / makeTls12Opener) has checked the suite
// against `version` and the key sizes against the layout.
Result<std::unique_ptr<Tls12RecordSealer>> makeAeadSealer(const CipherSuite& suite,
                                                          uint16_t version,
                                                          const Tls12DirectionKeys& keys);
Result<std::unique_ptr<Tls12RecordOpener>> makeAeadOpener(const CipherSuite& suite,
                                                          uint16_t version,
                                                          const Tls12DirectionKeys& keys);

// Whether the AEAD of `cipher` can be fetched.
bool aeadAvailable(BulkCipher cipher);

}  // namespace vexa::tls::tls12
