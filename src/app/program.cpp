#include "app/program.hpp"

#include "app/command_line.hpp"
#include "app/instance_lock.hpp"
#include "app/io_runtime.hpp"
#include "app/session_environment.hpp"
#include "app/session_loop.hpp"
#include "platform/console.hpp"

#include <ctime>

namespace vexa::app {

std::string standardErrorTimestamp() {
  const std::tm t = platform::localTime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int runProgram(const std::vector<std::string_view>& args, std::string_view configText,
               const EnvironmentFactory& makeEnvironment) {
  const std::string_view programName = args.empty() ? "vexa-proxy" : args.front();
  const std::vector<std::string_view> options(args.empty() ? args.end() : args.begin() + 1,
                                              args.end());
  const CommandLine commandLine = parseCommandLine(options);
  switch (commandLine.outcome) {
    case CommandLine::Outcome::Help:
      platform::writeAll(platform::kStandardOutput, usageText(programName));
      return 0;
    case CommandLine::Outcome::Malformed:
      platform::writeAll(platform::kStandardError,
                         commandLine.problem + "\n" + usageText(programName));
      return 2;
    case CommandLine::Outcome::Run: break;
  }

  auto decoded = decodeConfig(configText);
  if (!decoded) {
    platform::writeAll(platform::kStandardError,
                       fmt::format("{}Invalid embedded default config: {}\n",
                                   standardErrorTimestamp(), decoded.error()));
    return 1;
  }
  const Config config = std::move(*decoded);
  const Logger logger(config.Advanced.Debug);
  ConsoleInput console;

  // Declared before everything that runs sessions, so it is released last.
  auto lock = acquireLock();
  if (!lock) {
    logger.Error("Программа уже запущена. Завершение.");
    platform::writeAll(platform::kStandardOutput, "Нажмите Enter для выхода...\n");
    (void)console.readLine();
    return 0;
  }

  IoRuntime runtime;
  auto environment = makeEnvironment(config, logger, console, runtime.context());
  if (!environment) return 1;
  SessionLoop loop(config, logger, *environment, runtime.context());
  // Connections accepted before a session stopped are served to their own
  // end, on the io threads, with the loop's and the environment's objects
  // (the HTTPS client, the routing policy, the breaker). On every way out the
  // io threads stop first; then the loop and the environment go; last the
  // context, which destroys the tasks still suspended without resuming them,
  // so nothing runs, and nothing is logged, after the session's stop steps.
  struct StopIoThreadsFirst {
    IoRuntime& runtime;
    ~StopIoThreadsFirst() { runtime.stop(); }
  } stopIoThreadsFirst{runtime};
  return loop.run(commandLine.city);
}

}  // namespace vexa::app
