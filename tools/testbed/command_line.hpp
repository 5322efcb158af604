// The command line of vexa-testbed.
#pragma once

#include "common/error.hpp"
#include "testbed/testbed.hpp"

#include <span>
#include <string>
#include <string_view>

namespace vexa::testbed {

struct CommandLine {
  TestbedOptions options;
  bool help = false;
};

// Reads the arguments after the program name. Options take their value as
// the next argument or after '=' (--doh-port=0).
Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

std::string usageText();

}  // namespace vexa::testbed
