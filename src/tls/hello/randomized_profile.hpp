// The randomized ClientHello profile: a profile whose parameters are drawn
// anew for every connection, from a deterministic generator keyed by a fresh
// 32-byte seed.
//
// One seed reproduces the whole ClientHello. RandomizedHello draws the
// profile from a SeededRandom and then hands the same generator on as the
// handshake's RandomSource, so the builder's draws (client random, session
// id, extension order, key pairs) come from the same stream, after the
// profile's. The seed is a 256-bit secret (the key shares' private keys
// follow from it): it comes from the system's random source and is never
// logged or kept.
//
// The draws, in stream order (p: the probability that the element is
// present; "coin" is RandomSource::chance, which is exact for the double it
// is given, so p = 0.7 means the double nearest 0.7; shuffles are
// Fisher-Yates over unbiased bounded integers, RandomSource::uniform):
//   1. ALPN "h2", "http/1.1": coin 0.7.
//   2. TLS 1.3: coin 0.4. With TLS 1.3, the lowest version: coin 0.5 for
//      TLS 1.0, else TLS 1.2. supported_versions (sent only with TLS 1.3)
//      lists every version from TLS 1.3 down to the lowest. Without TLS 1.3
//      the hello offers TLS 1.0 to 1.2 through legacy_version alone.
//      legacy_version is 0x0303 either way.
//   3. Cipher suites: the eleven suites usable only in TLS 1.2 (AEAD or an
//      HMAC-SHA256/384 MAC) shuffled, followed by the eleven others
//      shuffled. With TLS 1.3: the RC4 suites leave that list, and the three
//      TLS 1.3 suites, shuffled, go in front. Then the drop walk: from
//      position j = 1 (the first suite is never dropped), the suite at
//      zero-based position j of the current list is dropped on a coin of
//      min(1, 0.4 * j / n), n being the list's length before the walk; after
//      a drop the next suite moves up to j and is tested there, otherwise j
//      moves on.
//   4. signature_algorithms: 0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601;
//      coins for 0x0203 (0.63) and 0x0603 (0.59); 0x0804 on a coin of 0.51,
//      or always with TLS 1.3; with 0x0804, 0x0805 and 0x0806 together on a
//      coin of 0.9; then the list is shuffled.
//   5. supported_groups, in this order: X25519MLKEM768 (coin 0.71, only
//      with TLS 1.3), x25519 (coin 0.71, always with TLS 1.3), secp256r1,
//      secp384r1, secp521r1 (coin 0.46).
//   6. Extensions beside the five always sent (server_name, session_ticket,
//      signature_algorithms, ec_point_formats, supported_groups): padding
//      (coin 0.62, always with TLS 1.3), status_request (0.74),
//      signed_certificate_timestamp (0.46), renegotiation_info (0.75),
//      extended_master_secret (0.77).
//   7. With TLS 1.3 only: key_share with x25519, plus secp256r1 (coin 0.5),
//      plus X25519MLKEM768 in front (coin 0.5); psk_key_exchange_modes
//      (psk_dhe_ke); supported_versions; application_settings on code point
//      17513 with "h2" (coin 0.33, tossed only when ALPN is present).
// No GREASE anywhere, no compress_certificate, no encrypted_client_hello.
// Every extension is shuffled by the builder (ExtensionOrder::kShuffleAll).
// A coin of p = 1 draws nothing; a coin that does not apply (the
// X25519MLKEM768 group without TLS 1.3) is not tossed.
//
// A key share is only sent for a group that supported_groups offers (RFC
// 8446 section 4.2.8). x25519 and secp256r1 are always offered with TLS 1.3;
// X25519MLKEM768 is offered on its own coin, so its key share coin is tossed
// in every TLS 1.3 hello but takes effect only when the group is offered:
// the group is then in supported_groups with p = 0.71 and has a share with
// p = 0.71 * 0.5. The supported_groups row keeps its probability, and every
// key share stays a group offered.
//
// Suites this process cannot run. The RC4 suites (0x0005, 0xc011, 0xc007)
// are left out when their record cipher is not available
// (recordCipherAvailable: OpenSSL's legacy provider cannot be loaded). That
// filter runs after every draw: the draws, the drop walk's n included, are
// the same whether or not RC4 is available, and a seed gives the same hello
// on every machine apart from those suites. RC4 is never first (the list
// starts with a TLS-1.2-only suite or a TLS 1.3 suite), so the filter never
// removes the suite the drop walk keeps.
//
// Padding (BoringSSL's rule, client_hello.hpp): the length compared with 256
// and 512 is that of the ClientHello handshake message with its 4-byte
// header (type and 24-bit length), without padding and without the 5-byte
// record header. When it is longer than 255 and shorter than 512 bytes the
// padding extension brings it to 512, or to the unpadded length plus 5 when
// fewer than five bytes were missing (the extension's header takes four and
// its body at least one); otherwise the listed padding extension is not
// written.
#pragma once

#include "tls/crypto/random_source.hpp"
#include "tls/hello/client_hello_profile.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::tls {

// The suite lists the randomized profile draws from, in table order (the
// order before shuffling).
namespace randomized {
// Usable only in TLS 1.2: AEAD suites and suites with an HMAC-SHA256/384 MAC.
inline constexpr std::array<uint16_t, 11> kTls12OnlySuites{
    0xCCA8, 0xCCA9, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xC027, 0xC023, 0x009C, 0x009D, 0x003C};
// Usable in TLS 1.0 to 1.2 (HMAC-SHA1), RC4 included.
inline constexpr std::array<uint16_t, 11> kOtherSuites{
    0xC013, 0xC009, 0xC014, 0xC00A, 0x002F, 0x0035, 0xC012, 0x000A, 0x0005, 0xC011, 0xC007};
inline constexpr std::array<uint16_t, 3> kTls13Suites{0x1301, 0x1302, 0x1303};
inline constexpr std::array<uint16_t, 3> kRc4Suites{0x0005, 0xC011, 0xC007};
}  // namespace randomized

// Whether a suite may be offered by this process.
using SuiteAvailable = bool (*)(uint16_t suite);

// The process's answer: false for a suite whose record cipher
// recordCipherAvailable refuses (RC4 without the legacy provider); true for
// every other suite, those the engine's table does not hold included (the
// builder writes any id, and a server's choice of a suite the engine cannot
// run is refused during the handshake).
bool suiteAvailableHere(uint16_t suite);

// Draws one randomized profile from `random`, by the draws listed above.
// `available` filters the suite list after the draws. The profile is
// valid (validateProfile) for every draw.
ClientHelloProfile drawRandomizedProfile(RandomSource& random,
                                         SuiteAvailable available = suiteAvailableHere);

// One connection's randomized ClientHello: the generator keyed by the seed
// and the profile drawn from it. Hand profile() and random() to the TLS
// client (TlsClientOptions); both must outlive the connection. Neither
// movable nor copyable, so the pointers handed out stay valid.
class RandomizedHello {
 public:
  static constexpr std::size_t kSeedSize = SeededRandom::kSeedSize;

  explicit RandomizedHello(std::span<const uint8_t, kSeedSize> seed,
                           SuiteAvailable available = suiteAvailableHere);
  RandomizedHello(const RandomizedHello&) = delete;
  RandomizedHello& operator=(const RandomizedHello&) = delete;

  const ClientHelloProfile& profile() const { return profile_; }
  // The generator, positioned after the profile's draws: the handshake's
  // RandomSource.
  RandomSource& random() { return random_; }

 private:
  SeededRandom random_;
  ClientHelloProfile profile_;
};

}  // namespace vexa::tls
