// Percent-encoding of a query value (RFC 3986, section 2.1): every byte other
// than the unreserved ALPHA, DIGIT, "-", ".", "_" and "~" is written as "%XX"
// with upper-case hex digits. Text is taken as the bytes it holds (UTF-8 for
// non-ASCII names), so a valid host name passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vexa::netutil {

std::string percentEncodeQueryValue(std::string_view value);

}  // namespace vexa::netutil
