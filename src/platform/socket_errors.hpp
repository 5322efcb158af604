// The codes a system reports for the ordinary ends of a connection beyond
// the ones every platform shares. The network error classes
// (netutil/network_errors.hpp) take the shared ones from the portable
// conditions: end of stream, an operation aborted by a local close, a bad
// descriptor, a broken pipe, a reset by the peer.
#pragma once

#include <system_error>

namespace vexa::platform {

// Whether `code` is the system's report of a connection that ended, or of a
// socket this side closed, under a code of its own. Windows, from its
// receive and send calls and their completions:
//   - WSAECONNABORTED and ERROR_CONNECTION_ABORTED: the local stack aborted
//     the connection (a receive after the peer's reset, a failed
//     retransmission or keep-alive), where POSIX says reset;
//   - WSAENETRESET: a keep-alive found the connection broken;
//   - WSAESHUTDOWN: a send after this side shut its sending direction,
//     where POSIX says broken pipe;
//   - ERROR_NETNAME_DELETED: a reset or a local close, as a completion
//     reports it;
//   - WSAENOTSOCK and ERROR_HANDLES_CLOSED: a socket handle this side
//     closed, used afterwards or closed under a pending operation.
// A time-out (WSAETIMEDOUT) is none of these: the client's own deadlines end
// operations with the same code. POSIX: false, the shared classes hold every
// such end.
bool isSystemConnectionEnd(std::error_code code);

}  // namespace vexa::platform
