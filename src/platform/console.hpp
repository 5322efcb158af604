// The console: standard input, output and error as descriptors, UTF-8 text
// both ways, and the local time of the log lines.
//
// The program's texts (the Russian menus, the box-drawing frames) are UTF-8.
// A POSIX terminal takes the bytes as they are. A Windows console shows
// UTF-8 only when its code pages say so, and even then some hosts mangle a
// character split across two writes; so there, text for a console goes in
// as UTF-16 through WriteConsoleW and typed text comes back the same way
// through ReadConsoleW. Redirected handles (pipes, files) get the bytes
// unchanged on every platform.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vexa::platform {

// The C runtime's descriptors of the standard streams (the same numbers on
// every platform).
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Prepares the console for UTF-8 text, once at start. Windows: sets the
// console's input and output code pages to UTF-8 (for anything that writes
// bytes past this layer) and turns on the processing of escape sequences;
// redirected standard streams are switched to binary mode, so that a pipe
// or a file gets the texts' "\n" line ends unchanged. POSIX: nothing to do.
void prepareConsole();

// Writes all of `bytes` to `fd`, retrying partial writes and interruptions;
// a failure is ignored (there is nowhere left to report it). Text for a
// Windows console must be whole UTF-8 sequences.
void writeAll(int fd, std::string_view bytes);

// Waits for input on `fd` and returns what arrived (UTF-8 from a Windows
// console); an empty string at the end of input or on a read error. A
// Windows console ends input with Ctrl+Z at the start of a line.
std::string readSome(int fd);

// The broken-down local time of `time`.
std::tm localTime(std::time_t time);

}  // namespace vexa::platform
