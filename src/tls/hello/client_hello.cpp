#include "tls/hello/client_hello.hpp"

#include "tls/protocol/server_name.hpp"
#include "tls/protocol/tls_error.hpp"

#include <algorithm>
#include <utility>

namespace vexa::tls {
namespace {

// The one zero byte of a GREASE key share (RFC 8701 section 3.1 allows any
// content; a browser sends this).
constexpr std::array<uint8_t, 1> kGreaseShare{0};

bool contains(std::span<const uint16_t> list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<uint16_t> withoutGrease(std::span<const uint16_t> list) {
  std::vector<uint16_t> out;
  for (uint16_t v : list) {
    if (!isGrease(v)) out.push_back(v);
  }
  return out;
}

// The extension order of one connection: the profile's list with the
// cookie's place added, then permuted by the profile's rule.
std::vector<ExtensionKind> drawOrder(const ClientHelloProfile& profile, RandomSource& random) {
  std::vector<ExtensionKind> order = profile.extensions;
  auto cookieAt = order.end();
  if (!order.empty() && order.back() == ExtensionKind::kGrease2) cookieAt = order.end() - 1;
  order.insert(cookieAt, ExtensionKind::kCookie);

  switch (profile.order) {
    case ExtensionOrder::kAsListed:
      break;
    case ExtensionOrder::kShuffleAll:
      random.shuffle(std::span<ExtensionKind>(order));
      break;
    case ExtensionOrder::kPermuteExceptGrease: {
      // Shuffle the non-GREASE entries among their own positions.
      std::vector<std::size_t> positions;
      std::vector<ExtensionKind> moving;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (!isGreaseExtension(order[i])) {
          positions.push_back(i);
          moving.push_back(order[i]);
        }
      }
      random.shuffle(std::span<ExtensionKind>(moving));
      for (std::size_t i = 0; i < positions.size(); ++i) order[positions[i]] = moving[i];
      break;
    }
  }
  return order;
}

// BoringSSL's padding rule (see client_hello.hpp): the padding body length
// for a message of `unpadded` bytes, 0 for none.
std::size_t paddingLength(std::size_t unpadded) {
  if (unpadded <= 0xFF || unpadded >= 0x200) return 0;
  const std::size_t missing = 0x200 - unpadded;
  constexpr std::size_t kExtensionHeader = 4;
  return missing >= kExtensionHeader + 1 ? missing - kExtensionHeader : 1;
}

}  // namespace

bool ClientHelloState::offersCipherSuite(uint16_t suite) const {
  return contains(cipherSuites_, suite);
}
bool ClientHelloState::offersGroup(uint16_t group) const {
  return contains(supportedGroups_, group);
}
bool ClientHelloState::offersSignatureAlgorithm(uint16_t scheme) const {
  return contains(signatureAlgorithms_, scheme);
}
bool ClientHelloState::offersVersion(uint16_t v) const {
  if (!supportedVersions_.empty()) return contains(supportedVersions_, v);
  return v >= version::kTls10 && v <= profile_.legacyVersion;
}
bool ClientHelloState::sentExtension(uint16_t type) const {
  return contains(extensionTypes_, type);
}

std::vector<uint16_t> ClientHelloState::keyShareGroups() const {
  std::vector<uint16_t> groups;
  for (const auto& slot : keyShares_) {
    if (slot.keyExchange) groups.push_back(slot.group);
  }
  return groups;
}

KeyExchange* ClientHelloState::keyExchange(uint16_t group) const {
  for (const auto& slot : keyShares_) {
    if (slot.keyExchange && slot.group == group) return slot.keyExchange.get();
  }
  return nullptr;
}

Result<void> ClientHelloState::write(std::vector<uint8_t>& out,
                                     std::vector<uint16_t>& types) const {
  std::vector<KeyShareView> shares;
  for (const auto& slot : keyShares_) {
    shares.push_back({slot.group, slot.keyExchange ? slot.keyExchange->publicShare()
                                                   : std::span<const uint8_t>(kGreaseShare)});
  }
  const auto suites = withGrease(profile_.cipherSuites, GreaseSlot::kCipherSuite, grease_);
  const bool padded =
      std::find(order_.begin(), order_.end(), ExtensionKind::kPadding) != order_.end();

  auto writeOnce = [&](std::size_t padding) -> Result<void> {
    const ExtensionInputs inputs{profile_, grease_, serverName_, shares, ech_, cookie_, padding};
    out.clear();
    types.clear();
    ByteWriter w(out);
    w.u8(kHandshakeTypeClientHello);
    w.u24Prefixed([&](ByteWriter& body) {
      body.u16(profile_.legacyVersion);
      body.bytes(random_);
      body.u8Prefixed([&](ByteWriter& id) { id.bytes(sessionId_); });
      body.u16Prefixed([&](ByteWriter& list) {
        for (uint16_t suite : suites) list.u16(suite);
      });
      body.u8Prefixed([](ByteWriter& methods) { methods.u8(0); });  // null only
      body.u16Prefixed([&](ByteWriter& extensions) {
        std::vector<uint8_t> extensionBody;
        for (ExtensionKind kind : order_) {
          extensionBody.clear();
          ByteWriter bodyWriter(extensionBody);
          if (!extensionRow(kind).write(bodyWriter, inputs)) continue;
          if (!bodyWriter.ok()) {
            extensions.fail();
            return;
          }
          const uint16_t type = extensionType(kind, grease_);
          extensions.u16(type);
          extensions.u16Prefixed([&](ByteWriter& e) { e.bytes(extensionBody); });
          if (!isGreaseExtension(kind)) types.push_back(type);
        }
      });
    });
    if (!w.ok()) return tlsError(TlsErrc::SentDecodeError, "the ClientHello does not fit its length fields");
    return {};
  };

  if (auto written = writeOnce(0); !written) return written;
  if (padded) {
    if (const std::size_t padding = paddingLength(out.size()); padding != 0) {
      return writeOnce(padding);
    }
  }
  return {};
}

Result<ClientHelloState> buildClientHello(const ClientHelloProfile& profile,
                                          std::string_view serverName, RandomSource& random) {
  if (auto valid = validateProfile(profile); !valid) {
    return tlsError(TlsErrc::SentInternalError, valid.error().message());
  }
  // The same normalisation as the certificate's verification takes.
  auto name = normalizeServerName(serverName);
  if (!name) return name.error();

  ClientHelloState state;
  state.profile_ = profile;
  const auto listed = [&](ExtensionKind kind) {
    return std::find(profile.extensions.begin(), profile.extensions.end(), kind) !=
           profile.extensions.end();
  };
  if (listed(ExtensionKind::kServerName)) state.serverName_ = std::string(name->sniHostName());

  // The draws, in the order client_hello.hpp lists.
  random.fill(state.random_);
  state.sessionId_.resize(profile.sessionIdLength);
  random.fill(state.sessionId_);
  state.grease_ = GreaseValues::draw(random);
  state.order_ = drawOrder(profile, random);
  for (uint16_t g : profile.keyShareGroups) {
    if (isGrease(g)) {
      state.keyShares_.push_back({state.grease_[GreaseSlot::kGroup], nullptr});
      continue;
    }
    auto exchange = makeKeyExchange(g, random);
    if (!exchange) return exchange.error();
    state.keyShares_.push_back({g, std::move(*exchange)});
  }
  if (listed(ExtensionKind::kEncryptedClientHelloGrease)) {
    std::array<uint8_t, 1> configId;
    random.fill(configId);
    state.ech_.configId = configId[0];
    auto enc = makeKeyExchange(group::kX25519, random);
    if (!enc) return enc.error();
    const auto encBytes = (*enc)->publicShare();
    std::copy(encBytes.begin(), encBytes.end(), state.ech_.enc.begin());
    const auto sizes = EchGrease::kPayloadSizes;
    state.ech_.payload.resize(sizes[random.uniform(sizes.size())]);
    random.fill(state.ech_.payload);
  }

  // What the handshake checks the server's answer against.
  const auto sentList = [&](ExtensionKind kind, const std::vector<uint16_t>& list) {
    return listed(kind) ? withoutGrease(list) : std::vector<uint16_t>();
  };
  state.cipherSuites_ = withoutGrease(profile.cipherSuites);
  state.supportedGroups_ = sentList(ExtensionKind::kSupportedGroups, profile.supportedGroups);
  state.signatureAlgorithms_ =
      sentList(ExtensionKind::kSignatureAlgorithms, profile.signatureAlgorithms);
  state.supportedVersions_ = sentList(ExtensionKind::kSupportedVersions, profile.supportedVersions);
  state.certificateCompressionAlgorithms_ = sentList(ExtensionKind::kCompressCertificate,
                                                     profile.certificateCompressionAlgorithms);
  if (listed(ExtensionKind::kAlpn)) state.alpnProtocols_ = profile.alpnProtocols;
  if (listed(ExtensionKind::kApplicationSettings)) {
    state.applicationSettingsType_ = extension::kApplicationSettings;
  } else if (listed(ExtensionKind::kApplicationSettingsOld)) {
    state.applicationSettingsType_ = extension::kApplicationSettingsOld;
  }
  if (state.applicationSettingsType_) {
    state.applicationSettingsProtocols_ = profile.applicationSettingsProtocols;
  }

  if (auto written = state.write(state.message_, state.extensionTypes_); !written) {
    return tlsError(TlsErrc::SentInternalError, "the profile's ClientHello is too long");
  }
  return state;
}

Result<void> ClientHelloState::rebuildForHelloRetryRequest(std::optional<uint16_t> selectedGroup,
                                                           std::span<const uint8_t> cookie,
                                                           RandomSource& random) {
  if (retried_) {
    return tlsError(TlsErrc::SentUnexpectedMessage, "a second HelloRetryRequest");
  }
  if (!offersVersion(version::kTls13)) {
    return tlsError(TlsErrc::SentProtocolVersion,
                    "HelloRetryRequest to a ClientHello without TLS 1.3");
  }
  if (!selectedGroup && cookie.empty()) {
    return tlsError(TlsErrc::SentIllegalParameter,
                    "HelloRetryRequest that would not change the ClientHello");
  }

  std::vector<KeyShareSlot> shares;
  if (selectedGroup) {
    const uint16_t g = *selectedGroup;
    if (!sentExtension(extension::kKeyShare)) {
      return tlsError(TlsErrc::SentUnsupportedExtension,
                      "HelloRetryRequest selects a group but no key_share was sent");
    }
    // RFC 8446 section 4.2.8: the group must be offered and have no share yet.
    if (!offersGroup(g)) {
      return tlsError(TlsErrc::SentIllegalParameter,
                      fmt::format("HelloRetryRequest selects group 0x{:04x}, which was not offered", g));
    }
    if (keyExchange(g) != nullptr) {
      return tlsError(TlsErrc::SentIllegalParameter,
                      fmt::format("HelloRetryRequest selects group {}, whose share was sent",
                                  groupName(g)));
    }
    auto exchange = makeKeyExchange(g, random);
    if (!exchange) return exchange.error();
    shares.push_back({g, std::move(*exchange)});
  }

  // Build with the new parts; put the old ones back if that fails.
  std::vector<KeyShareSlot> previousShares;
  if (selectedGroup) previousShares = std::exchange(keyShares_, std::move(shares));
  std::vector<uint8_t> previousCookie =
      std::exchange(cookie_, std::vector<uint8_t>(cookie.begin(), cookie.end()));
  std::vector<uint8_t> message;
  std::vector<uint16_t> types;
  if (auto written = write(message, types); !written) {
    if (selectedGroup) keyShares_ = std::move(previousShares);
    cookie_ = std::move(previousCookie);
    return written;
  }
  message_ = std::move(message);
  extensionTypes_ = std::move(types);
  retried_ = true;
  return {};
}

}  // namespace vexa::tls
