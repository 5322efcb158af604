// A TLS 1.3 server for tests, driven in-process: the client's bytes in, the
// server's bytes out, no socket and no thread. A test is a loop that moves
// TlsClient::pendingOutput() into receive() and what receive() returns into
// the client's receive buffer.
//
// It speaks enough TLS 1.3 to complete a full handshake with the engine:
// x25519, P-256 or P-384 key shares, the three TLS 1.3 suites, a
// HelloRetryRequest (for a group without a share, with or without a cookie),
// ALPN and application settings, brotli certificate compression, a
// CertificateRequest, ECDSA and RSA-PSS CertificateVerify; then application
// data, KeyUpdate and any post-handshake message a test asks for.
//
// Its purpose is misbehaviour. The server builds each message from the
// script's choices and hands it to the script's hooks before it encodes it,
// adds it to its transcript and signs or MACs what follows, so an edited
// message is otherwise a consistent one: a test changes exactly one thing.
// The records of the main flight go through a last hook before they are
// protected, so records can be merged, dropped, inserted or replaced.
//
// The server is built from the engine's own primitives (record protection,
// key schedule, transcript hash, handshake reassembly, ByteReader and
// ByteWriter) and from OpenSSL for its key share and its signature. What the
// client sends is checked as a server would (the second ClientHello, the
// client's Finished, the key of every protected record); a check that fails
// is an Error from receive(), which a test reports as a failure. The client's
// alert, in the clear or protected, is kept for the test to read.
#pragma once

#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "tls/crypto/key_exchange.hpp"
#include "tls/crypto/key_schedule.hpp"
#include "tls/crypto/mlkem768.hpp"
#include "tls/handshake/server_messages.hpp"
#include "tls/handshake/transcript_hash.hpp"
#include "tls/hello/extensions.hpp"
#include "tls/pki/signature_verifier.hpp"
#include "tls/protocol/alert.hpp"
#include "tls/protocol/cipher_suite.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/record/record_protection.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::tls::test {

using Bytes = std::vector<uint8_t>;

// --- Pieces of the server's messages, as the hooks see them.

struct ExtensionOut {
  uint16_t type;
  Bytes body;
};
using ExtensionList = std::vector<ExtensionOut>;

// The first extension of `type` in `list`, or nullptr.
inline ExtensionOut* findExtension(ExtensionList& list, uint16_t type) {
  auto it = std::find_if(list.begin(), list.end(), [type](const auto& e) { return e.type == type; });
  return it == list.end() ? nullptr : &*it;
}

// Replaces the body of the extension of `type`, or appends the extension.
inline void setExtension(ExtensionList& list, uint16_t type, Bytes body) {
  if (auto* e = findExtension(list, type)) {
    e->body = std::move(body);
  } else {
    list.push_back({type, std::move(body)});
  }
}

inline void removeExtension(ExtensionList& list, uint16_t type) {
  std::erase_if(list, [type](const auto& e) { return e.type == type; });
}

// Two bytes, big-endian: a version or a group.
inline Bytes u16Bytes(uint16_t value) {
  return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// A ServerHello key_share body: the group and the share behind a u16 length.
inline Bytes keyShareBody(uint16_t group, std::span<const uint8_t> share) {
  Bytes out;
  ByteWriter w(out);
  w.u16(group);
  w.u16Prefixed([&](ByteWriter& s) { s.bytes(share); });
  return out;
}

// An ALPN body naming `protocols` (one, in a well-formed answer).
inline Bytes alpnBody(const std::vector<std::string>& protocols) {
  Bytes out;
  ByteWriter w(out);
  w.u16Prefixed([&](ByteWriter& list) {
    for (const auto& p : protocols) list.u8Prefixed([&](ByteWriter& name) { name.bytes(p); });
  });
  return out;
}

// The fields of a ServerHello or HelloRetryRequest before it is encoded.
struct ServerHelloFields {
  uint16_t legacyVersion = kTls12;
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  uint16_t cipherSuite = 0;
  uint8_t compressionMethod = 0;
  ExtensionList extensions;
  // False: no extension block at all, as an old server without extensions
  // sends it.
  bool extensionBlock = true;
};

// One handshake message of the main flight: its type and body (without the
// four-byte header, which the server writes from these).
struct HandshakeOut {
  uint8_t type;
  Bytes body;
};

// One record the server sends.
struct RecordOut {
  enum class Form {
    Plain,      // a record of `type` holding `content`, in the clear
    Protected,  // `content` of inner type `type` under the server's current keys
    Raw,        // `content` written as it is, header included (type unused)
  };
  uint8_t type;
  Bytes content;
  Form form;
};

// A handshake message with its header.
inline Bytes handshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  Bytes out;
  ByteWriter w(out);
  w.u8(type);
  w.u24Prefixed([&](ByteWriter& b) { b.bytes(body); });
  return out;
}

inline Bytes encodeServerHello(const ServerHelloFields& f) {
  Bytes body;
  ByteWriter w(body);
  w.u16(f.legacyVersion);
  w.bytes(f.random);
  w.u8Prefixed([&](ByteWriter& s) { s.bytes(f.sessionId); });
  w.u16(f.cipherSuite);
  w.u8(f.compressionMethod);
  if (f.extensionBlock) {
    w.u16Prefixed([&](ByteWriter& list) {
      for (const auto& e : f.extensions) {
        list.u16(e.type);
        list.u16Prefixed([&](ByteWriter& b) { b.bytes(e.body); });
      }
    });
  }
  return handshakeMessage(handshake_type::kServerHello, body);
}

