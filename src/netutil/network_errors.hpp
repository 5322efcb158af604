// Which errors are the ordinary ends of a connection, so that relays log only
// the others. Classified by error class, not by text:
//
//   - the end of the stream itself (the peer closed its side); an error that
//     merely wraps it under a message of its own is not such an end;
//   - use of a connection this side has already closed (operation aborted by
//     the close, bad descriptor);
//   - broken pipe (writing to a connection the peer has closed);
//   - connection reset by the peer.
//
// Time-outs and everything else are real faults. On POSIX systems a failed
// socket receive reports one of the classes above (a reset, mostly) and adds
// no class of its own.
#pragma once

#include "common/error.hpp"

#include <system_error>

namespace vexa::netutil {

bool isExpectedNetworkError(std::error_code code);
bool isExpectedNetworkError(const Error& error);

}  // namespace vexa::netutil
