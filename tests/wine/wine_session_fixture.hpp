// A testbed on the Wine programs' service ports, and what the sessions of
// the Windows program under Wine share: starting it with the testbed's CA,
// driving a session to "ready", and SOCKS5 and UDP clients of their own.
#pragma once

#include "common/asio.hpp"
#include "support/subprocess.hpp"
#include "testbed/testbed.hpp"
#include "wine_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::test {

class WineSession : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the testbed with its proxy server on `proxyPort` (0: an
  // ephemeral port); the cities "Berlin" and "Москва", each city's server
  // on that port, "allowed.vexa.test" the one allowed site.
  void startTestbed(uint16_t proxyPort = 0);

  // Starts `program` with the testbed's CA as SSL_CERT_FILE (unless
  // `trustThroughStores`: then the program has only the prefix's system
  // stores to go by).
  std::unique_ptr<ChildProcess> start(const std::string& program,
                                      const std::vector<std::string>& args = {},
                                      ChildProcess::Streams streams = ChildProcess::Streams::pipes);

  // Starts `program` for the automatic city, gives an empty access code and
  // waits for the ready line; nullptr (with the failure recorded) when it
  // does not come.
  std::unique_ptr<ChildProcess> startReady(const std::string& program);

  bool trustThroughStores_ = false;

  // The testbed web page fetched by curl through the program's SOCKS5
  // listener, the name resolved by the program (--socks5-hostname).
  std::string fetchThroughProgram(const std::string& host);
  // The same fetch, expected to fail; true when it did.
  bool fetchThroughProgramFails(const std::string& host);

  // The proxy's log entries of CONNECT requests.
  std::vector<testbed::LoggedRequest> proxyConnects() const;

  std::unique_ptr<WinePrograms> programs_;
  std::unique_ptr<testbed::Testbed> testbed_;

 private:
  ProcessResult curlThroughProgram(const std::string& host);
};

// A UDP ASSOCIATE over the program's SOCKS5 listener, held open, and a
// client socket whose datagrams go to the relay port the reply names.
class UdpAssociation {
 public:
  explicit UdpAssociation(asio::io_context& io);
  bool ok() const { return relayPort_ != 0; }
  // Sends `datagram` (header and payload) to the relay; the first answer,
  // waited for with a bound.
  std::optional<std::string> roundTrip(const std::string& datagram);
  uint16_t clientPort() const { return client_.local_endpoint().port(); }

 private:
  asio::io_context& io_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket client_;
  uint16_t relayPort_ = 0;
};

// What a terminal shows of `output`: the cursor moves forward that Wine's
// console writes for runs of blanks as blanks, other control sequences and
// carriage returns left out.
std::string terminalText(std::string_view output);

// Reads the program's terminal until it shows `text`.
bool waitForTerminalText(ChildProcess& program, const std::string& text,
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

// The SOCKS5 UDP request header for `host` (an IPv4 literal or a name) and
// `port`.
std::string udpHeader(const std::string& host, uint16_t port);

}  // namespace vexa::test