// A TLS 1.3 Certificate body: the request context, then each DER with the
// same entry extensions (the encoded list, with its u16 length).
inline Bytes certificateBody(const std::vector<Bytes>& ders, std::span<const uint8_t> context = {},
                             const Bytes& entryExtensions = {0, 0}) {
  Bytes out;
  ByteWriter w(out);
  w.u8Prefixed([&](ByteWriter& c) { c.bytes(context); });
  w.u24Prefixed([&](ByteWriter& list) {
    for (const auto& der : ders) {
      list.u24Prefixed([&](ByteWriter& d) { d.bytes(der); });
      list.bytes(entryExtensions);
    }
  });
  return out;
}

// A CompressedCertificate body: algorithm, the claimed length and the stream.
inline Bytes compressedCertificateBody(uint16_t algorithm, uint32_t claimedLength,
                                       std::span<const uint8_t> stream) {
  Bytes out;
  ByteWriter w(out);
  w.u16(algorithm);
  w.u24(claimedLength);
  w.u24Prefixed([&](ByteWriter& s) { s.bytes(stream); });
  return out;
}

// `input` compressed with brotli in one call.
inline Bytes brotliCompress(std::span<const uint8_t> input) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t length = out.size();
  if (BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            input.data(), &length, out.data()) != BROTLI_TRUE) {
    return {};
  }
  out.resize(length);
  return out;
}

// --- OpenSSL pieces of the server: its key share and its signature.

struct ServerPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ServerPkeyPtr = std::unique_ptr<EVP_PKEY, ServerPkeyFree>;
struct ServerPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using ServerPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, ServerPkeyCtxFree>;

inline Error serverError(std::string_view what) {
  ERR_clear_error();
  return Error(fmt::format("scripted server: {}", what));
}

// The server's ephemeral key for one group, made by OpenSSL apart from the
// engine's key exchanges. For X25519MLKEM768 the server's share is the
// ML-KEM ciphertext encapsulated to the client's key followed by the X25519
// key, so it exists only once the client's share has been taken.
class ServerKeyShare {
 public:
  static Result<ServerKeyShare> generate(uint16_t groupId) {
    ServerKeyShare share;
    share.group_ = groupId;
    switch (groupId) {
      case group::kX25519:
      case group::kX25519MlKem768:
        share.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        break;
      case group::kSecp256r1:
        share.curve_ = "P-256";
        share.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
      case group::kSecp384r1:
        share.curve_ = "P-384";
        share.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        break;
      default:
        return serverError(fmt::format("no key share for group 0x{:04x}", groupId));
    }
    if (!share.key_) return serverError("key generation failed");
    // Raw for X25519, the uncompressed point for the curves.
    unsigned char* encoded = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(share.key_.get(), &encoded);
    if (n == 0) return serverError("cannot encode the public key");
    share.public_.assign(encoded, encoded + n);
    OPENSSL_free(encoded);
    return share;
  }

  uint16_t group() const { return group_; }
  // The share to send; for the hybrid group, valid after sharedSecret().
  std::span<const uint8_t> publicShare() const { return public_; }

  // The shared secret with the client's share: (EC)DH, or for the hybrid
  // group ML-KEM secret || X25519 secret.
  Result<Bytes> sharedSecret(std::span<const uint8_t> clientShare) {
    if (group_ == group::kX25519MlKem768) return hybridSecret(clientShare);
    return ecdhSecret(clientShare);
  }

 private:
  Result<Bytes> hybridSecret(std::span<const uint8_t> clientShare) {
    constexpr std::size_t kEk = mlkem768::kEncapsulationKeySize;
    if (clientShare.size() != kEk + 32) return serverError("the client's hybrid share has the wrong length");
    auto encapsulated = mlkem768::encapsulate(clientShare.first<kEk>());
    if (!encapsulated) return serverError(encapsulated.error().message());
    auto x25519 = ecdhSecret(clientShare.subspan(kEk));
    if (!x25519) return x25519.error();
    Bytes x25519Public = std::move(public_);
    public_.assign(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
    public_.insert(public_.end(), x25519Public.begin(), x25519Public.end());
    Bytes secret(encapsulated->sharedSecret.span().begin(), encapsulated->sharedSecret.span().end());
    secret.insert(secret.end(), x25519->begin(), x25519->end());
    return secret;
  }

  Result<Bytes> ecdhSecret(std::span<const uint8_t> clientShare) const {
    EVP_PKEY* peerRaw = nullptr;
    if (group_ == group::kX25519 || group_ == group::kX25519MlKem768) {
      peerRaw = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, clientShare.data(),
                                               clientShare.size());
    } else {
      ServerPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                           const_cast<char*>(curve_), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                            const_cast<uint8_t*>(clientShare.data()),
                                            clientShare.size()),
          OSSL_PARAM_construct_end(),
      };
      if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
          EVP_PKEY_fromdata(ctx.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        peerRaw = nullptr;
      }
    }
    ServerPkeyPtr peer(peerRaw);
    if (!peer) return serverError("the client's key share does not decode");
    ServerPkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t length = 0;
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), nullptr, &length) != 1) {
      return serverError("key agreement failed");
    }
    Bytes secret(length);
    if (EVP_PKEY_derive(derive.get(), secret.data(), &length) != 1) {
      return serverError("key agreement failed");
    }
    secret.resize(length);
    return secret;
  }

  ServerKeyShare() = default;
  uint16_t group_ = 0;
  const char* curve_ = nullptr;
  ServerPkeyPtr key_;
  Bytes public_;
};

