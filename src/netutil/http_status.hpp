// HTTP status lines as the shared HTTPS client reports them.
#pragma once

#include <string>
#include <string_view>

namespace vexa::netutil {

// The standard reason phrase of a status code (RFC 9110 and the IANA
// registry): "OK" for 200, "Not Found" for 404; empty for an unknown code.
std::string_view standardReasonPhrase(int status);

// "<code> <reason>": the reason the server sent on an HTTP/1.x status line
// when it sent one, else the standard phrase (HTTP/2 has no reason phrase);
// the bare code when neither is known.
std::string statusText(int status, std::string_view sentReason);

// The reason phrase of an HTTP/1.x status line ("HTTP/1.1 404 Not Found\r\n"
// gives "Not Found"); empty for an HTTP/2 status line or one without a
// reason.
std::string_view reasonFromStatusLine(std::string_view line);

}  // namespace vexa::netutil
