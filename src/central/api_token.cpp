/*
 * Recovers the token by base64 decoding and then an in-place XOR, returning early when either
 * input is empty.
 */
#include "central/api_token.hpp"

#include "common/base64.hpp"

namespace vexa::central {

Result<std::string> deriveApiToken(std::string_view encryptedBase64, std::string_view scrambleKey) {
  if (encryptedBase64.empty()) return std::string(scrambleKey);
  auto decoded = decodeBase64(encryptedBase64);
  if (!decoded) return Error::wrapWithContext("failed to decode encrypted token", decoded.error());
  std::string token = std::move(*decoded);
  // An empty key has to leave here, because the loop takes a remainder by its size.
  if (scrambleKey.empty()) return token;
  for (size_t i = 0; i < token.size(); ++i) token[i] ^= scrambleKey[i % scrambleKey.size()];
  return token;
}

}  // namespace vexa::central