// The scheme a server naturally signs with for `key`: ECDSA on the key's
// curve, rsa_pss_rsae_sha256 for RSA, rsa_pss_pss_sha256 for an RSA-PSS key,
// ed25519.
inline uint16_t naturalSignatureScheme(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC")) {
    switch (EVP_PKEY_get_bits(key)) {
      case 384: return sigscheme::kEcdsaSecp384r1Sha384;
      case 521: return sigscheme::kEcdsaSecp521r1Sha512;
      default: return sigscheme::kEcdsaSecp256r1Sha256;
    }
  }
  if (EVP_PKEY_is_a(key, "RSA-PSS")) return sigscheme::kRsaPssPssSha256;
  if (EVP_PKEY_is_a(key, "ED25519")) return sigscheme::kEd25519;
  return sigscheme::kRsaPssRsaeSha256;
}

// Signs `message` with `key` the way `scheme` says (its hash, and for an RSA
// key its padding). A scheme that does not fit the key still yields a
// signature (SHA-256 unless the scheme names another hash), which is what a
// misbehaving server would send.
inline Result<Bytes> signAs(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> message) {
  const SignatureScheme* row = findSignatureScheme(scheme);
  const EVP_MD* md = EVP_sha256();
  if (row != nullptr) {
    switch (row->hash) {
      case SignatureHash::Sha1: md = EVP_sha1(); break;
      case SignatureHash::Sha384: md = EVP_sha384(); break;
      case SignatureHash::Sha512: md = EVP_sha512(); break;
      default: break;
    }
  }
  if (EVP_PKEY_is_a(key, "ED25519")) md = nullptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return serverError("cannot start the signature");
  }
  const bool rsa = EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS");
  if (rsa && row != nullptr && row->padding == SignaturePadding::Pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return serverError("cannot set up RSA-PSS");
    }
  } else if (rsa && EVP_PKEY_is_a(key, "RSA")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return serverError("cannot set up RSA PKCS#1");
    }
  }
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return serverError("signature failed");
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    return serverError("signature failed");
  }
  signature.resize(length);
  return signature;
}

// --- What the server read from the client.

struct ReceivedClientHello {
  Bytes message;  // whole, header included
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> extensionTypes;  // in wire order
  struct Share {
    uint16_t group;
    Bytes share;
  };
  std::vector<Share> keyShares;
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> supportedVersions;
  std::vector<uint16_t> certificateCompression;
  std::vector<std::string> alpn;
  std::optional<Bytes> cookie;

  const Share* shareFor(uint16_t group) const {
    for (const auto& s : keyShares) {
      if (s.group == group) return &s;
    }
    return nullptr;
  }
};

// Parses a ClientHello body as far as the server needs it.
inline Result<ReceivedClientHello> parseClientHello(std::span<const uint8_t> body) {
  const auto malformed = [](std::string_view what) {
    return serverError(fmt::format("malformed ClientHello: {}", what));
  };
  ReceivedClientHello hello;
  ByteReader r(body);
  std::span<const uint8_t> random;
  ByteReader sessionId, suites, compression, extensions;
  if (!r.readU16(hello.legacyVersion) || !r.readBytes(32, random) ||
      !r.readU8LengthPrefixed(sessionId) || !r.readU16LengthPrefixed(suites) ||
      !r.readU8LengthPrefixed(compression) || !r.readU16LengthPrefixed(extensions) || !r.empty()) {
    return malformed("fixed fields");
  }
  std::copy(random.begin(), random.end(), hello.random.begin());
  hello.sessionId.assign(sessionId.rest().begin(), sessionId.rest().end());
  auto readU16List = [](ByteReader list, std::vector<uint16_t>& out) {
    uint16_t v = 0;
    while (list.readU16(v)) out.push_back(v);
    return list.empty();
  };
  if (!readU16List(suites, hello.cipherSuites)) return malformed("cipher suites");
  while (!extensions.empty()) {
    uint16_t type = 0;
    ByteReader x;
    if (!extensions.readU16(type) || !extensions.readU16LengthPrefixed(x)) {
      return malformed("extension list");
    }
    hello.extensionTypes.push_back(type);
    ByteReader list;
    bool ok = true;
    switch (type) {
      case extension::kKeyShare:
        ok = x.readU16LengthPrefixed(list) && x.empty();
        while (ok && !list.empty()) {
          uint16_t group = 0;
          ByteReader share;
          ok = list.readU16(group) && list.readU16LengthPrefixed(share);
          if (ok) hello.keyShares.push_back({group, Bytes(share.rest().begin(), share.rest().end())});
        }
        break;
      case extension::kSupportedGroups:
        ok = x.readU16LengthPrefixed(list) && x.empty() && readU16List(list, hello.supportedGroups);
        break;
      case extension::kSignatureAlgorithms:
        ok = x.readU16LengthPrefixed(list) && x.empty() &&
             readU16List(list, hello.signatureAlgorithms);
        break;
      case extension::kSupportedVersions:
        ok = x.readU8LengthPrefixed(list) && x.empty() && readU16List(list, hello.supportedVersions);
        break;
      case extension::kCompressCertificate:
        ok = x.readU8LengthPrefixed(list) && x.empty() &&
             readU16List(list, hello.certificateCompression);
        break;
      case extension::kAlpn:
        ok = x.readU16LengthPrefixed(list) && x.empty();
        while (ok && !list.empty()) {
          ByteReader name;
          ok = list.readU8LengthPrefixed(name);
          if (ok) hello.alpn.emplace_back(name.rest().begin(), name.rest().end());
        }
        break;
      case extension::kCookie: {
        ByteReader cookie;
        ok = x.readU16LengthPrefixed(cookie) && x.empty();
        if (ok) hello.cookie = Bytes(cookie.rest().begin(), cookie.rest().end());
        break;
      }
      default:
        break;
    }
    if (!ok) return malformed(fmt::format("extension {}", type));
  }
  return hello;
}

