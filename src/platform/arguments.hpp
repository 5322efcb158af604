// The program's command-line arguments as UTF-8 (a city name may be
// Cyrillic). POSIX: argv as given, which is the terminal's bytes. Windows:
// argv holds the arguments in the ANSI code page, which cannot carry every
// character; they are taken again from the UTF-16 command line.
#pragma once

#include <string>
#include <vector>

namespace vexa::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace vexa::platform
