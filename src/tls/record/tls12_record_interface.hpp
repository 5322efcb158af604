// What every TLS 1.0-1.2 record protection scheme (AEAD, CBC, stream) is
// given and what it returns: one direction's keys, and a sealer or opener
// whose sequence number can be set. The schemes are reached through the
// factories of tls12_record_protection.hpp, which build on this header as
// the schemes do.
#pragma once

#include "tls/record/record_protection.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::tls {

// One direction's keys, views into the key block.
struct Tls12DirectionKeys {
  std::span<const uint8_t> macKey;
  std::span<const uint8_t> key;
  std::span<const uint8_t> iv;
};

// The longest protected fragment a TLS 1.0-1.2 record may carry: 2^14 + 2048
// (RFC 5246 section 6.2.3); longer ones are record_overflow.
inline constexpr std::size_t kMaxTls12CiphertextLength = kMaxPlaintextLength + 2048;

// What the factories of tls12_record_protection.hpp return, with the
// sequence number settable, as a test or a caller taking over a connection's
// state needs (a dynamic_cast of the factories' result gives it).
class Tls12RecordSealer : public RecordSealer {
 public:
  virtual void setSequenceNumber(uint64_t sequence) = 0;
};
class Tls12RecordOpener : public RecordOpener {
 public:
  virtual void setSequenceNumber(uint64_t sequence) = 0;
};

}  // namespace vexa::tls
