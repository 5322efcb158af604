// vexa-proxy: the console client of the proxy service.
#include "app/embedded_config.hpp"
#include "app/program.hpp"
#include "app/program_environment.hpp"
#include "central/api_token.hpp"
#include "central/central_client.hpp"
#include "common/build_settings.hpp"
#include "common/run_blocking.hpp"
#include "netutil/curl_https_client.hpp"
#include "platform/arguments.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/console.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/termination_signals.hpp"

#if defined(VEXA_INSECURE_FUZZER_MODE)
#error "vexa-proxy is never built with the TLS engine's fuzzer mode (fuzz builds only)"
#endif

namespace {

using namespace vexa;

// Everything a session needs that lives as long as the program: the shared
// HTTPS client, the central server client and the routing policy.
class ProgramServices {
 public:
  ProgramServices(asio::io_context& io, std::string apiToken)
      : central_(https_, std::string(build::kCentralUrl), std::move(apiToken)),
        routing_([this, &io]() {
          return runBlocking(io.get_executor(), central_.fetchAllowedSites());
        }) {}

  app::ProgramEnvironment::Services sessionServices() {
    return {central_, routing_, breaker_,
            netutil::DohResolver(https_, std::string(build::kDohUrl)),
            std::string(build::kChannelLink), std::string(build::kWebAddress)};
  }

 private:
  netutil::CurlHttpsClient https_;
  central::CentralClient central_;
  central::RoutingPolicy routing_;
  netutil::CircuitBreaker breaker_;
};

// Keeps the program-wide services alive for as long as the environment.
class OwningEnvironment : public app::ProgramEnvironment {
 public:
  OwningEnvironment(const Config& config, const Logger& logger, app::ConsoleInput& console,
                    asio::io_context& io, std::unique_ptr<ProgramServices> services)
      : ProgramEnvironment(config, logger, console, io, services->sessionServices()),
        services_(std::move(services)) {}

 private:
  std::unique_ptr<ProgramServices> services_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::prepareConsole();
  platform::deliverConsoleCloseAsSignal();
  // A closed standard output fails the writes of the log and the dialogues,
  // which are then ignored, instead of ending the process.
  platform::ignoreBrokenPipeSignal();
  // Each connection served holds a descriptor or two, and the connection
  // slots alone outnumber the usual soft limit.
  platform::raiseDescriptorLimit();
  // The API token comes first: nothing runs with a broken build setting.
  auto token = central::deriveApiToken(build::kEncryptedTokenBase64, build::kScrambleKey);
  if (!token) {
    platform::writeAll(platform::kStandardError, token.error().message() + "\n");
    return 1;
  }
  const std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  return app::runProgram(
      args, app::kEmbeddedConfigText,
      [&token](const Config& config, const Logger& logger, app::ConsoleInput& console,
               asio::io_context& io) -> std::unique_ptr<app::SessionEnvironment> {
        auto services = std::make_unique<ProgramServices>(io, *token);
        return std::make_unique<OwningEnvironment>(config, logger, console, io,
                                                   std::move(services));
      });
}
