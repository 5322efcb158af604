#include "tls/handshake/transcript_hash.hpp"

#include "common/byte_writer.hpp"
#include "tls/protocol/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string_view>

namespace vexa::tls {
namespace {

constexpr uint8_t kMessageHashType = 254;

}  // namespace

void TranscriptHash::MdCtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

TranscriptHash::TranscriptHash() = default;
TranscriptHash::~TranscriptHash() = default;
TranscriptHash::TranscriptHash(TranscriptHash&&) noexcept = default;
TranscriptHash& TranscriptHash::operator=(TranscriptHash&&) noexcept = default;

Result<void> TranscriptHash::add(std::span<const uint8_t> message) {
  if (!hash_) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return {};
  }
  if (EVP_DigestUpdate(running_.get(), message.data(), message.size()) != 1) {
    return internalError("transcript hash update failed");
  }
  return {};
}

Result<void> TranscriptHash::start(HashAlgorithm hash) {
  const EVP_MD* md = messageDigest(hash);
  if (md == nullptr) return internalError("transcript hash is not available");
  running_.reset(EVP_MD_CTX_new());
  scratch_.reset(EVP_MD_CTX_new());
  if (!running_ || !scratch_ || EVP_DigestInit_ex(running_.get(), md, nullptr) != 1) {
    running_.reset();
    scratch_.reset();
    return internalError("cannot start the transcript hash");
  }
  hash_ = hash;
  return {};
}

Result<void> TranscriptHash::selectHash(HashAlgorithm hash) {
  if (hash_) {
    if (*hash_ == hash) return {};
    return internalError("transcript hash chosen twice");
  }
  if (auto started = start(hash); !started) return started;
  std::vector<uint8_t> pending = std::move(pending_);
  pending_.clear();
  return add(pending);
}

Result<void> TranscriptHash::restartAfterHelloRetry(HashAlgorithm hash) {
  if (hash_) return internalError("transcript restarted after the hash was chosen");
  auto firstHello = digest(hash, pending_);
  if (!firstHello) return firstHello.error();
  pending_.clear();
  if (auto started = start(hash); !started) return started;
  std::vector<uint8_t> synthetic;
  ByteWriter w(synthetic);
  w.u8(kMessageHashType);
  w.u24Prefixed([&](ByteWriter& body) { body.bytes(firstHello->bytes()); });
  return add(synthetic);
}

Result<Secret> TranscriptHash::current() const {
  if (!hash_) return internalError("transcript hash read before the hash was chosen");
  Secret out = Secret::zeros(hashLength(*hash_));
  unsigned int length = 0;
  if (EVP_MD_CTX_copy_ex(scratch_.get(), running_.get()) != 1 ||
      EVP_DigestFinal_ex(scratch_.get(), out.writable().data(), &length) != 1 ||
      length != out.size()) {
    return internalError("transcript hash read failed");
  }
  return out;
}

}  // namespace vexa::tls
