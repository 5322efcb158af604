// Files of the sources and of the build that tests read or run. The build
// hands their paths over relative to the folder of the test program, never
// as absolute paths: a test's compile command is then the same in every
// clone, and the compiler cache serves a fresh clone from what an earlier
// one compiled.
#pragma once

#include <filesystem>

namespace vexa::test {

// `relative` resolved against the folder that holds the running test
// program.
std::filesystem::path besideTestProgram(const std::filesystem::path& relative);

}  // namespace vexa::test
