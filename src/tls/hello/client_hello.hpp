// The ClientHello builder: one profile (client_hello_profile.hpp) and one
// RandomSource in, the handshake message and the state the rest of the
// handshake needs out.
//
// Per connection the builder draws, from the RandomSource and in this order:
//   1. the 32-byte client random;
//   2. the legacy_session_id (profile.sessionIdLength bytes);
//   3. the GREASE values, one per slot (grease.hpp);
//   4. the extension order (ExtensionOrder; Fisher-Yates over the positions
//      that move);
//   5. one key pair per key share group, in the profile's order;
//   6. for the GREASE encrypted_client_hello: the config id byte, the enc
//      (the public key of a fresh X25519 key pair, so that it is a genuine
//      curve point as a real enc is, not 32 arbitrary bytes), the payload
//      length (one of four, uniformly) and the payload bytes.
// With a SeededRandom the same seed, profile and server name therefore give
// the same bytes.
//
// Extension order and the cookie: the order is drawn once per connection over
// the profile's extensions plus a cookie entry, placed before the permutation
// just before a trailing GREASE extension (else at the end). The cookie is
// only written in a ClientHello that answers a HelloRetryRequest, so the first
// ClientHello shows the profile's extensions alone, and the second one keeps
// every extension in place with the cookie at a position fixed for the
// connection, as a browser whose permutation covers its whole extension table.
//
// Padding (ExtensionKind::kPadding) follows BoringSSL's rule, which works
// around servers that fail on a ClientHello message of 256 to 511 bytes: when
// the message without padding is longer than 255 and shorter than 512 bytes,
// padding brings it to 512 bytes (its body being at least one byte; a body of
// one byte when fewer than five bytes were missing); otherwise no padding is
// sent. The length measured is that of the handshake message, its 4-byte
// header (type, 24-bit length) included and the 5-byte record header not.
//
// A profile without TLS 1.3 (no supported_versions offering it) sends no
// key_share and no psk_key_exchange_modes and makes no key pairs: key shares
// exist only in a hello that offers TLS 1.3 (validateProfile refuses other
// combinations).
#pragma once

#include "common/error.hpp"
#include "tls/crypto/key_exchange.hpp"
#include "tls/crypto/random_source.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/hello/extensions.hpp"
#include "tls/hello/grease.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::tls {

inline constexpr uint8_t kHandshakeTypeClientHello = 1;

// What one connection's ClientHello offered, kept for the checks of the
// server's answer, and what it takes to send the ClientHello again after a
// HelloRetryRequest. Lists of offered values leave the GREASE values out, so a
// server that picks a GREASE value is refused as picking something not
// offered. Movable; the views it returns stay valid until the next call of
// rebuildForHelloRetryRequest (which replaces the message and key shares) or
// until the object is destroyed.
class ClientHelloState {
 public:
  ClientHelloState(ClientHelloState&&) noexcept = default;
  ClientHelloState& operator=(ClientHelloState&&) noexcept = default;

  // The ClientHello handshake message (type 1, 24-bit length, body) last
  // built: the first one, or the one that answers a HelloRetryRequest.
  std::span<const uint8_t> message() const { return message_; }

  const std::array<uint8_t, 32>& random() const { return random_; }
  std::span<const uint8_t> sessionId() const { return sessionId_; }
  uint16_t legacyVersion() const { return profile_.legacyVersion; }
  const std::string& profileName() const { return profile_.name; }

  // The host name sent in server_name; empty when none was sent (no name, or
  // an IP address, which RFC 6066 section 3 does not allow there).
  const std::string& serverName() const { return serverName_; }

  // Offered values in their order, GREASE left out. supportedVersions() is
  // empty when no supported_versions extension was sent; the version range is
  // then legacyVersion() and below.
  const std::vector<uint16_t>& cipherSuites() const { return cipherSuites_; }
  const std::vector<uint16_t>& supportedGroups() const { return supportedGroups_; }
  const std::vector<uint16_t>& signatureAlgorithms() const { return signatureAlgorithms_; }
  const std::vector<uint16_t>& supportedVersions() const { return supportedVersions_; }
  const std::vector<uint16_t>& certificateCompressionAlgorithms() const {
    return certificateCompressionAlgorithms_;
  }
  bool offersCipherSuite(uint16_t suite) const;
  bool offersGroup(uint16_t group) const;
  bool offersSignatureAlgorithm(uint16_t scheme) const;
  bool offersVersion(uint16_t version) const;  // supported_versions, or up to legacyVersion()

  // The ALPN protocols offered; empty when no ALPN extension was sent.
  const std::vector<std::string>& alpnProtocols() const { return alpnProtocols_; }

