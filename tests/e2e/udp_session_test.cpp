// UDP through the built program: a SOCKS5 client associates over TCP, sends
// datagrams of several sizes to a loopback echo target through the relay
// socket the reply names, and gets them back byte for byte under the header
// naming the target, on the direct route and on the proxied route (through
// the testbed's proxy server, WebSocket inside the client's randomized TLS);
// Ctrl+C stops the relay with the session.
#include "common/asio.hpp"
#include "e2e/testbed_program_ports.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

  ChildProcess program({besideTestProgram(VEXA_PROGRAM_TESTBED).string(), "-city=auto"},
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

// Sends `datagram` to the relay and returns the first answer, waited for
// with a bound (nothing when none came).
std::optional<std::string> roundTrip(asio::io_context& io, asio::ip::udp::socket& client,
                                     uint16_t relayPort, const std::string& datagram) {
  client.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), relayPort});
  std::vector<char> answer(70'000);
  std::optional<std::string> got;
  client.async_receive(asio::buffer(answer), [&](error_code ec, std::size_t n) {
    if (!ec) got = std::string(answer.data(), n);
  });
  io.restart();
  io.run_for(15s);
  if (!got) {
    client.cancel();
    io.restart();
    io.run();
  }
  return got;
}

TEST(UdpSession, DatagramsForAnAllowedSiteTravelThroughTheProxysWebSocketAndComeBack) {
  const fs::path tmp = fs::temp_directory_path() / ("vexa-udp-proxied-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  asio::io_context io;

  std::mutex mutex;
  std::vector<std::string> events;
  testbed::TestbedOptions options;
  options.centralPort = kCentralPort;
  options.dohPort = kDohPort;
  // Only this name goes through the proxy; the testbed's resolver maps it to
  // 127.0.0.1 for the proxy's UDP socket.
  options.data.allowedSites = std::vector<std::string>{"allowed.vexa.test"};
  options.onWebSocketEvent = [&](const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  };
  auto started = testbed::Testbed::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& bed = **started;
  // The proxy server the central server names is the testbed's own, on a
  // port other than 443: the WebSocket still runs inside the client's TLS.
  bed.updateData([&](testbed::TestbedData& d) {
    d.servers["auto"] = {"proxy.vexa.test", bed.proxyPort(), "user-key-2"};
  });

  ChildProcess program({besideTestProgram(VEXA_PROGRAM_TESTBED).string(), "-city=auto"},
                       {{"SSL_CERT_FILE", bed.caPath().string()}, {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(program.waitForOutput("Enter (Press Enter): ")) << program.output();
  program.write("\n");
  ASSERT_TRUE(program.waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"))
      << program.output();

  asio::ip::tcp::socket socks(io);
  socks.connect({asio::ip::make_address("127.0.0.1"), kSocksPort});
  asio::write(socks, asio::buffer(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
  char reply[12];
  asio::read(socks, asio::buffer(reply));
  ASSERT_EQ(std::string(reply, 4), std::string("\x05\x00\x05\x00", 4));
  const uint16_t relayPort = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                   static_cast<uint8_t>(reply[11]));

  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t echoPort = echo.local_endpoint().port();
  // Answers until told to stop, looking every 50 ms.
  std::atomic<bool> stopEcho{false};
  std::thread echoer([&] {
    std::vector<char> buffer(70'000);
    while (!stopEcho) {
      pollfd p{echo.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      asio::ip::udp::endpoint from;
      error_code ec;
      const auto n = echo.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) echo.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
    }
  });
  struct JoinEcho {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinEcho() {
      stop = true;
      thread.join();
    }
  } joinEcho{stopEcho, echoer};

  asio::ip::udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string name = "allowed.vexa.test";
  const std::string header = std::string("\x00\x00\x00\x03", 4) + static_cast<char>(name.size()) +
                             name + static_cast<char>(echoPort >> 8) +
                             static_cast<char>(echoPort & 0xff);
  // The largest payload fills an IPv4 UDP datagram of 65,507 bytes, header
  // included, on the way in and on the way back.
  const std::size_t largest = 65'507 - header.size();
  int answered = 0;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200},
                                 std::size_t{16'000}, largest}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 29 + 11);
    const auto answer = roundTrip(io, client, relayPort, header + payload);
    ASSERT_TRUE(answer.has_value()) << program.output();
    EXPECT_EQ(answer->size(), header.size() + size);
    EXPECT_TRUE(*answer == header + payload);
    ++answered;
  }
  EXPECT_EQ(answered, 5);
  const std::string target = name + ":" + std::to_string(echoPort);
  {
    std::lock_guard lock(mutex);
    // One WebSocket carried the flow, one message per datagram.
    EXPECT_EQ(std::count(events.begin(), events.end(), "upgrade " + target), 1);
    for (const std::size_t size : {std::size_t{0}, largest}) {
      EXPECT_NE(std::find(events.begin(), events.end(), "message " + std::to_string(size)),
                events.end());
    }
  }
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);
  const auto& out = program.output();
  const auto from = "127.0.0.1:" + std::to_string(client.local_endpoint().port());
  EXPECT_NE(out.find("[DEBUG] Creating new UDP proxy session: " + from + " -> " + target + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] WebSocket connected to " + target + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Creating new direct UDP session"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] UDP proxy session closed: " + target + ":" + from + "\n"),
            std::string::npos)
      << out;
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vexa::test
