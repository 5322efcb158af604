// The program's start-up, shared by the shipped program and its tests:
// command line, built-in configuration, logger, single-instance lock, then
// the session loop.
#pragma once

#include "app/console_input.hpp"
#include "common/asio.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vexa::app {

class SessionEnvironment;

// Creates the session environment once the configuration, the logger, the
// console and the io context exist; null when this build cannot run
// sessions (the reason is logged by the factory).
using EnvironmentFactory = std::function<std::unique_ptr<SessionEnvironment>(
    const Config&, const Logger&, ConsoleInput&, asio::io_context&)>;

// Runs the program and returns its exit status.
int runProgram(const std::vector<std::string_view>& args, std::string_view configText,
               const EnvironmentFactory& makeEnvironment);

// "YYYY/MM/DD HH:MM:SS " of the current local time: the prefix of the lines
// written to standard error before the logger exists.
std::string standardErrorTimestamp();

}  // namespace vexa::app
