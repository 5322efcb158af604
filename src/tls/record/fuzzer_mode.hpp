// The engine's fuzzer build: a compile-time switch that lets a fuzzer walk
// the whole handshake and the connection behind it, which real keys and
// signatures would otherwise stop at the first protected record or the first
// certificate. It exists only in the fuzz build: CMake's
// VEXA_INSECURE_FUZZER_MODE option (honoured only together with
// VEXA_BUILD_FUZZ, see the top CMakeLists.txt) defines the preprocessor
// symbol of the same name, and the program refuses to compile with it.
//
// With the switch on, the handshake drivers (handshake/tls_client.cpp,
// handshake/tls12_handshake.cpp):
//   - derive every key as usual, then protect records with null protection
//     (below) instead of the keys: after the key exchange the bytes on the
//     wire are the records' contents;
//   - accept any certificate chain that parses (no verification, no pin);
//   - take every CertificateVerify and ServerKeyExchange signature as valid
//     once its message parsed;
//   - take the server's Finished as valid when it has the right length.
// Everything else (parsing, the state machines, the record layer's checks
// and limits) runs as in the real engine, so that what the fuzzer finds
// there is real. Nothing here is safe for a connection to anyone.
//
// Null protection, in the two forms a fuzzer's seeds must use:
//   TLS 1.3  a record of outer type application_data, version 0x0303, whose
//            fragment is TLSInnerPlaintext in the clear: content, the real
//            content type, zero padding; no tag. Opening checks what the
//            real opener checks but the tag (outer type, lengths, a content
//            type present).
//   TLS 1.0-1.2  a record of the real content type and the negotiated
//            version, its fragment the content itself; no MAC, no IV.
#pragma once

#if defined(VEXA_INSECURE_FUZZER_MODE)

#include "tls/record/record_protection.hpp"

#include <cstdint>
#include <memory>

namespace vexa::tls::fuzzer {

// Null protection of one direction for `version` (kTls13, or the TLS
// 1.0-1.2 version negotiated).
std::unique_ptr<RecordSealer> nullSealer(uint16_t version);
std::unique_ptr<RecordOpener> nullOpener(uint16_t version);

}  // namespace vexa::tls::fuzzer

#endif  // VEXA_INSECURE_FUZZER_MODE
