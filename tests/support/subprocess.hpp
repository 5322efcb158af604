// Runs a program with pipes on its standard input, output and error, for the
// end-to-end tests of the built binaries.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not end in time (it is killed)
  std::string out;
  std::string err;
};

// Starts `argv`, writes `input` to its standard input and closes it (unless
// `keepInputOpen`), collects its output until it ends or `limit` passes.
// `environment` entries are added to (or replace) the test's environment.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& environment = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// The absolute path of the executable `name` on PATH, or empty.
std::string findOnPath(std::string_view name);

}  // namespace vexa::test