// An alert the client sent.
struct ReceivedAlert {
  uint8_t level = 0;
  uint8_t description = 0;
  bool wasProtected = false;  // false: an alert record in the clear
};

// --- The script: the server's choices, and the hooks of misbehaviour.

struct ServerScript {
  // The certificate chain, leaf first (DER), and the leaf's private key,
  // which the caller keeps alive.
  std::vector<Bytes> certificates;
  EVP_PKEY* key = nullptr;

  uint16_t cipherSuite = 0x1301;  // TLS_AES_128_GCM_SHA256
  // The group of the server's share. When the ClientHello holds no share of
  // it, a HelloRetryRequest asks for one.
  uint16_t group = group::kX25519;
  // Non-empty: a HelloRetryRequest is sent (even when the client's share
  // would do) carrying this cookie, which the second ClientHello must echo.
  Bytes helloRetryCookie;
  // Answer the second ClientHello with another HelloRetryRequest.
  bool secondHelloRetry = false;
  // The change_cipher_spec of middlebox compatibility after the server's
  // first handshake message.
  bool changeCipherSpec = true;

  std::string alpn;  // the protocol selected in EncryptedExtensions; empty: none
  // The application_settings code point answered (with empty settings).
  std::optional<uint16_t> applicationSettings;
  bool requestCertificate = false;   // send a CertificateRequest
  bool compressCertificate = false;  // send a brotli CompressedCertificate
  uint16_t signatureScheme = 0;      // 0: naturalSignatureScheme(key)
  bool corruptSignature = false;     // sign content with one bit flipped

  // Hooks, each called with the message the server is about to send.
  std::function<void(ServerHelloFields&)> editHelloRetryRequest;
  std::function<void(ServerHelloFields&)> editServerHello;
  std::function<void(ExtensionList&)> editEncryptedExtensions;
  // CertificateRequest, Certificate (or CompressedCertificate),
  // CertificateVerify and Finished, each once its body is computed.
  std::function<void(HandshakeOut&)> editMessage;
  // The records of the main flight (ServerHello to Finished, one record per
  // message, the change_cipher_spec among them), before protection.
  std::function<void(std::vector<RecordOut>&)> editFlight;
};

class ScriptedTlsServer {
 public:
  explicit ScriptedTlsServer(ServerScript script) : script_(std::move(script)) {}

  // Takes bytes the client sent, in any pieces, and returns the server's
  // answer (empty while it waits for more). Fails when the client's bytes
  // are wrong in a way a server would refuse.
  Result<Bytes> receive(std::span<const uint8_t> fromClient) {
    if (failed_) return *failed_;
    auto out = receiveImpl(fromClient);
    if (!out) failed_ = out.error();
    return out;
  }

  // --- After the handshake: records under the server's current keys.

  // Encodes `records` (protected ones under the server's current keys).
  Result<Bytes> send(const std::vector<RecordOut>& records) {
    Bytes out;
    for (const auto& record : records) {
      switch (record.form) {
        case RecordOut::Form::Plain: {
          ByteWriter w(out);
          w.u8(record.type);
          w.u16(kTls12);
          w.u16Prefixed([&](ByteWriter& c) { c.bytes(record.content); });
          if (!w.ok()) return serverError("plaintext record too long");
          break;
        }
        case RecordOut::Form::Protected:
          if (!sealer_) return serverError("no keys to protect a record");
          if (auto r = sealer_->seal(static_cast<ContentType>(record.type), record.content, out); !r) {
            return r.error();
          }
          break;
        case RecordOut::Form::Raw:
          out.insert(out.end(), record.content.begin(), record.content.end());
          break;
      }
    }
    return out;
  }

  Result<Bytes> applicationData(std::string_view text) {
    Bytes out;
    for (std::size_t at = 0; at < text.size(); at += kMaxPlaintextLength) {
      const auto piece = text.substr(at, kMaxPlaintextLength);
      auto record = send({{static_cast<uint8_t>(ContentType::ApplicationData),
                           Bytes(piece.begin(), piece.end()), RecordOut::Form::Protected}});
      if (!record) return record;
      out.insert(out.end(), record->begin(), record->end());
    }
    return out;
  }

  // A handshake message in one protected record.
  Result<Bytes> postHandshakeMessage(uint8_t type, std::span<const uint8_t> body) {
    return send({{static_cast<uint8_t>(ContentType::Handshake), handshakeMessage(type, body),
                  RecordOut::Form::Protected}});
  }

