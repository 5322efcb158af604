// vexa-testbed: the central server API, a JSON DNS-over-HTTPS resolver, a
// proxy server and a web service on loopback, for developing and testing the
// client. See usageText().
#include "testbed/command_line.hpp"
#include "testbed/testbed.hpp"

#include <csignal>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  using namespace vexa::testbed;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cl = parseCommandLine(args);
  if (!cl) {
    std::cerr << "vexa-testbed: " << cl.error().message() << "\n\n" << usageText();
    return 2;
  }
  if (cl->help) {
    std::cout << usageText();
    return 0;
  }

  // The io thread must not take the stop signals: the main thread waits for
  // them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  static std::mutex outputMutex;
  cl->options.onWebSocketEvent = [](const std::string& event) {
    std::lock_guard lock(outputMutex);
    std::cout << "proxy websocket: " << event << std::endl;
  };
  cl->options.onRequest = [](const LoggedRequest& request) {
    std::lock_guard lock(outputMutex);
    std::cout << logLine(request) << std::endl;
  };
  auto testbed = Testbed::start(std::move(cl->options));
  if (!testbed) {
    std::cerr << "vexa-testbed: " << testbed.error().message() << '\n';
    return 1;
  }
  {
    std::lock_guard lock(outputMutex);
    for (const auto& line : startLines(**testbed)) std::cout << line << '\n';
    std::cout << std::flush;
  }

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
