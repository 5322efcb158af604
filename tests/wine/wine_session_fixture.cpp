#include "wine_session_fixture.hpp"

#include <chrono>

namespace vexa::test {

using namespace std::chrono_literals;

void WineSession::SetUp() {
  std::string problem;
  programs_ = WinePrograms::fromEnvironment(problem);
  ASSERT_TRUE(programs_) << problem;
}

void WineSession::startTestbed(uint16_t proxyPort) {
  testbed::TestbedOptions options;
  options.centralPort = kWineCentralPort;
  options.dohPort = kWineDohPort;
  options.proxyPort = proxyPort;
  auto started = testbed::Testbed::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message()
                            << (proxyPort != 0 && proxyPort < 1024
                                    ? " (a port below 1024 needs root or a lower "
                                      "net.ipv4.ip_unprivileged_port_start)"
                                    : "");
  testbed_ = std::move(*started);
  const uint16_t port = testbed_->proxyPort();
  testbed_->updateData([port](testbed::TestbedData& data) {
    data.cities = std::vector<std::string>{"Berlin", "Москва"};
    data.servers.clear();
    data.servers["Berlin"] = {"proxy.vexa.test", port, "user-key-berlin"};
    data.servers["Москва"] = {"proxy.vexa.test", port, "user-key-moskva"};
    data.server = {"proxy.vexa.test", port, "user-key-auto"};
    data.allowedSites = std::vector<std::string>{"allowed.vexa.test"};
  });
}

std::unique_ptr<ChildProcess> WineSession::start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 ChildProcess::Streams streams) {
  std::map<std::string, std::string> environment;
  if (trustThroughStores_) {
    // Empty counts as unset; this machine's own settings stay out.
    environment["SSL_CERT_FILE"] = "";
    environment["SSL_CERT_DIR"] = "";
  } else if (testbed_) {
    environment["SSL_CERT_FILE"] = windowsPath(testbed_->caPath());
  }
  // What a user's terminal has; the console passes the program's text on in
  // the terminal's character set.
  environment["LANG"] = "C.UTF-8";
  return programs_->start(program, args, environment, streams);
}

std::unique_ptr<ChildProcess> WineSession::startReady(const std::string& program) {
  auto child = start(program, {"-city=auto"});
  // The first start of a Wine prefix takes its time; the script starts it
  // before the tests, so every bound here is the program's own.
  if (!child->waitForOutput("Enter (Press Enter): ", 60s)) {
    ADD_FAILURE() << "no access code prompt: " << child->output();
    return nullptr;
  }
  child->write("\n");
  if (!child->waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n")) {
    ADD_FAILURE() << "not ready: " << child->output();
    return nullptr;
  }
  return child;
}

ProcessResult WineSession::curlThroughProgram(const std::string& host) {
  const std::string curl = findOnPath("curl");
  EXPECT_FALSE(curl.empty()) << "curl is not on PATH (scripts/bootstrap installs it)";
  return runProcess({curl, "-sS", "--max-time", "20", "--socks5-hostname",
                     "127.0.0.1:" + std::to_string(kWineSocksPort),
                     "http://" + host + ":" + std::to_string(testbed_->webPort()) + "/"},
                    "", {}, 30s);
}

std::string WineSession::fetchThroughProgram(const std::string& host) {
  const auto result = curlThroughProgram(host);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return result.out;
}

bool WineSession::fetchThroughProgramFails(const std::string& host) {
  const auto result = curlThroughProgram(host);
  return result.exitStatus > 0;
}

std::vector<testbed::LoggedRequest> WineSession::proxyConnects() const {
  std::vector<testbed::LoggedRequest> out;
  for (auto& r : testbed_->requests()) {
    if (r.service == "proxy" && r.method == "CONNECT") out.push_back(std::move(r));
  }
  return out;
}

UdpAssociation::UdpAssociation(asio::io_context& io)
    : io_(io), control_(io), client_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
  error_code ec;
  control_.connect({asio::ip::make_address("127.0.0.1"), kWineSocksPort}, ec);
  if (ec) return;
  // Greeting, method selection, then UDP ASSOCIATE for 0.0.0.0:0.
  const std::string request("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  asio::write(control_, asio::buffer(request), ec);
  char reply[12];
  if (!ec) asio::read(control_, asio::buffer(reply), ec);
  if (ec || std::string(reply, 4) != std::string("\x05\x00\x05\x00", 4)) return;
  relayPort_ = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                     static_cast<uint8_t>(reply[11]));
}

std::optional<std::string> UdpAssociation::roundTrip(const std::string& datagram) {
  client_.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), relayPort_});
  std::vector<char> answer(70'000);
  std::optional<std::string> got;
  client_.async_receive(asio::buffer(answer), [&](error_code ec, std::size_t n) {
    if (!ec) got = std::string(answer.data(), n);
  });
  io_.restart();
  io_.run_for(15s);
  if (!got) {
    client_.cancel();
    io_.restart();
    io_.run();
  }
  return got;
}

std::string terminalText(std::string_view output) {
  std::string text;
  while (!output.empty()) {
    const char c = output.front();
    output.remove_prefix(1);
    if (c == '\r') continue;
    if (c != '\x1b') {
      text += c;
      continue;
    }
    // ESC [ parameters final byte; ESC and one more byte otherwise.
    if (output.empty() || output.front() != '[') {
      if (!output.empty()) output.remove_prefix(1);
      continue;
    }
    output.remove_prefix(1);
    std::size_t end = 0;
    while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e)) ++end;
    if (end == output.size()) break;
    const std::string_view parameters = output.substr(0, end);
    if (output[end] == 'C') {
      int count = 0;
      for (const char digit : parameters) {
        if (digit >= '0' && digit <= '9') count = count * 10 + (digit - '0');
      }
      text.append(static_cast<std::size_t>(count == 0 ? 1 : count), ' ');
    }
    output.remove_prefix(end + 1);
  }
  return text;
}

bool waitForTerminalText(ChildProcess& program, const std::string& text,
                         std::chrono::milliseconds bound) {
  return program.waitUntil(
      [&text](const std::string& output) {
        return terminalText(output).find(text) != std::string::npos;
      },
      bound);
}

std::string udpHeader(const std::string& host, uint16_t port) {
  std::string header("\x00\x00\x00", 3);
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    header += '\x01';
    const auto bytes = address.to_bytes();
    header.append(bytes.begin(), bytes.end());
  } else {
    header += '\x03';
    header += static_cast<char>(host.size());
    header += host;
  }
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  return header;
}

}  // namespace vexa::test
