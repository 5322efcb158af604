// The requests to stop the program that come from outside it: Ctrl+C, and
// the system or the console ending the program. All arrive as C signals, so
// that one asio::signal_set per serving session takes them on every
// platform.
#pragma once

#include <vector>

namespace vexa::platform {

// The signals that ask the program to stop. POSIX: SIGINT (Ctrl+C) and
// SIGTERM. Windows: SIGINT (Ctrl+C), SIGBREAK (Ctrl+Break) and SIGTERM (see
// below); the C runtime raises the first two from the console's events.
std::vector<int> terminationSignals();

// Windows: makes closing the console window, logging off and shutting down
// raise SIGTERM, and holds the system's ending of the process back while the
// program shuts down (the system allows a few seconds, then ends it anyway).
// Without a SIGTERM subscriber the C runtime's default ends the process at
// once, as closing the window would have. POSIX: nothing to do (a closed
// terminal's SIGHUP keeps its default action). Call once, at start.
void deliverConsoleCloseAsSignal();

}  // namespace vexa::platform
