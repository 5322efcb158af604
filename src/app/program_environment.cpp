/*
 * Carries out the session driver's requests with services that outlive any one session. Dialogue
 * calls pass straight to the dialogues object. The central-server and reachability calls run a
 * coroutine on the io context while the calling thread waits for its result, so they belong on the
 * driver's thread. Background tasks are spawned detached on strands of their own and end through
 * the stop signal they are given.
 */
#include "app/program_environment.hpp"

#include "app/background_services.hpp"
#include "app/control_endpoint.hpp"
#include "app/udp_relay_service.hpp"
#include "common/run_blocking.hpp"
#include "netutil/dial.hpp"
#include "platform/console.hpp"

namespace vexa::app {

// The dialogues are built from the stored services, not from the parameter, which has been moved
// from by then. This relies on the services member being declared before the dialogues member.
ProgramEnvironment::ProgramEnvironment(const Config& config, const Logger& logger,
                                       ConsoleInput& console, asio::io_context& io,
                                       Services services)
    : config_(config),
      logger_(logger),
      io_(io),
      services_(std::move(services)),
      dialogues_(logger, console, platform::kStandardOutput, services_.central, services_.routing,
                 io.get_executor(), services_.channelLink, services_.webAddress) {}

Result<std::string> ProgramEnvironment::chooseCityInteractively() {
  return dialogues_.chooseCityInteractively();
}
ErrorMenuAnswer ProgramEnvironment::showErrorMenu(std::string_view title, const Error& error) {
  return dialogues_.showErrorMenu(title, error);
}
AccessCodeOutcome ProgramEnvironment::promptAccessCode() { return dialogues_.promptAccessCode(); }
void ProgramEnvironment::loadAllowedSites() { dialogues_.loadAllowedSites(); }
void ProgramEnvironment::printWelcomeBox() { dialogues_.printWelcomeBox(); }

Result<central::ProxyServerInfo> ProgramEnvironment::fetchServerInfo(const std::string& city) {
  return runBlocking(io_.get_executor(), services_.central.fetchServerInfo(city));
}

Result<void> ProgramEnvironment::checkConnection(const std::string& domain, int64_t port) {
  // The lambda captures nothing and takes the resolver and address by value: parameters are kept
  // in the coroutine frame, while captures would live only as long as the lambda object.
  auto dial = [](netutil::DohResolver resolver, std::string address) -> awaitable<Result<void>> {
    auto connection = co_await netutil::dialWithDoH(resolver, std::move(address),
                                                     kReachabilityTimeLimit);
    if (!connection) co_return connection.error();
    // A failed close is ignored because the completed dial has already answered the question.
    error_code ignored;
    connection->close(ignored);
    co_return Result<void>();
  };
  return runBlocking(io_.get_executor(),
                     dial(services_.resolver, fmt::format("{}:{}", domain, port)));
}

void ProgramEnvironment::startHeartbeat(const UserKeyHolder& userKey, OneShotSignal stop) {
  asio::co_spawn(asio::make_strand(io_),
                 runHeartbeat(userKey, logger_, std::move(stop), services_.central),
                 asio::detached);
}

std::shared_ptr<UdpRelayClient> ProgramEnvironment::newUDPWebSocketClient(
    const central::ProxyServerInfo& server) {
  udprelay::UdpRelayDeps deps{
      io_.get_executor(),
      [&routing = services_.routing](std::string_view target) { return routing.shouldProxy(target); },
      services_.resolver};
  return std::make_shared<UdpRelayService>(udprelay::NewUDPWebSocketClient(
      config_, logger_, server.domain, server.port, server.userKey, std::move(deps)));
}

std::shared_ptr<ControlEndpoint> ProgramEnvironment::startControlEndpoint(
    const std::string& bindAddr, int64_t port) {
  return ControlServer::start(io_, logger_, bindAddr, port);
}

void ProgramEnvironment::startStatsLogger(OneShotSignal stop) {
  // The app:: qualifier is needed: inside this class the plain name finds the member function,
  // which hides the free one.
  asio::co_spawn(asio::make_strand(io_), app::startStatsLogger(logger_, std::move(stop)),
                 asio::detached);
}

socks5::TcpRouting ProgramEnvironment::tcpRouting() {
  // The breaker is passed by address, so what it has recorded carries over from one session's
  // server to the next.
  socks5::TcpRouting tcp{[&policy = services_.routing](std::string_view target) {
                           return policy.shouldProxy(target);
                         },
                         &services_.breaker, services_.resolver};
  tcp.tlsPorts = {kProxyTlsPort};
  return tcp;
}

}  // namespace vexa::app
