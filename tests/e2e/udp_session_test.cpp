// UDP through the built program: a SOCKS5 client associates over TCP, sends
// datagrams of several sizes to a loopback echo target through the relay
// socket the reply names, and gets them back byte for byte under the header
// naming the target; Ctrl+C stops the relay with the session.
#include "common/asio.hpp"
#include "support/child_process.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The addresses built into vexa-proxy-testbed.
constexpr uint16_t kCentralPort = 27443;
constexpr uint16_t kDohPort = 27444;
constexpr uint16_t kSocksPort = 27080;

TEST(UdpSession, DatagramsGoDirectlyThroughTheAssociatedRelayAndComeBack) {
  const fs::path tmp = fs::temp_directory_path() / ("vexa-udp-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  asio::io_context io;
  asio::ip::tcp::acceptor proxy(io, {asio::ip::make_address("127.0.0.1"), 0});

  testbed::TestbedOptions options;
  options.centralPort = kCentralPort;
  options.dohPort = kDohPort;
  options.data.servers["auto"] = {"proxy.vexa.test", proxy.local_endpoint().port(), "user-key-2"};
  options.data.dns["proxy.vexa.test"] = {"127.0.0.1"};
  // Only these names go through the proxy: a loopback address goes direct.
  options.data.allowedSites = std::vector<std::string>{"*.allowed.vexa.test"};
  auto started = testbed::Testbed::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& bed = **started;

  ChildProcess program({VEXA_PROGRAM_TESTBED, "-city=auto"},
                       {{"SSL_CERT_FILE", bed.caPath().string()}, {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(program.waitForOutput("Enter (Press Enter): ")) << program.output();
  program.write("\n");
  ASSERT_TRUE(program.waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"))
      << program.output();

  // UDP ASSOCIATE over the SOCKS5 listener.
  asio::ip::tcp::socket socks(io);
  socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
  const std::string request("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  asio::write(socks, asio::buffer(request));
  char reply[12];
  asio::read(socks, asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 12), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x69\xc9", 12));
  const uint16_t relayPort = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                   static_cast<uint8_t>(reply[11]));

  // An echo target on loopback, answered from a thread of its own.
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t echoPort = echo.local_endpoint().port();
  std::thread echoer([&] {
    std::vector<char> buffer(70'000);
    for (int i = 0; i < 4; ++i) {
      asio::ip::udp::endpoint from;
      error_code ec;
      const auto n = echo.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      echo.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
    }
  });

  asio::ip::udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string header = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) +
                             static_cast<char>(echoPort >> 8) + static_cast<char>(echoPort & 0xff);
  for (const std::size_t size : {0, 1, 1200, 60'000}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    const std::string datagram = header + payload;
    client.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), relayPort});
    // The answer, waited for with a bound.
    std::vector<char> answer(70'000);
    std::size_t got = 0;
    bool answered = false;
    client.async_receive(asio::buffer(answer), [&](error_code ec, std::size_t n) {
      answered = !ec;
      got = n;
    });
    io.restart();
    io.run_for(10s);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(std::string(answer.data(), got) == datagram);
  }
  echoer.join();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);
  // The association's line and the relay's may come in either order.
  const auto& out = program.output();
  EXPECT_NE(out.find("[DEBUG] UDP associate bound to 127.0.0.1:27081\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] Creating new direct UDP session: 127.0.0.1:" +
                     std::to_string(client.local_endpoint().port()) + " -> 127.0.0.1:" +
                     std::to_string(echoPort) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] Shutting down...\n"), std::string::npos) << out;
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vexa::test
