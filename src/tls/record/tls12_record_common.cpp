#include "tls/record/tls12_record_common.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vexa::tls::tls12 {
namespace {

// HMAC and the record MACs' hashes, fetched once per process and never freed.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const EVP_MD* macDigest(MacAlgorithm mac) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  switch (mac) {
    case MacAlgorithm::HmacSha1:
      return sha1;
    case MacAlgorithm::HmacSha256:
      return sha256;
    case MacAlgorithm::HmacSha384:
      return sha384;
    case MacAlgorithm::Aead:
      break;
  }
  return nullptr;
}

}  // namespace

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Result<CipherCtxPtr> keyedCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                 bool encrypt) {
  if (cipher == nullptr) return internalError("record protection: cipher not available");
  if (static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher)) {
    return internalError("record protection: key of the wrong length");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return internalError("record protection: cannot key the cipher");
  }
  return ctx;
}

// --- RecordMac

void RecordMac::MacCtxFree::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

RecordMac::RecordMac(RecordMac&&) noexcept = default;
RecordMac& RecordMac::operator=(RecordMac&&) noexcept = default;
RecordMac::~RecordMac() = default;

Result<RecordMac> RecordMac::create(MacAlgorithm mac, std::span<const uint8_t> key) {
  const EVP_MD* digest = macDigest(mac);
  if (digest == nullptr || hmacAlgorithm() == nullptr) {
    return internalError("record protection: MAC not available");
  }
  if (key.size() != macLength(mac)) {
    return internalError("record protection: MAC key of the wrong length");
  }
  RecordMac out;
  out.length_ = macLength(mac);
  out.key_ = Secret(key);
  out.ctx_.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
  out.keyed_.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
                         OSSL_PARAM_construct_end()};
  if (!out.ctx_ || !out.keyed_ || EVP_MAC_CTX_set_params(out.ctx_.get(), params) != 1 ||
      EVP_MAC_CTX_set_params(out.keyed_.get(), params) != 1 ||
      EVP_MAC_init(out.keyed_.get(), key.data(), key.size(), nullptr) != 1) {
    return internalError("record protection: cannot set up the MAC");
  }
  return out;
}

Result<void> RecordMac::compute(std::span<const uint8_t, kMacHeaderLength> header,
                                std::span<const uint8_t> content, uint8_t* out) {
  const auto key = key_.bytes();
  std::size_t written = 0;
  // Keyed afresh for every record: the cost does not depend on the record.
  const bool ok = EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) == 1 &&
                  EVP_MAC_update(ctx_.get(), header.data(), header.size()) == 1 &&
                  EVP_MAC_update(ctx_.get(), content.data(), content.size()) == 1 &&
                  EVP_MAC_final(ctx_.get(), out, &written, length_) == 1 && written == length_;
  if (!ok) return internalError("record protection: MAC computation failed");
  return {};
}

Result<void> RecordMac::computeOverCbcRecord(std::span<const uint8_t, kMacHeaderLength> header,
                                             std::span<const uint8_t> record,
                                             std::size_t contentLength, uint8_t* out) {
  // The TLS mode takes the record's length (not zero) for the most the
  // content may span, the header from the first update and the content
  // from the second. `contentLength` is not compared here: it is secret,
  // and the caller derives it below the record's length.
  if (record.empty()) return internalError("record protection: MAC over an empty record");
  std::size_t recordLength = record.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_TLS_DATA_SIZE, &recordLength),
      OSSL_PARAM_construct_end()};
  const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(keyed_.get()));
  std::size_t written = 0;
  const bool ok = ctx && EVP_MAC_CTX_set_params(ctx.get(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), header.data(), header.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), record.data(), contentLength) == 1 &&
                  EVP_MAC_final(ctx.get(), out, &written, length_) == 1 && written == length_;
  if (!ok) return internalError("record protection: MAC computation failed");
  return {};
}

}  // namespace vexa::tls::tls12
