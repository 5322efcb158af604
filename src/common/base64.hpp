// Standard base64 with padding (RFC 4648 section 4).
#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace vexa {

std::string encodeBase64(std::string_view bytes);

// Line feeds and carriage returns are skipped. Errors read "illegal base64
// data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace vexa
