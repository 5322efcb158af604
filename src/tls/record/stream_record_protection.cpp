#include "tls/record/stream_record_protection.hpp"

#include "tls/record/tls12_record_common.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>

namespace vexa::tls::tls12 {
namespace {

// One direction's RC4 state (running from record to record), MAC, sequence
// number and record version.
class StreamState {
 public:
  static Result<StreamState> create(const CipherSuite& suite, uint16_t version,
                                    const Tls12DirectionKeys& keys, bool encrypt) {
    const EVP_CIPHER* rc4 = legacyRc4();
    if (rc4 == nullptr) {
      return internalError(
          "record protection: RC4 is not available (OpenSSL's legacy provider cannot be loaded)");
    }
    auto ctx = keyedCipher(rc4, keys.key, encrypt);
    if (!ctx) return ctx.error();
    auto mac = RecordMac::create(suite.mac, keys.macKey);
    if (!mac) return mac.error();
    return StreamState(std::move(*ctx), std::move(*mac), version);
  }

  // Runs the keystream over `length` bytes in place.
  Result<void> crypt(uint8_t* data, std::size_t length) {
    if (length == 0) return {};
    int n = 0;
    if (EVP_CipherUpdate(ctx_.get(), data, &n, data, static_cast<int>(length)) != 1 ||
        static_cast<std::size_t>(n) != length) {
      return internalError("record protection: stream cipher failed");
    }
    return {};
  }

  RecordMac& mac() { return mac_; }
  const RecordMac& mac() const { return mac_; }
  RecordSequence& sequence() { return sequence_; }
  const RecordSequence& sequence() const { return sequence_; }
  uint16_t version() const { return version_; }

 private:
  StreamState(CipherCtxPtr ctx, RecordMac mac, uint16_t version)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), version_(version) {}

  CipherCtxPtr ctx_;
  RecordMac mac_;
  RecordSequence sequence_;
  uint16_t version_;
};

class StreamSealer final : public Tls12RecordSealer {
 public:
  explicit StreamSealer(StreamState state) : state_(std::move(state)) {}

  Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                               std::span<uint8_t> record) override {
    if (content.size() > kMaxPlaintextLength) return contentTooLong();
    const std::size_t macLength = state_.mac().length();
    const std::size_t length = kRecordHeaderLength + content.size() + macLength;
    if (record.size() < length) return internalError("record protection: no room for the record");
    if (auto ok = state_.sequence().check(); !ok) return ok.error();

    const RecordHeader header{type, state_.version(),
                              static_cast<uint16_t>(content.size() + macLength)};
    const auto headerBytes = header.encode();
    std::copy(headerBytes.begin(), headerBytes.end(), record.data());
    uint8_t* body = record.data() + kRecordHeaderLength;
    // Copied into place unless it is there already.
    if (!content.empty() && content.data() != body) {
      std::copy(content.begin(), content.end(), body);
    }
    const std::span<const uint8_t> placed(body, content.size());
    const auto macInput =
        macHeader(state_.sequence().next(), type, state_.version(), content.size());
    auto ok = state_.mac().compute(macInput, placed, body + content.size());
    if (ok) ok = state_.crypt(body, header.length);
    if (!ok) {
      OPENSSL_cleanse(record.data(), length);
      return ok.error();
    }
    state_.sequence().advance();
    return length;
  }

  std::size_t maxOverhead() const override { return kRecordHeaderLength + state_.mac().length(); }
  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  StreamState state_;
};

class StreamOpener final : public Tls12RecordOpener {
 public:
  explicit StreamOpener(StreamState state) : state_(std::move(state)) {}

  std::size_t maxFragmentLength() const override { return kMaxTls12CiphertextLength; }

  Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) override {
    if (fragment.size() > kMaxTls12CiphertextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "protected record over 2^14 + 2048 bytes");
    }
    const std::size_t macLength = state_.mac().length();
    if (fragment.size() < macLength) return badRecordMac();
    if (auto ok = state_.sequence().check(); !ok) return ok.error();
    if (auto ok = state_.crypt(fragment.data(), fragment.size()); !ok) return ok.error();

    const std::size_t contentLength = fragment.size() - macLength;
    std::array<uint8_t, kMaxMacLength> computed{};
    const auto macInput =
        macHeader(state_.sequence().next(), header.type, header.version, contentLength);
    if (auto ok = state_.mac().compute(macInput, fragment.first(contentLength), computed.data());
        !ok) {
      return ok.error();
    }
    const bool good =
        CRYPTO_memcmp(computed.data(), fragment.data() + contentLength, macLength) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    if (!good) {
      OPENSSL_cleanse(fragment.data(), fragment.size());
      return badRecordMac();
    }
    state_.sequence().advance();
    if (contentLength > kMaxPlaintextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "record content over 2^14 bytes");
    }
    return OpenedRecord{header.type, fragment.first(contentLength)};
  }

  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  StreamState state_;
};

}  // namespace

const EVP_CIPHER* legacyRc4() {
  // Created once (a function-local static is initialised once, thread-safe)
  // and never freed: the cipher keeps the context and its providers alive
  // for every sealer and opener of the process.
  static const EVP_CIPHER* const rc4 = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(ctx, "default");
    EVP_CIPHER* cipher =
        legacy != nullptr && defaults != nullptr ? EVP_CIPHER_fetch(ctx, "RC4", nullptr) : nullptr;
    if (cipher == nullptr) {
      if (defaults != nullptr) OSSL_PROVIDER_unload(defaults);
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      OSSL_LIB_CTX_free(ctx);
      ERR_clear_error();
    }
    return cipher;
  }();
  return rc4;
}

Result<std::unique_ptr<Tls12RecordSealer>> makeStreamSealer(const CipherSuite& suite,
                                                            uint16_t version,
                                                            const Tls12DirectionKeys& keys) {
  auto state = StreamState::create(suite, version, keys, true);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordSealer>(new StreamSealer(std::move(*state)));
}

Result<std::unique_ptr<Tls12RecordOpener>> makeStreamOpener(const CipherSuite& suite,
                                                            uint16_t version,
                                                            const Tls12DirectionKeys& keys) {
  auto state = StreamState::create(suite, version, keys, false);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordOpener>(new StreamOpener(std::move(*state)));
}

}  // namespace vexa::tls::tls12