  // A KeyUpdate (update_requested when `requestUpdate`), after which the
  // server sends under its next application secret.
  Result<Bytes> keyUpdate(bool requestUpdate) {
    const uint8_t body[] = {static_cast<uint8_t>(requestUpdate ? 1 : 0)};
    auto out = postHandshakeMessage(handshake_type::kKeyUpdate, body);
    if (!out) return out;
    if (auto r = advanceSendingKey(); !r) return r.error();
    return out;
  }

  // An alert under the current keys (in the clear before any).
  Result<Bytes> alert(AlertLevel level, AlertDescription description) {
    return send({{static_cast<uint8_t>(ContentType::Alert),
                  {static_cast<uint8_t>(level), static_cast<uint8_t>(description)},
                  sealer_ ? RecordOut::Form::Protected : RecordOut::Form::Plain}});
  }

  // --- What the server saw.

  // The client's Finished verified and the application keys are in use.
  bool handshakeComplete() const { return phase_ == Phase::Connected; }
  bool helloRetried() const { return secondHello_.has_value(); }
  const std::optional<ReceivedClientHello>& firstClientHello() const { return firstHello_; }
  const std::optional<ReceivedClientHello>& secondClientHello() const { return secondHello_; }
  const std::optional<ReceivedAlert>& clientAlert() const { return clientAlert_; }
  // Protected records from the client that did not authenticate: what a
  // client whose keys differ from the server's sends (its alert, say).
  int unreadableClientRecords() const { return unreadableClientRecords_; }
  const std::string& receivedData() const { return received_; }
  int clientChangeCipherSpecs() const { return clientChangeCipherSpecs_; }
  bool clientSentEncryptedExtensions() const { return clientEncryptedExtensions_; }
  bool clientSentCertificate() const { return clientCertificate_; }
  // KeyUpdate messages received from the client, each applied to the keys
  // that read the client's next records.
  int clientKeyUpdates() const { return clientKeyUpdates_; }
  const CipherSuite* suite() const { return suite_; }

 private:
  enum class Phase { WaitClientHello, WaitSecondClientHello, WaitClientFinished, Connected };

