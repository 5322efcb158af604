// The built program meeting a taken UDP relay port: the session that has
// just started serving stops (its SOCKS5 listener closed), the relay's bind
// error is logged and shown in the error menu, and the user's answer is
// acted on: a retry serves again once the port is free, leaving ends the
// process with status 0.
#include "common/asio.hpp"
#include "e2e/testbed_program_ports.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool socksListening(asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), kSocksPort}, ec);
  return !ec;
}

TEST(ProgramFaults, TakenRelayPortStopsTheSessionAndShowsTheMenu) {
  const fs::path tmp = fs::temp_directory_path() / ("vexa-faults-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  asio::io_context io;
  asio::ip::tcp::acceptor proxy(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<asio::ip::udp::socket> taken;
  taken.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), kUdpPort));
  // Not inherited by the program, which would then hold the port itself.
  ::fcntl(taken->native_handle(), F_SETFD, FD_CLOEXEC);

  testbed::TestbedOptions options;
  options.centralPort = kCentralPort;
  options.dohPort = kDohPort;
  options.data.servers["auto"] = {"proxy.vexa.test", proxy.local_endpoint().port(), "user-key-2"};
  options.data.dns["proxy.vexa.test"] = {"127.0.0.1"};
  auto started = testbed::Testbed::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message();

  ChildProcess program({besideTestProgram(VEXA_PROGRAM_TESTBED).string(), "-city=auto"},
                       {{"SSL_CERT_FILE", (*started)->caPath().string()}, {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(program.waitForOutput("Enter (Press Enter): ")) << program.output();
  program.write("\n");
  ASSERT_TRUE(program.waitForOutput("[ERROR] UDP relay stopped with error: ")) << program.output();
  ASSERT_TRUE(program.waitForOutput("❌ UDP-ретранслятор остановлен: ")) << program.output();
  ASSERT_TRUE(program.waitForOutput("Введите номер (1-3): ")) << program.output();
  {
    const auto& out = program.output();
    const auto at = out.find("[ERROR] UDP relay stopped with error: ");
    const auto line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("in use"), std::string::npos) << line;
    // The stop steps ran before the menu, the farewell of a signal did not.
    EXPECT_EQ(out.find("Shutting down"), std::string::npos) << out;
  }
  EXPECT_FALSE(socksListening(io)) << "the stopped session's listener is closed";

  // Retry with the port free again: the same city serves, with its relay
  // (whose line may come before or after the ready line).
  taken.reset();
  program.write("1\n");
  ASSERT_TRUE(program.waitForOutput("Enter (Press Enter): ")) << program.output();
  const std::size_t retried = program.output().size();
  program.write("\n");
  ASSERT_TRUE(program.waitForOutput("[DEBUG] UDP relay started\n")) << program.output();
  for (int i = 0; i < 200 && program.output().find("[OK] Proxy is ready.", retried) == std::string::npos;
       ++i) {
    program.waitForOutput("\n", 100ms);
  }
  EXPECT_NE(program.output().find("[OK] Proxy is ready. Press Ctrl+C to stop.\n", retried),
            std::string::npos)
      << program.output();
  // A greeting answered: the accept task runs, so the signals are
  // subscribed (right before it starts).
  {
    asio::ip::tcp::socket socks(io);
    socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
    asio::write(socks, asio::buffer("\x05\x01\x00", 3));
    char selection[2];
    asio::read(socks, asio::buffer(selection));
    EXPECT_EQ(std::string(selection, 2), std::string("\x05\x00", 2));
  }

  program.signal(SIGINT);
  ASSERT_TRUE(program.waitForOutput("[INFO] Shutting down...\n")) << program.output();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.output().find("UDP relay stopped", retried), std::string::npos)
      << program.output();
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vexa::test
