// TLS 1.0-1.2 block cipher record protection (RFC 5246 section 6.2.3.2):
// AES-128/256-CBC and 3DES-EDE-CBC with HMAC-SHA1/-SHA256/-SHA384, MAC then
// encrypt. Private to src/tls/record; reached through makeTls12Sealer /
// makeTls12Opener.
//
// Plaintext: content || HMAC(seq_num || type || version || length ||
// content) || padding, where the padding is 1 to 256 bytes that all hold the
// padding length (the count of padding bytes less one) and the whole is a
// multiple of the block. The sealer writes the least padding that fills the
// last block.
//
// IV: in TLS 1.0 the first record's IV is the key block's and each later
// one is the last ciphertext block of the record before it in the same
// direction; from TLS 1.1 each record starts with an explicit IV, random per
// record (RAND_bytes), and the key block's IV is not used. Because a TLS 1.0
// IV is known before the plaintext it covers, the sealer asks for
// application data to be split 1/n-1 (RecordSealer::splitsApplicationData):
// a record of the first byte, whose first block holds 15 or 7 bytes of MAC
// no one chooses, then one of the rest.
//
// Opening: the fragment must be a whole number of blocks and long enough for
// the IV (TLS 1.1+), the MAC and the padding length byte; otherwise, or when
// the padding or the MAC is wrong, the record is bad_record_mac, all with one
// error text (TLS 1.0's decryption_failed is never used).
//
// Timing: once the record is decrypted, padding and MAC are checked without
// a branch or memory access that depends on the padding: the padding bytes
// are compared under masks over a fixed window (the last 256 bytes, or the
// whole record if shorter); a bad padding is treated as a one-byte padding
// (the MAC is then computed and fails as usual); the MAC over the content,
// whose length depends on the padding, is OpenSSL's TLS mode of HMAC
// (tls-data-size), which hashes the same blocks for every padding value of a
// given fragment length (the Lucky 13 difference); the received MAC is
// copied out of its secret position by a masked scan over every position it
// may take; the MACs are compared with CRYPTO_memcmp and there is one
// decision at the end.
#pragma once

#include "common/error.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/record/tls12_record_interface.hpp"

#include <cstdint>
#include <memory>

namespace vexa::tls::tls12 {

// The caller (makeTls12Sealer / makeTls12Opener) has checked the suite
// against `version` and the key sizes against the layout.
Result<std::unique_ptr<Tls12RecordSealer>> makeCbcSealer(const CipherSuite& suite, uint16_t version,
                                                         const Tls12DirectionKeys& keys);
Result<std::unique_ptr<Tls12RecordOpener>> makeCbcOpener(const CipherSuite& suite, uint16_t version,
                                                         const Tls12DirectionKeys& keys);

// Whether the block cipher of `cipher` can be fetched.
bool cbcAvailable(BulkCipher cipher);

}  // namespace vexa::tls::tls12
