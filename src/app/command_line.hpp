// The command line: one option, `city`, written -city V, -city=V, or with two
// dashes. Parsing stops at the first argument that is not an option, or after
// "--"; the rest is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::app {

struct CommandLine {
  enum class Outcome { Run, Help, Malformed };
  Outcome outcome = Outcome::Run;
  std::string city;     // empty: choose interactively
  std::string problem;  // for Malformed: what was wrong, one line
};

CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The usage text: the option, its type and what it does.
std::string usageText(std::string_view programName);

}  // namespace vexa::app
