// A ClientHello parsed back with the project's ByteReader, for tests: every
// length checked, nothing trailing, each extension kept with its body.
// Throws std::runtime_error on a malformed message.
#pragma once

#include "common/byte_reader.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/hello/grease.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::test {

struct Extension {
  uint16_t type;
  std::vector<uint8_t> body;
};

struct ParsedHello {
  uint16_t legacyVersion = 0;
  std::vector<uint8_t> random;
  std::vector<uint8_t> sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  std::vector<Extension> extensions;

  const Extension* find(uint16_t type) const {
    for (const auto& e : extensions) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
  const std::vector<uint8_t>& body(uint16_t type) const {
    const Extension* e = find(type);
    if (!e) throw std::runtime_error("extension " + std::to_string(type) + " missing");
    return e->body;
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> out;
    for (const auto& e : extensions) out.push_back(e.type);
    return out;
  }
  // The types with every GREASE value written as 0x0A0A.
  std::multiset<uint16_t> typeSet() const {
    std::multiset<uint16_t> out;
    for (const auto& e : extensions) out.insert(isGrease(e.type) ? kGrease : e.type);
    return out;
  }
};

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("malformed ClientHello: ") + what);
}

inline std::vector<uint8_t> bytesOf(ByteReader r) {
  return std::vector<uint8_t>(r.rest().begin(), r.rest().end());
}

inline std::vector<uint16_t> u16s(ByteReader r) {
  std::vector<uint16_t> out;
  uint16_t v;
  while (r.readU16(v)) out.push_back(v);
  require(r.empty(), "odd u16 list");
  return out;
}

// Parses a handshake message holding a ClientHello; throws on any malformed
// or trailing byte.
inline ParsedHello parse(std::span<const uint8_t> message) {
  ByteReader r(message);
  uint8_t type;
  ByteReader body, field;
  require(r.readU8(type) && type == 1, "handshake type");
  require(r.readU24LengthPrefixed(body) && r.empty(), "handshake length");
  ParsedHello h;
  std::span<const uint8_t> random;
  require(body.readU16(h.legacyVersion) && body.readBytes(32, random), "version, random");
  h.random.assign(random.begin(), random.end());
  require(body.readU8LengthPrefixed(field), "session id");
  h.sessionId = bytesOf(field);
  require(body.readU16LengthPrefixed(field), "cipher suites");
  h.cipherSuites = u16s(field);
  require(body.readU8LengthPrefixed(field), "compression methods");
  h.compressionMethods = bytesOf(field);
  ByteReader extensions;
  require(body.readU16LengthPrefixed(extensions) && body.empty(), "extensions");
  while (!extensions.empty()) {
    Extension e;
    require(extensions.readU16(e.type) && extensions.readU16LengthPrefixed(field), "extension");
    e.body = bytesOf(field);
    h.extensions.push_back(std::move(e));
  }
  return h;
}

// A list behind a u16 length that must fill the body.
inline std::vector<uint16_t> u16List(const std::vector<uint8_t>& body) {
  ByteReader r(body), list;
  require(r.readU16LengthPrefixed(list) && r.empty(), "u16 list");
  return u16s(list);
}

inline std::vector<uint16_t> versionList(const std::vector<uint8_t>& body) {
  ByteReader r(body), list;
  require(r.readU8LengthPrefixed(list) && r.empty(), "version list");
  return u16s(list);
}

struct KeyShareEntry {
  uint16_t group;
  std::vector<uint8_t> share;
};

inline std::vector<KeyShareEntry> keyShares(const std::vector<uint8_t>& body) {
  ByteReader r(body), list, share;
  require(r.readU16LengthPrefixed(list) && r.empty(), "key share list");
  std::vector<KeyShareEntry> out;
  while (!list.empty()) {
    KeyShareEntry e;
    require(list.readU16(e.group) && list.readU16LengthPrefixed(share), "key share");
    e.share = bytesOf(share);
    out.push_back(std::move(e));
  }
  return out;
}

struct EchFields {
  uint8_t type, configId;
  uint16_t kdf, aead;
  std::vector<uint8_t> enc, payload;
};

inline EchFields echFields(const std::vector<uint8_t>& body) {
  ByteReader r(body), enc, payload;
  EchFields f;
  require(r.readU8(f.type) && r.readU16(f.kdf) && r.readU16(f.aead) && r.readU8(f.configId) &&
              r.readU16LengthPrefixed(enc) && r.readU16LengthPrefixed(payload) && r.empty(),
          "encrypted_client_hello");
  f.enc = bytesOf(enc);
  f.payload = bytesOf(payload);
  return f;
}

}  // namespace vexa::tls::test
