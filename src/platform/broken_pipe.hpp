// Writing to a connection or a pipe the peer closed must fail with an error,
// not end the process: POSIX raises SIGPIPE for such a write unless told
// otherwise; Windows has no such signal.
#pragma once

namespace vexa::platform {

// POSIX: ignores SIGPIPE for the whole process, once at start, so that a
// write to a closed standard output (a pager or a log reader that went
// away) fails with EPIPE and is ignored like any failed console write.
// Windows: nothing to do.
void ignoreBrokenPipeSignal();

// POSIX: blocks SIGPIPE for the calling thread, for a thread whose writes
// come from a library that cannot ask for MSG_NOSIGNAL itself (libcurl with
// CURLOPT_NOSIGNAL); it holds in a process that has not ignored the signal
// (a library user, a test). Windows: nothing to do.
void blockBrokenPipeSignalOnThisThread();

}  // namespace vexa::platform
