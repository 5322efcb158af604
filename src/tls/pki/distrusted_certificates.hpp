// Certificates the system distrusts explicitly (on Windows, those of the
// "Disallowed" stores: platform/trust_store.hpp), held as SHA-256 digests of
// their DER encoding. The verifier checks every certificate of a chain it
// has verified against them, leaf, intermediates and root alike: a chain
// through a distrusted certificate is refused, whichever trusted root it
// reaches. A certificate matches when its encoding is the same, as the
// system's own check matches: a distrusted certificate is refused, not every
// certificate of the same key.
#pragma once

// The chain's type, STACK_OF(X509), is declared with X509's functions.
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa::tls {

class DistrustedCertificates {
 public:
  DistrustedCertificates() = default;

  // The certificates of `ders`, each a DER encoding. The encoding is taken
  // as it is: one that does not decode still matches itself.
  static DistrustedCertificates fromDer(std::span<const std::vector<uint8_t>> ders);

  bool empty() const { return digests_.empty(); }
  std::size_t size() const { return digests_.size(); }

  // Whether `certificate` (nullptr: no) is one of them; yes when it cannot
  // be hashed and the set is not empty.
  bool contains(X509* certificate) const;

  // The position in `chain` of the first distrusted certificate; nullopt
  // when there is none.
  std::optional<std::size_t> firstIn(STACK_OF(X509) * chain) const;

 private:
  using Digest = std::array<uint8_t, 32>;
  std::vector<Digest> digests_;  // sorted, unique
};

}  // namespace vexa::tls
