// Query strings of request targets: "name=value" pairs joined by '&', each
// part percent-encoded, '+' standing for a space as in HTML forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::testbed {

// `text` with every %XX escape replaced by its byte and every '+' by a space;
// nullopt when an escape is cut short or not hexadecimal. The bytes are not
// checked to be UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The decoded value of the first pair named `name` in `query` (names are
// compared after decoding); nullopt when there is none or it does not decode.
// A pair without '=' has the empty value.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace vexa::testbed
