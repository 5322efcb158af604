#include "tls/record/cbc_record_protection.hpp"

#include "tls/record/tls12_record_common.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace vexa::tls::tls12 {
namespace {

// Fetched once per process and never freed; nullptr when the provider lacks it.
const EVP_CIPHER* blockCipher(BulkCipher cipher) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  static EVP_CIPHER* const tripleDes = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  switch (cipher) {
    case BulkCipher::Aes128Cbc:
      return aes128;
    case BulkCipher::Aes256Cbc:
      return aes256;
    case BulkCipher::TripleDesCbc:
      return tripleDes;
    default:
      return nullptr;
  }
}

constexpr std::size_t kMaxBlockLength = 16;
// The most padding a record may carry: 255 bytes and the length byte.
constexpr std::size_t kMaxPadding = 256;

// --- Constant-time helpers: masks of all ones (true) or zeros (false),
// computed without branches.

constexpr std::size_t kTopBit = sizeof(std::size_t) * CHAR_BIT - 1;

constexpr std::size_t maskFromTopBit(std::size_t a) { return std::size_t{0} - (a >> kTopBit); }
// a < b
constexpr std::size_t maskLess(std::size_t a, std::size_t b) {
  return maskFromTopBit(a ^ ((a ^ b) | ((a - b) ^ b)));
}
constexpr std::size_t maskIsZero(std::size_t a) { return maskFromTopBit(~a & (a - 1)); }
constexpr std::size_t maskEqual(std::size_t a, std::size_t b) { return maskIsZero(a ^ b); }
constexpr std::size_t select(std::size_t mask, std::size_t a, std::size_t b) {
  return (mask & a) | (~mask & b);
}
static_assert(maskLess(3, 4) == ~std::size_t{0} && maskLess(4, 4) == 0 && maskLess(5, 4) == 0);
static_assert(maskEqual(7, 7) == ~std::size_t{0} && maskEqual(0, 1) == 0);

// One direction's CBC state: keyed cipher, MAC, block size, the TLS 1.0
// chained IV, sequence number and record version.
class CbcState {
 public:
  static Result<CbcState> create(const CipherSuite& suite, uint16_t version,
                                 const Tls12DirectionKeys& keys, bool encrypt) {
    const EVP_CIPHER* cipher = blockCipher(suite.cipher);
    if (cipher == nullptr) return internalError("record protection: block cipher not available");
    const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    if (block > kMaxBlockLength || keys.iv.size() != block) {
      return internalError("record protection: IV of the wrong length");
    }
    auto ctx = keyedCipher(cipher, keys.key, encrypt);
    if (!ctx) return ctx.error();
    auto mac = RecordMac::create(suite.mac, keys.macKey);
    if (!mac) return mac.error();
    CbcState state(std::move(*ctx), std::move(*mac));
    state.block_ = block;
    state.explicitIv_ = version >= kTls11;
    std::copy(keys.iv.begin(), keys.iv.end(), state.chain_.begin());
    state.encrypt_ = encrypt;
    state.version_ = version;
    return state;
  }

  CbcState(CbcState&&) noexcept = default;
  ~CbcState() { OPENSSL_cleanse(chain_.data(), chain_.size()); }

  std::size_t block() const { return block_; }
  // Bytes of explicit IV in front of each record: one block from TLS 1.1.
  std::size_t explicitIvLength() const { return explicitIv_ ? block_ : 0; }
  // TLS 1.0: the IV of the next record.
  std::span<uint8_t> chain() { return {chain_.data(), block_}; }

  // Runs the cipher over `length` bytes (a whole number of blocks) in place,
  // from `iv`.
  Result<void> crypt(const uint8_t* iv, uint8_t* data, std::size_t length) {
    int n = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, encrypt_ ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx_.get(), data, &n, data, static_cast<int>(length)) == 1 &&
        static_cast<std::size_t>(n) == length;
    if (!ok) return internalError("record protection: block cipher failed");
    return {};
  }

  RecordMac& mac() { return mac_; }
  const RecordMac& mac() const { return mac_; }
  RecordSequence& sequence() { return sequence_; }
  const RecordSequence& sequence() const { return sequence_; }
  uint16_t version() const { return version_; }

 private:
  CbcState(CipherCtxPtr ctx, RecordMac mac) : ctx_(std::move(ctx)), mac_(std::move(mac)) {}

  CipherCtxPtr ctx_;
  RecordMac mac_;
  std::size_t block_ = kMaxBlockLength;
  bool explicitIv_ = true;
  std::array<uint8_t, kMaxBlockLength> chain_{};
  bool encrypt_ = true;
  RecordSequence sequence_;
  uint16_t version_ = kTls12;
};

