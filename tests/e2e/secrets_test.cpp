// The secrets of a session — the user key (and the session cookie made from
// it), the API token, the access code — never reach the log, even with debug
// lines on, and never reach the disk. One whole session of the built program
// exercises every road that handles them: the central requests, the access
// code, a proxied CONNECT that carries the cookie and a proxied UDP datagram
// whose WebSocket handshake carries it too.
#include "common/asio.hpp"
#include "common/base64.hpp"
#include "e2e/testbed_program_ports.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUserKey = "uk7Q2mZx9RfT4wLp";
constexpr const char* kAccessCode = "86420973";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SOCKS5 greeting and request on `socket`; returns the reply's first bytes.
std::string socksRequest(asio::ip::tcp::socket& socket, const std::string& request,
                         std::size_t replySize) {
  asio::write(socket, asio::buffer(std::string("\x05\x01\x00", 3)));
  char selection[2];
  asio::read(socket, asio::buffer(selection));
  asio::write(socket, asio::buffer(request));
  std::string reply(replySize, '\0');
  asio::read(socket, asio::buffer(reply));
  return reply;
}

std::string ipv4Request(uint8_t command, uint16_t port) {
  return std::string("\x05", 1) + static_cast<char>(command) + std::string("\x00\x01\x7f\x00\x00\x01", 6) +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

TEST(Secrets, NeitherTheLogNorTheDiskHoldsAnyOfTheSessionsSecrets) {
  const fs::path tmp = fs::temp_directory_path() / ("vexa-secrets-" + std::to_string(getpid()));
  fs::create_directories(tmp);

  testbed::TestbedOptions options;
  options.centralPort = kCentralPort;
  options.dohPort = kDohPort;
  options.data.dns["proxy.vexa.test"] = {"127.0.0.1"};
  options.data.accessCodes = {kAccessCode};
  options.data.allowedSites = std::vector<std::string>{"*.allowed.vexa.test"};
  auto started = testbed::Testbed::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& bed = **started;
  bed.updateData([&](testbed::TestbedData& data) {
    data.servers["auto"] = {"proxy.vexa.test", bed.proxyPort(), kUserKey};
  });

  ChildProcess program({besideTestProgram(VEXA_PROGRAM_TESTBED).string(), "-city=auto"},
                       {{"SSL_CERT_FILE", bed.caPath().string()},
                        {"TMPDIR", tmp.string()},
                        {"HOME", tmp.string()}});
  ASSERT_TRUE(program.waitForOutput("Enter (Press Enter): ")) << program.output();
  program.write(std::string(kAccessCode) + "\n");
  ASSERT_TRUE(program.waitForOutput("[OK] Code accepted. All traffic will go through proxy.\n"))
      << program.output();
  ASSERT_TRUE(program.waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"))
      << program.output();

  asio::io_context io;

  // A proxied CONNECT to the testbed's web service: the cookie goes out.
  {
    asio::ip::tcp::socket socks(io);
    socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
    const auto reply = socksRequest(socks, ipv4Request(1, bed.webPort()), 10);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2)) << program.output();
    asio::write(socks, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: web\r\nConnection: close\r\n\r\n")));
    std::string answer(12, '\0');
    asio::read(socks, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200");
  }

  // A proxied UDP datagram: the WebSocket handshake carries the cookie.
  {
    asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t echoPort = echo.local_endpoint().port();
    std::thread echoer([&] {
      std::vector<char> buffer(2048);
      asio::ip::udp::endpoint from;
      error_code ec;
      const auto n = echo.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) echo.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
    });
    asio::ip::tcp::socket socks(io);
    socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
    const auto reply = socksRequest(socks, ipv4Request(3, 0), 10);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    const uint16_t relayPort = static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 |
                                                     static_cast<uint8_t>(reply[9]));
    asio::ip::udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string datagram = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) +
                                 static_cast<char>(echoPort >> 8) +
                                 static_cast<char>(echoPort & 0xff) + "secret-free payload";
    client.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), relayPort});
    std::vector<char> answer(2048);
    std::size_t got = 0;
    client.async_receive(asio::buffer(answer), [&](error_code ec, std::size_t n) {
      if (!ec) got = n;
    });
    io.restart();
    io.run_for(15s);
    if (got == 0) echo.close();  // lets the echo thread end
    echoer.join();
    EXPECT_EQ(std::string(answer.data(), got), datagram) << program.output();
  }

  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);

  // What the testbed saw proves the secrets were in use during the session.
  std::string apiToken;
  for (const auto& r : bed.requests()) {
    if (r.service == "central" && r.apiKey) apiToken = *r.apiKey;
  }
  ASSERT_FALSE(apiToken.empty());
  ASSERT_GE(bed.proxyCounters().tunnels, 1u);

  const std::string cookie = encodeBase64(std::string(R"({"k":")") + kUserKey + R"("})");
  const std::vector<std::pair<std::string, std::string>> secrets{
      {"user key", kUserKey},
      {"session cookie", cookie},
      {"API token", apiToken},
      {"access code", kAccessCode},
  };
  const std::string log = program.output() + program.errorOutput();
  EXPECT_NE(log.find("[DEBUG]"), std::string::npos) << "debug lines are on";
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(log.find(value), std::string::npos) << "the log holds the " << name << ":\n" << log;
  }
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = readFile(entry.path());
    for (const auto& [name, value] : secrets) {
      EXPECT_EQ(content.find(value), std::string::npos) << entry.path() << " holds the " << name;
    }
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vexa::test
