/*
 * Reads the arguments in one pass from left to right; the outcome stays Run unless a help flag or
 * a malformed one ends the pass early. The list must not include the program name, which would
 * count as the first non-option and end parsing.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

namespace vexa::app {

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine result;
  auto malformed = [&result](std::string problem) {
    result.outcome = CommandLine::Outcome::Malformed;
    result.problem = std::move(problem);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return malformed(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "-city=a=b" gives "a=b". "-city=" gives an empty value but
    // still sets hasValue, so the next argument is not consumed.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = CommandLine::Outcome::Help;
      return result;
    }
    if (name != "city") return malformed(fmt::format("flag provided but not defined: -{}", name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return malformed("flag needs an argument: -city");
      // The next argument is taken whatever it looks like: "-city -h" sets the city to "-h".
      value = args[++i];
    }
    result.city = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view programName) {
  return fmt::format(
      "Usage of {}:\n"
      "  -city string\n"
      "    \tCity to connect (interactive if empty, 'auto' for automatic)\n",
      programName);
}

}  // namespace vexa::app