class CbcSealer final : public Tls12RecordSealer {
 public:
  explicit CbcSealer(CbcState state) : state_(std::move(state)) {}

  Result<std::size_t> sealInto(ContentType type, std::span<const uint8_t> content,
                               std::span<uint8_t> record) override {
    if (content.size() > kMaxPlaintextLength) return contentTooLong();
    const std::size_t block = state_.block();
    const std::size_t macLength = state_.mac().length();
    // 1 to `block` bytes of padding, each holding the padding length.
    const std::size_t padding = block - (content.size() + macLength) % block;
    const std::size_t plainLength = content.size() + macLength + padding;
    const std::size_t ivLength = state_.explicitIvLength();
    const std::size_t length = kRecordHeaderLength + ivLength + plainLength;
    if (record.size() < length) return internalError("record protection: no room for the record");
    if (auto ok = state_.sequence().check(); !ok) return ok.error();

    const RecordHeader header{type, state_.version(),
                              static_cast<uint16_t>(ivLength + plainLength)};
    const auto headerBytes = header.encode();
    std::copy(headerBytes.begin(), headerBytes.end(), record.data());
    uint8_t* iv = record.data() + kRecordHeaderLength;
    uint8_t* plain = iv + ivLength;
    if (ivLength == 0) {
      iv = state_.chain().data();
    } else if (RAND_bytes(iv, static_cast<int>(ivLength)) != 1) {
      return internalError("record protection: no random IV");
    }
    // The content is MACed and encrypted where it lies when it is in place
    // already; else it is copied there first.
    if (!content.empty() && content.data() != plain) {
      std::copy(content.begin(), content.end(), plain);
    }
    const std::span<const uint8_t> placed(plain, content.size());
    const auto macInput =
        macHeader(state_.sequence().next(), type, state_.version(), content.size());
    auto ok = state_.mac().compute(macInput, placed, plain + content.size());
    std::fill(plain + content.size() + macLength, plain + plainLength,
              static_cast<uint8_t>(padding - 1));
    if (ok) ok = state_.crypt(iv, plain, plainLength);
    if (!ok) {
      OPENSSL_cleanse(record.data(), length);
      return ok.error();
    }
    if (ivLength == 0) {
      const uint8_t* last = plain + plainLength - block;
      std::copy(last, last + block, state_.chain().begin());
    }
    state_.sequence().advance();
    return length;
  }

  std::size_t contentOffset() const override {
    return kRecordHeaderLength + state_.explicitIvLength();
  }
  std::size_t maxOverhead() const override {
    return kRecordHeaderLength + state_.explicitIvLength() + state_.mac().length() + state_.block();
  }
  // TLS 1.0: the IV of each record is the last ciphertext block of the one
  // before, which the network has seen before the plaintext is chosen.
  bool splitsApplicationData() const override { return state_.explicitIvLength() == 0; }
  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  CbcState state_;
};

class CbcOpener final : public Tls12RecordOpener {
 public:
  explicit CbcOpener(CbcState state) : state_(std::move(state)) {}

  std::size_t maxFragmentLength() const override { return kMaxTls12CiphertextLength; }

  Result<OpenedRecord> open(const RecordHeader& header, std::span<uint8_t> fragment) override {
    if (fragment.size() > kMaxTls12CiphertextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "protected record over 2^14 + 2048 bytes");
    }
    const std::size_t block = state_.block();
    const std::size_t ivLength = state_.explicitIvLength();
    const std::size_t macLength = state_.mac().length();
    // The public shape: whole blocks, room for IV, MAC and the padding
    // length byte.
    const std::size_t shortest = ivLength + (macLength + 1 + block - 1) / block * block;
    if (fragment.size() % block != 0 || fragment.size() < shortest) return badRecordMac();
    if (auto ok = state_.sequence().check(); !ok) return ok.error();