  Result<Bytes> receiveImpl(std::span<const uint8_t> fromClient) {
    in_.insert(in_.end(), fromClient.begin(), fromClient.end());
    Bytes out;
    while (in_.size() >= kRecordHeaderLength) {
      const auto header = RecordHeader::decode(std::span<const uint8_t, kRecordHeaderLength>(
          in_.data(), kRecordHeaderLength));
      if (in_.size() < kRecordHeaderLength + header.length) break;
      Bytes fragment(in_.begin() + kRecordHeaderLength,
                     in_.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderLength + header.length));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderLength + header.length));
      if (auto r = onRecord(header, fragment, out); !r) return r.error();
    }
    return out;
  }

  Result<void> onRecord(const RecordHeader& header, Bytes& fragment, Bytes& out) {
    switch (header.type) {
      case ContentType::ChangeCipherSpec:
        if (fragment != Bytes{1}) return serverError("malformed change_cipher_spec from the client");
        ++clientChangeCipherSpecs_;
        return {};
      case ContentType::Alert:
        if (fragment.size() != 2) return serverError("malformed alert from the client");
        clientAlert_ = ReceivedAlert{fragment[0], fragment[1], false};
        return {};
      case ContentType::Handshake:
        if (opener_) return serverError("handshake record in the clear after the keys changed");
        return onHandshakeContent(fragment, out);
      case ContentType::ApplicationData: {
        if (!opener_) return serverError("protected record before the keys");
        auto opened = opener_->open(header, fragment);
        if (!opened && opened.error().code() == make_error_code(TlsErrc::SentBadRecordMac)) {
          ++unreadableClientRecords_;
          return {};
        }
        if (!opened) return serverError(fmt::format("client record: {}", opened.error().message()));
        const Bytes content(opened->content.begin(), opened->content.end());
        switch (opened->type) {
          case ContentType::Alert:
            if (content.size() != 2) return serverError("malformed alert from the client");
            clientAlert_ = ReceivedAlert{content[0], content[1], true};
            return {};
          case ContentType::Handshake:
            return onHandshakeContent(content, out);
          case ContentType::ApplicationData:
            if (phase_ != Phase::Connected) return serverError("application data before the client's Finished");
            received_.append(content.begin(), content.end());
            return {};
          default:
            return serverError("protected record of an unexpected type from the client");
        }
      }
    }
    return serverError(fmt::format("record of unknown type {} from the client",
                                   static_cast<int>(header.type)));
  }

  Result<void> onHandshakeContent(std::span<const uint8_t> content, Bytes& out) {
    assembler_.add(content);
    for (;;) {
      auto next = assembler_.next();
      if (!next) return serverError(next.error().message());
      if (!*next) return {};
      const HandshakeMessage& m = **next;
      const Bytes whole(m.whole.begin(), m.whole.end());
      const Bytes body(m.body.begin(), m.body.end());
      if (auto r = onHandshakeMessage(m.type, whole, body, out); !r) return r;
    }
  }

  Result<void> onHandshakeMessage(uint8_t type, const Bytes& whole, const Bytes& body, Bytes& out) {
    switch (phase_) {
      case Phase::WaitClientHello:
      case Phase::WaitSecondClientHello:
        if (type != handshake_type::kClientHello) break;
        return onClientHello(whole, body, out);
      case Phase::WaitClientFinished:
        return onClientFlight(type, whole, body);
      case Phase::Connected:
        if (type != handshake_type::kKeyUpdate) break;
        if (body.size() != 1 || body[0] > 1) return serverError("malformed KeyUpdate from the client");
        if (!assembler_.empty()) return serverError("client's KeyUpdate spans a key change");
        ++clientKeyUpdates_;
        return advanceReadingKey();
    }
    return serverError(fmt::format("unexpected handshake message {} from the client", type));
  }

  // --- The ClientHello and the server's answer.

  Result<void> onClientHello(const Bytes& whole, const Bytes& body, Bytes& out) {
    auto hello = parseClientHello(body);
    if (!hello) return hello.error();
    hello->message = whole;
    suite_ = findCipherSuite(script_.cipherSuite);
    if (suite_ == nullptr || !suite_->isTls13()) return serverError("the script's suite is not TLS 1.3");

    if (phase_ == Phase::WaitClientHello) {
      firstHello_ = std::move(*hello);
      if (auto r = transcript_.add(whole); !r) return r;
      const bool haveShare = firstHello_->shareFor(script_.group) != nullptr;
      if (!haveShare || !script_.helloRetryCookie.empty()) {
        auto hrr = helloRetryRequest(!haveShare);
        if (!hrr) return hrr.error();
        if (auto r = transcript_.restartAfterHelloRetry(suite_->hash); !r) return r;
        if (auto r = transcript_.add(*hrr); !r) return r;
        appendPlain(out, ContentType::Handshake, *hrr);
        if (script_.changeCipherSpec) appendPlain(out, ContentType::ChangeCipherSpec, Bytes{1});
        retryGroupAsked_ = !haveShare;
        phase_ = Phase::WaitSecondClientHello;
        return {};
      }
      return mainFlight(*firstHello_, out);
    }

    // The second ClientHello: the first one again with the changes the
    // HelloRetryRequest asked for.
    secondHello_ = std::move(*hello);
    const auto& first = *firstHello_;
    const auto& second = *secondHello_;
    if (second.random != first.random) return serverError("second ClientHello with another random");
    if (second.sessionId != first.sessionId) {
      return serverError("second ClientHello with another session id");
    }
    if (second.cipherSuites != first.cipherSuites) {
      return serverError("second ClientHello with other cipher suites");
    }
    // The same extensions in the same order, but for the cookie and the
    // padding, whose length follows the message's.
    auto withoutCookieAndPadding = [](std::vector<uint16_t> types) {
      std::erase_if(types, [](uint16_t t) { return t == extension::kCookie || t == extension::kPadding; });
      return types;
    };
    if (withoutCookieAndPadding(second.extensionTypes) != withoutCookieAndPadding(first.extensionTypes)) {
      return serverError("second ClientHello with other extensions");
    }
    const Bytes& cookie = script_.helloRetryCookie;
    const bool cookieEchoed = cookie.empty() ? !second.cookie : second.cookie == cookie;
    if (!cookieEchoed) return serverError("second ClientHello does not echo the cookie");
    if (retryGroupAsked_ &&
        (second.keyShares.size() != 1 || second.keyShares[0].group != script_.group)) {
      return serverError("second ClientHello without the one share asked for");
    }
    if (auto r = transcript_.add(whole); !r) return r;
    if (script_.secondHelloRetry) {
      auto hrr = helloRetryRequest(retryGroupAsked_);
      if (!hrr) return hrr.error();
      appendPlain(out, ContentType::Handshake, *hrr);
      return {};
    }
    return mainFlight(second, out);
  }

  Result<Bytes> helloRetryRequest(bool askForGroup) {
    ServerHelloFields hrr;
    std::copy(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end(), hrr.random.begin());
    hrr.sessionId = firstHello_->sessionId;
    hrr.cipherSuite = script_.cipherSuite;
    hrr.extensions.push_back({extension::kSupportedVersions, u16Bytes(kTls13)});
    if (askForGroup) hrr.extensions.push_back({extension::kKeyShare, u16Bytes(script_.group)});
    if (!script_.helloRetryCookie.empty()) {
      Bytes cookie;
      ByteWriter w(cookie);
      w.u16Prefixed([&](ByteWriter& c) { c.bytes(script_.helloRetryCookie); });
      hrr.extensions.push_back({extension::kCookie, std::move(cookie)});
    }
    if (script_.editHelloRetryRequest) script_.editHelloRetryRequest(hrr);
    return encodeServerHello(hrr);
  }

  // ServerHello, change_cipher_spec, EncryptedExtensions, CertificateRequest,
  // Certificate, CertificateVerify, Finished.
  Result<void> mainFlight(const ReceivedClientHello& hello, Bytes& out) {
    const auto* clientShare = hello.shareFor(script_.group);
    if (clientShare == nullptr) return serverError("no client share of the server's group");
    auto share = ServerKeyShare::generate(script_.group);
    if (!share) return share.error();
    auto shared = share->sharedSecret(clientShare->share);
    if (!shared) return shared.error();

    ServerHelloFields sh;
    if (RAND_bytes(sh.random.data(), static_cast<int>(sh.random.size())) != 1) {
      return serverError("no random bytes");
    }
    sh.sessionId = hello.sessionId;
    sh.cipherSuite = suite_->id;
    sh.extensions.push_back({extension::kSupportedVersions, u16Bytes(kTls13)});
    sh.extensions.push_back({extension::kKeyShare, keyShareBody(script_.group, share->publicShare())});
    if (script_.editServerHello) script_.editServerHello(sh);
    const Bytes serverHello = encodeServerHello(sh);

    if (auto r = transcript_.selectHash(suite_->hash); !r) return r;
    if (auto r = transcript_.add(serverHello); !r) return r;
    auto schedule = KeySchedule::create(suite_->hash);
    if (!schedule) return schedule.error();
    schedule_.emplace(std::move(*schedule));
    if (auto r = schedule_->enterHandshakeStage(*shared); !r) return r;
    auto helloHash = transcript_.current();
    if (!helloHash) return helloHash.error();
    auto clientSecret = schedule_->clientHandshakeTrafficSecret(helloHash->bytes());
    if (!clientSecret) return clientSecret.error();
    auto serverSecret = schedule_->serverHandshakeTrafficSecret(helloHash->bytes());
    if (!serverSecret) return serverSecret.error();
    clientHandshakeSecret_ = *clientSecret;
    serverHandshakeSecret_ = *serverSecret;

    std::vector<RecordOut> flight;
    flight.push_back({static_cast<uint8_t>(ContentType::Handshake), serverHello, RecordOut::Form::Plain});
    if (script_.changeCipherSpec && !secondHello_) {
      flight.push_back({static_cast<uint8_t>(ContentType::ChangeCipherSpec), Bytes{1},
                        RecordOut::Form::Plain});
    }
    // Adds a protected handshake message to the flight and the transcript.
    auto add = [&](HandshakeOut message, bool editable) -> Result<void> {
      if (editable && script_.editMessage) script_.editMessage(message);
      const Bytes whole = handshakeMessage(message.type, message.body);
      if (auto r = transcript_.add(whole); !r) return r;
      flight.push_back({static_cast<uint8_t>(ContentType::Handshake), whole, RecordOut::Form::Protected});
      return {};
    };

    ExtensionList extensions;
    if (!script_.alpn.empty()) extensions.push_back({extension::kAlpn, alpnBody({script_.alpn})});
    if (script_.applicationSettings) extensions.push_back({*script_.applicationSettings, {}});
    if (script_.editEncryptedExtensions) script_.editEncryptedExtensions(extensions);
    Bytes ee;
    {
      ByteWriter w(ee);
      w.u16Prefixed([&](ByteWriter& list) {
        for (const auto& e : extensions) {
          list.u16(e.type);
          list.u16Prefixed([&](ByteWriter& b) { b.bytes(e.body); });
        }
      });
    }
    if (auto r = add({handshake_type::kEncryptedExtensions, ee}, false); !r) return r;

    if (script_.requestCertificate) {
      Bytes request;
      ByteWriter w(request);
      w.u8(0);  // empty certificate_request_context
      w.u16Prefixed([](ByteWriter& list) {
        list.u16(extension::kSignatureAlgorithms);
        list.u16Prefixed([](ByteWriter& b) {
          b.u16Prefixed([](ByteWriter& schemes) {
            schemes.u16(sigscheme::kEcdsaSecp256r1Sha256);
            schemes.u16(sigscheme::kRsaPssRsaeSha256);
          });
        });
      });
      if (auto r = add({handshake_type::kCertificateRequest, request}, true); !r) return r;
    }

    Bytes certificate = certificateBody(script_.certificates);
    HandshakeOut certificateMessage{handshake_type::kCertificate, certificate};
    if (script_.compressCertificate) {
      certificateMessage = {handshake_type::kCompressedCertificate,
                            compressedCertificateBody(certificate_compression::kBrotli,
                                                      static_cast<uint32_t>(certificate.size()),
                                                      brotliCompress(certificate))};
    }
    if (auto r = add(std::move(certificateMessage), true); !r) return r;

    auto certificateHash = transcript_.current();
    if (!certificateHash) return certificateHash.error();
    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    Bytes signedContent;
    {
      ByteWriter w(signedContent);
      for (int i = 0; i < 64; ++i) w.u8(0x20);
      w.bytes(kContext);
      w.u8(0);
      w.bytes(certificateHash->bytes());
    }
    if (script_.corruptSignature) signedContent.back() ^= 1;
    const uint16_t scheme =
        script_.signatureScheme != 0 ? script_.signatureScheme : naturalSignatureScheme(script_.key);
    auto signature = signAs(script_.key, scheme, signedContent);
    if (!signature) return signature.error();
    Bytes verify;
    {
      ByteWriter w(verify);
      w.u16(scheme);
      w.u16Prefixed([&](ByteWriter& s) { s.bytes(*signature); });
    }
    if (auto r = add({handshake_type::kCertificateVerify, verify}, true); !r) return r;

    auto verifyHash = transcript_.current();
    if (!verifyHash) return verifyHash.error();
    auto verifyData = finishedVerifyData(suite_->hash, serverHandshakeSecret_.bytes(), verifyHash->bytes());
    if (!verifyData) return verifyData.error();
    const Bytes finished(verifyData->bytes().begin(), verifyData->bytes().end());
    if (auto r = add({handshake_type::kFinished, finished}, true); !r) return r;

    auto finishedHash = transcript_.current();
    if (!finishedHash) return finishedHash.error();
    if (auto r = schedule_->enterMasterStage(); !r) return r;
    auto clientApp = schedule_->clientApplicationTrafficSecret(finishedHash->bytes());
    if (!clientApp) return clientApp.error();
    auto serverApp = schedule_->serverApplicationTrafficSecret(finishedHash->bytes());
    if (!serverApp) return serverApp.error();
    clientApplicationSecret_ = *clientApp;
    serverApplicationSecret_ = *serverApp;

    if (script_.editFlight) script_.editFlight(flight);
    auto sealer = Tls13RecordSealer::fromSecret(*suite_, serverHandshakeSecret_.bytes());
    if (!sealer) return sealer.error();
    sealer_ = std::move(*sealer);
    auto records = send(flight);
    if (!records) return records.error();
    out.insert(out.end(), records->begin(), records->end());

    // The client answers under its handshake keys; the server sends under
    // its application keys from now on.
    auto opener = Tls13RecordOpener::fromSecret(*suite_, clientHandshakeSecret_.bytes());
    if (!opener) return opener.error();
    opener_ = std::move(*opener);
    auto appSealer = Tls13RecordSealer::fromSecret(*suite_, serverApplicationSecret_.bytes());
    if (!appSealer) return appSealer.error();
    sealer_ = std::move(*appSealer);
    phase_ = Phase::WaitClientFinished;
    return {};
  }

  // --- The client's second flight.

  Result<void> onClientFlight(uint8_t type, const Bytes& whole, const Bytes& body) {
    switch (type) {
      case handshake_type::kEncryptedExtensions: {
        // Its application settings, when the server accepted them.
        if (!script_.applicationSettings || clientEncryptedExtensions_ || clientCertificate_) {
          return serverError("unexpected EncryptedExtensions from the client");
        }
        const Bytes expected = {0x00, 0x04, static_cast<uint8_t>(*script_.applicationSettings >> 8),
                                static_cast<uint8_t>(*script_.applicationSettings), 0x00, 0x00};
        if (body != expected) return serverError("client's EncryptedExtensions are not empty settings");
        clientEncryptedExtensions_ = true;
        return transcript_.add(whole);
      }
      case handshake_type::kCertificate: {
        if (!script_.requestCertificate || clientCertificate_) {
          return serverError("unexpected Certificate from the client");
        }
        if (body != Bytes{0, 0, 0, 0}) return serverError("client's Certificate is not empty");
        clientCertificate_ = true;
        return transcript_.add(whole);
      }
      case handshake_type::kFinished: {
        if (script_.requestCertificate && !clientCertificate_) {
          return serverError("client's Finished without its Certificate");
        }
        if (script_.applicationSettings && !clientEncryptedExtensions_) {
          return serverError("client's Finished without its EncryptedExtensions");
        }
        auto hash = transcript_.current();
        if (!hash) return hash.error();
        auto expected = finishedVerifyData(suite_->hash, clientHandshakeSecret_.bytes(), hash->bytes());
        if (!expected) return expected.error();
        if (!expected->equals(body)) return serverError("the client's Finished does not verify");
        if (!assembler_.empty()) return serverError("client's Finished spans a key change");
        auto opener = Tls13RecordOpener::fromSecret(*suite_, clientApplicationSecret_.bytes());
        if (!opener) return opener.error();
        opener_ = std::move(*opener);
        phase_ = Phase::Connected;
        return {};
      }
      default:
        return serverError(fmt::format("unexpected handshake message {} from the client", type));
    }
  }

  // --- Key updates.

  Result<void> advanceSendingKey() {
    auto next = nextApplicationTrafficSecret(suite_->hash, serverApplicationSecret_.bytes());
    if (!next) return next.error();
    serverApplicationSecret_ = *next;
    auto sealer = Tls13RecordSealer::fromSecret(*suite_, serverApplicationSecret_.bytes());
    if (!sealer) return sealer.error();
    sealer_ = std::move(*sealer);
    return {};
  }

  Result<void> advanceReadingKey() {
    auto next = nextApplicationTrafficSecret(suite_->hash, clientApplicationSecret_.bytes());
    if (!next) return next.error();
    clientApplicationSecret_ = *next;
    auto opener = Tls13RecordOpener::fromSecret(*suite_, clientApplicationSecret_.bytes());
    if (!opener) return opener.error();
    opener_ = std::move(*opener);
    return {};
  }

  static void appendPlain(Bytes& out, ContentType type, std::span<const uint8_t> content) {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(type));
    w.u16(kTls12);
    w.u16Prefixed([&](ByteWriter& c) { c.bytes(content); });
  }

  ServerScript script_;
  Phase phase_ = Phase::WaitClientHello;
  std::optional<Error> failed_;
  Bytes in_;
  HandshakeAssembler assembler_;
  TranscriptHash transcript_;
  std::optional<KeySchedule> schedule_;
  const CipherSuite* suite_ = nullptr;
  std::optional<ReceivedClientHello> firstHello_;
  std::optional<ReceivedClientHello> secondHello_;
  bool retryGroupAsked_ = false;
  Secret clientHandshakeSecret_;
  Secret serverHandshakeSecret_;
  Secret clientApplicationSecret_;
  Secret serverApplicationSecret_;
  std::unique_ptr<Tls13RecordSealer> sealer_;
  std::unique_ptr<Tls13RecordOpener> opener_;
  std::optional<ReceivedAlert> clientAlert_;
  int unreadableClientRecords_ = 0;
  std::string received_;
  int clientChangeCipherSpecs_ = 0;
  bool clientEncryptedExtensions_ = false;
  bool clientCertificate_ = false;
  int clientKeyUpdates_ = 0;
};

}  // namespace vexa::tls::test
