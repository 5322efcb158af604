// vexa-proxy: the console client of the proxy service.
#include "app/embedded_config.hpp"
#include "app/program.hpp"
#include "app/session_environment.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  return vexa::app::runProgram(
      args, vexa::app::kEmbeddedConfigText,
      [](const vexa::app::Config&, const vexa::app::Logger& logger, vexa::app::ConsoleInput&,
         vexa::asio::io_context&) -> std::unique_ptr<vexa::app::SessionEnvironment> {
        // Sessions need the central server client, which this build does
        // not contain yet.
        logger.Error("This build cannot start a session yet: the central server client is not built in.");
        return nullptr;
      });
}
