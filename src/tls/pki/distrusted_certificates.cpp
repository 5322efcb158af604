#include "tls/pki/distrusted_certificates.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace vexa::tls {
namespace {

bool sha256(std::span<const uint8_t> bytes, std::array<uint8_t, 32>& out) {
  unsigned int length = 0;
  const bool ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(),
                             nullptr) == 1 &&
                  length == out.size();
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

DistrustedCertificates DistrustedCertificates::fromDer(
    std::span<const std::vector<uint8_t>> ders) {
  DistrustedCertificates out;
  out.digests_.reserve(ders.size());
  for (const auto& der : ders) {
    Digest digest;
    if (!der.empty() && sha256(der, digest)) out.digests_.push_back(digest);
  }
  std::sort(out.digests_.begin(), out.digests_.end());
  out.digests_.erase(std::unique(out.digests_.begin(), out.digests_.end()), out.digests_.end());
  return out;
}

bool DistrustedCertificates::contains(X509* certificate) const {
  if (certificate == nullptr || digests_.empty()) return false;
  Digest digest;
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    // A certificate that cannot be told apart from the distrusted ones is
    // taken for one of them.
    ERR_clear_error();
    return true;
  }
  return std::binary_search(digests_.begin(), digests_.end(), digest);
}

std::optional<std::size_t> DistrustedCertificates::firstIn(STACK_OF(X509) * chain) const {
  if (chain == nullptr || digests_.empty()) return std::nullopt;
  const int count = sk_X509_num(chain);
  for (int i = 0; i < count; ++i) {
    if (contains(sk_X509_value(chain, i))) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

}  // namespace vexa::tls
