// Key exchanges of the TLS client, one small class per kind behind one
// factory by named-group id (RFC 8446 section 4.2.7; RFC 8422 for TLS 1.2).
//
// A KeyExchange holds the client's ephemeral private key for one group. Its
// public share goes into the ClientHello's key_share (TLS 1.3) or the
// ClientKeyExchange (TLS 1.2, ECDHE); finish() takes the server's share and
// returns the shared secret, the (EC)DHE input of the key schedule:
//
//   group                 client share   server share   shared secret
//   x25519      (0x001D)  32             32             32  (RFC 7748)
//   secp256r1   (0x0017)  65             65             32  x-coordinate
//   secp384r1   (0x0018)  97             97             48  x-coordinate
//   secp521r1   (0x0019)  133            133            66  x-coordinate
//   X25519MLKEM768 (0x11EC) 1216         1120           64
//
// NIST-curve points are uncompressed only (0x04 || x || y, as TLS 1.3
// requires, RFC 8446 section 4.2.8.2). Private keys are drawn from the
// RandomSource given to the factory, so a seeded source reproduces the shares.
#pragma once

#include "common/error.hpp"
#include "tls/crypto/random_source.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::tls {

// Named groups the client can use.
namespace group {
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kSecp521r1 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001D;
inline constexpr uint16_t kX25519MlKem768 = 0x11EC;
}  // namespace group

// Secret bytes of a length known only at run time (shared secrets, traffic
// secrets), wiped with OPENSSL_cleanse when destroyed. Move-only, so that no
// stray copy outlives its wipe; the length never changes after construction
// (no reallocation can leave an unwiped copy behind).
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size) {}
  // Takes over `bytes`; the caller's vector is left empty.
  explicit SecretBuffer(std::vector<uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }

  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::vector<uint8_t> bytes_;
};

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;

  // The named-group id (0x001D, ...).
  virtual uint16_t group() const = 0;

  // The client's public share as sent on the wire. The view stays valid as
  // long as the object lives.
  virtual std::span<const uint8_t> publicShare() const = 0;

  // Takes the server's share and returns the shared secret (sizes in the
  // table above). Fails, without a secret, with a tls error code
  // (tls_error.hpp) that names the alert to send:
  //   - SentDecodeError: the share has the wrong length;
  //   - SentIllegalParameter: the share is not a point of the group (not on
  //     the curve, a compressed or hybrid encoding) or a small-order X25519
  //     point whose shared secret is all zeros (RFC 7748 section 6.1,
  //     RFC 8446 section 7.4.2);
  //   - SentInternalError: OpenSSL failed on our side.
  // May be called more than once; the key stays.
  virtual Result<SecretBuffer> finish(std::span<const uint8_t> peerShare) = 0;
};

// True for the groups makeKeyExchange knows.
bool isSupportedKeyExchangeGroup(uint16_t group);

// The group's name as IANA lists it ("x25519", "secp256r1", "X25519MLKEM768"),
// or "unknown" for another id; for logs and error texts.
std::string_view groupName(uint16_t group);

// The length in bytes of the server's share for `group`, 0 for an unknown
// group; lets a parser check a share before a key exchange exists.
std::size_t peerShareSize(uint16_t group);

// A fresh key pair for `group`, its private key drawn from `random`. Fails
// (SentInternalError) for a group the client does not implement or when
// OpenSSL fails.
Result<std::unique_ptr<KeyExchange>> makeKeyExchange(uint16_t group, RandomSource& random);

}  // namespace vexa::tls