    uint8_t* data = fragment.data() + ivLength;
    const std::size_t length = fragment.size() - ivLength;
    std::array<uint8_t, kMaxBlockLength> nextChain{};
    std::copy(fragment.end() - static_cast<std::ptrdiff_t>(block), fragment.end(),
              nextChain.begin());
    const uint8_t* iv = ivLength != 0 ? fragment.data() : state_.chain().data();
    if (auto ok = state_.crypt(iv, data, length); !ok) return ok.error();

    std::size_t contentLength = 0;
    auto good = checkPaddingAndMac(header, data, length, contentLength);
    if (!good) return good.error();
    if (*good == 0) {
      OPENSSL_cleanse(data, length);
      return badRecordMac();
    }
    if (ivLength == 0) {
      std::copy(nextChain.begin(), nextChain.begin() + block, state_.chain().begin());
    }
    state_.sequence().advance();
    if (contentLength > kMaxPlaintextLength) {
      return tlsError(TlsErrc::SentRecordOverflow, "record content over 2^14 bytes");
    }
    return OpenedRecord{header.type, fragment.subspan(ivLength, contentLength)};
  }

  uint64_t sequenceNumber() const override { return state_.sequence().next(); }
  void setSequenceNumber(uint64_t sequence) override { state_.sequence().set(sequence); }

 private:
  // Checks the padding and the MAC of the decrypted `data` (`length` bytes,
  // at least MAC + 1, a whole number of blocks) as the header describes
  // above: a mask of all ones when both are right, else zero; sets
  // `contentLength` (meaningful only when they are). An error only for an
  // OpenSSL failure.
  Result<std::size_t> checkPaddingAndMac(const RecordHeader& header, const uint8_t* data,
                                         std::size_t length, std::size_t& contentLength) {
    RecordMac& mac = state_.mac();
    const std::size_t macLength = mac.length();

    // Padding: the last byte is its length; that many bytes before it must
    // equal it, and padding and MAC must fit the record.
    const std::size_t paddingByte = data[length - 1];
    std::size_t padding = paddingByte + 1;
    std::size_t good = ~maskLess(length, padding + macLength);
    const std::size_t window = std::min(kMaxPadding, length);
    for (std::size_t i = 1; i <= window; ++i) {
      const std::size_t inPadding = maskLess(i - 1, padding);
      good &= ~(inPadding & ~maskEqual(data[length - i], paddingByte));
    }
    // A bad padding counts as one byte, so that the MAC is computed (and
    // fails) like any other.
    padding = select(good, padding, 1);
    contentLength = length - macLength - padding;

    // The MAC over the content, with the same hashing whatever its length.
    std::array<uint8_t, kMaxMacLength> computed{};
    const auto macInput =
        macHeader(state_.sequence().next(), header.type, header.version, contentLength);
    if (auto ok = mac.computeOverCbcRecord(macInput, {data, length}, contentLength,
                                           computed.data());
        !ok) {
      return ok.error();
    }

    // The received MAC, copied from its secret offset by visiting every
    // offset it may have.
    std::array<uint8_t, kMaxMacLength> received{};
    const std::size_t lowest =
        length >= macLength + kMaxPadding ? length - macLength - kMaxPadding : 0;
    for (std::size_t at = lowest; at + macLength < length; ++at) {
      const auto here = static_cast<uint8_t>(maskEqual(at, contentLength));
      for (std::size_t k = 0; k < macLength; ++k) received[k] |= data[at + k] & here;
    }
    const auto differ =
        static_cast<unsigned>(CRYPTO_memcmp(received.data(), computed.data(), macLength));
    good &= maskIsZero(differ);
    OPENSSL_cleanse(computed.data(), computed.size());
    return good;
  }

  CbcState state_;
};

}  // namespace

bool cbcAvailable(BulkCipher cipher) { return blockCipher(cipher) != nullptr; }

Result<std::unique_ptr<Tls12RecordSealer>> makeCbcSealer(const CipherSuite& suite, uint16_t version,
                                                         const Tls12DirectionKeys& keys) {
  auto state = CbcState::create(suite, version, keys, true);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordSealer>(new CbcSealer(std::move(*state)));
}

Result<std::unique_ptr<Tls12RecordOpener>> makeCbcOpener(const CipherSuite& suite, uint16_t version,
                                                         const Tls12DirectionKeys& keys) {
  auto state = CbcState::create(suite, version, keys, false);
  if (!state) return state.error();
  return std::unique_ptr<Tls12RecordOpener>(new CbcOpener(std::move(*state)));
}

}  // namespace vexa::tls::tls12
