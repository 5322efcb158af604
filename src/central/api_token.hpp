// The API token that authenticates every request to the central server. The
// build carries it scrambled (standard base64 of the token XOR-ed with the
// repeating scramble key); with no scrambled token built in, the scramble key
// itself is the token.
#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace vexa::central {

// The token, or "failed to decode encrypted token: <reason>" when
// `encryptedBase64` is not valid standard base64.
Result<std::string> deriveApiToken(std::string_view encryptedBase64, std::string_view scrambleKey);

}  // namespace vexa::central
