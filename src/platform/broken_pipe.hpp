// Writing to a connection the peer closed must fail with an error, not end
// the process: POSIX raises SIGPIPE for such a write unless told otherwise;
// Windows has no such signal.
#pragma once

namespace vexa::platform {

// POSIX: blocks SIGPIPE for the calling thread, for a thread whose writes
// come from a library that cannot ask for MSG_NOSIGNAL itself (libcurl with
// CURLOPT_NOSIGNAL). Windows: nothing to do.
void blockBrokenPipeSignalOnThisThread();

}  // namespace vexa::platform