  // The application_settings code point sent (17613 or 17513) and its
  // protocols; nothing and empty when the extension was not sent.
  std::optional<uint16_t> applicationSettingsType() const { return applicationSettingsType_; }
  const std::vector<std::string>& applicationSettingsProtocols() const {
    return applicationSettingsProtocols_;
  }

  // The types of the extensions in the last message, in wire order, GREASE
  // left out: the extensions a server may answer.
  const std::vector<uint16_t>& extensionTypes() const { return extensionTypes_; }
  bool sentExtension(uint16_t type) const;

  // The groups of the key shares in the last message, GREASE left out, in
  // wire order.
  std::vector<uint16_t> keyShareGroups() const;
  // The key exchange whose share was sent for `group`, or nullptr. The state
  // keeps ownership.
  KeyExchange* keyExchange(uint16_t group) const;

  // This connection's GREASE values.
  const GreaseValues& grease() const { return grease_; }

  // True once rebuildForHelloRetryRequest has succeeded.
  bool answeredHelloRetryRequest() const { return retried_; }

  // Builds the second ClientHello after a HelloRetryRequest (RFC 8446 section
  // 4.1.2): the same message, with
  //   - when `selectedGroup` is given (the HelloRetryRequest's key_share),
  //     the key_share holding one new share of that group and nothing else;
  //     the GREASE share is dropped, because the list must be that single
  //     entry; the earlier key exchanges are discarded;
  //   - when `cookie` is not empty, the cookie extension echoing it;
  //   - the padding recomputed for the new length.
  // Everything else is unchanged: random, session id, GREASE values, the
  // extension order, and the GREASE encrypted_client_hello copied as it was
  // (as GREASE ECH requires for a second ClientHello).
  // Fails, leaving the state as it was, with SentIllegalParameter when the
  // group was not offered in supported_groups, already had a share, or when
  // neither a group nor a cookie is given (the ClientHello would not change,
  // RFC 8446 section 4.1.4); with SentUnexpectedMessage on a second call;
  // with SentDecodeError when the cookie does not fit the message; with
  // SentProtocolVersion when the ClientHello did not offer TLS 1.3 (only
  // such a ClientHello can be retried); with SentUnsupportedExtension when a
  // group is selected but no key_share was sent. A new key pair is drawn
  // from `random` for the selected group.
  Result<void> rebuildForHelloRetryRequest(std::optional<uint16_t> selectedGroup,
                                           std::span<const uint8_t> cookie, RandomSource& random);

 private:
  friend Result<ClientHelloState> buildClientHello(const ClientHelloProfile&, std::string_view,
                                                   RandomSource&);
  ClientHelloState() = default;

  // Writes the message from the current fields into `out` and fills
  // `types` with the non-GREASE extension types written.
  Result<void> write(std::vector<uint8_t>& out, std::vector<uint16_t>& types) const;

  ClientHelloProfile profile_;
  std::array<uint8_t, 32> random_{};
  std::vector<uint8_t> sessionId_;
  GreaseValues grease_;
  std::string serverName_;
  std::vector<ExtensionKind> order_;  // includes the cookie's place
  // The key shares in wire order: a GREASE share (keyExchange == nullptr) or
  // a key exchange the state owns.
  struct KeyShareSlot {
    uint16_t group;
    std::unique_ptr<KeyExchange> keyExchange;
  };
  std::vector<KeyShareSlot> keyShares_;
  EchGrease ech_;
  std::vector<uint8_t> cookie_;
  bool retried_ = false;

  std::vector<uint16_t> cipherSuites_;
  std::vector<uint16_t> supportedGroups_;
  std::vector<uint16_t> signatureAlgorithms_;
  std::vector<uint16_t> supportedVersions_;
  std::vector<uint16_t> certificateCompressionAlgorithms_;
  std::vector<std::string> alpnProtocols_;
  std::optional<uint16_t> applicationSettingsType_;
  std::vector<std::string> applicationSettingsProtocols_;
  std::vector<uint16_t> extensionTypes_;
  std::vector<uint8_t> message_;
};

// Builds the ClientHello of `profile` for `serverName` with the draws listed
// above, taken from `random`. `serverName` goes into server_name as
// normalizeServerName() gives it (server_name.hpp): a host name without its
// trailing dot, nothing for an address literal (bracketed or not) or no
// name. Fails with SentInternalError when the profile is invalid
// (validateProfile), when normalizeServerName() refuses the name, or when a
// key pair cannot be made.
Result<ClientHelloState> buildClientHello(const ClientHelloProfile& profile,
                                          std::string_view serverName, RandomSource& random);

}  // namespace vexa::tls
