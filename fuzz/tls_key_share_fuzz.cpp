// Fuzz target of the key exchanges' reading of the server's key share. The
// first input byte picks the group (modulo the five the client implements),
// the rest is the server's share. The client's key pair of each group is made
// once, from a fixed seed. The target stops the process when
//   - a share of the wrong length is not refused with decode_error,
//   - another refusal is not illegal_parameter (internal_error would blame
//     ourselves for the peer's bytes),
//   - a secret has the wrong length, or an X25519 part of it is all zeros,
//   - a second finish() with the same share gives another result.
#include "tls/crypto/key_exchange.hpp"
#include "tls/protocol/tls_error.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

namespace {

using namespace vexa::tls;

struct Group {
  uint16_t id;
  std::size_t secretSize;
  std::size_t x25519Offset;  // where an X25519 secret starts; secretSize when none
};

constexpr std::array<Group, 5> kGroups{{
    {group::kX25519, 32, 0},
    {group::kSecp256r1, 32, 32},
    {group::kSecp384r1, 48, 48},
    {group::kSecp521r1, 66, 66},
    {group::kX25519MlKem768, 64, 32},
}};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_key_share: %s\n", what);
  std::abort();
}

KeyExchange& clientKey(std::size_t index) {
  static std::array<std::unique_ptr<KeyExchange>, kGroups.size()> keys;
  if (!keys[index]) {
    std::array<uint8_t, SeededRandom::kSeedSize> seed{};
    seed[0] = static_cast<uint8_t>(index);
    SeededRandom random(seed);
    auto made = makeKeyExchange(kGroups[index].id, random);
    if (!made) fail("cannot make the client key");
    keys[index] = std::move(*made);
  }
  return *keys[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t index = data[0] % kGroups.size();
  const Group& group = kGroups[index];
  const std::span<const uint8_t> share(data + 1, size - 1);
  KeyExchange& client = clientKey(index);

  const auto secret = client.finish(share);
  const bool rightLength = share.size() == peerShareSize(group.id);
  if (!secret.ok()) {
    const auto code = secret.error().code();
    if (!rightLength && code != TlsErrc::SentDecodeError) fail("wrong length without decode_error");
    if (rightLength && code != TlsErrc::SentIllegalParameter) fail("refusal without illegal_parameter");
  } else {
    if (!rightLength) fail("share of the wrong length accepted");
    if (secret->size() != group.secretSize) fail("secret of the wrong length");
    if (group.x25519Offset < group.secretSize) {
      uint8_t any = 0;
      for (std::size_t i = group.x25519Offset; i < group.x25519Offset + 32; ++i) {
        any |= secret->span()[i];
      }
      if (any == 0) fail("all-zero X25519 secret accepted");
    }
  }

  const auto again = client.finish(share);
  if (again.ok() != secret.ok()) fail("second finish() changed the outcome");
  if (secret.ok() && !std::equal(secret->span().begin(), secret->span().end(),
                                 again->span().begin(), again->span().end())) {
    fail("second finish() changed the secret");
  }
  return 0;
}
