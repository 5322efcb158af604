// Which errors are the ordinary ends of a connection, so that relays log only
// the others. Classified by error class, not by text:
//
//   - the end of the stream itself (the peer closed its side); an error that
//     merely wraps it under a message of its own is not such an end;
//   - use of a connection this side has already closed (operation aborted by
//     the close, bad descriptor);
//   - broken pipe (writing to a connection the peer has closed);
//   - connection reset by the peer;
//   - a failure of a socket receive (or send) that the system reports under
//     a code of its own for one of these ends: on Windows, a connection the
//     local stack aborted, a keep-alive failure, a send after this side's
//     shutdown, a closed socket handle (platform/socket_errors.hpp). POSIX
//     systems report one of the classes above and add no code of their own.
//
// Time-outs and everything else are real faults.
#pragma once

#include "common/error.hpp"

#include <system_error>

namespace vexa::netutil {

bool isExpectedNetworkError(std::error_code code);
bool isExpectedNetworkError(const Error& error);

}  // namespace vexa::netutil
