// The built program under conditions a long run meets sooner or later:
// Ctrl+C while connections are busy, a process that runs out of
// descriptors, and a standard output whose reader went away.
#include "common/asio.hpp"
#include "e2e/testbed_program_ports.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/descriptor_shortage.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Reads from `s` until `enough` holds for the bytes so far, the peer closes,
// or `limit` passes; never more than `most` bytes.
std::string receive(tcp::socket& s, const std::function<bool(const std::string&)>& enough,
                    std::chrono::milliseconds limit, std::size_t most = SIZE_MAX) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char chunk[4096];
    const std::size_t room = std::min(sizeof chunk, most - got.size());
    const ssize_t n = ::recv(s.native_handle(), chunk, room, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The next `size` bytes, or fewer when the peer closes or `limit` passes.
std::string receiveExactly(tcp::socket& s, std::size_t size, std::chrono::milliseconds limit) {
  return receive(s, [size](const std::string& b) { return b.size() >= size; }, limit, size);
}

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kSelection("\x05\x00", 2);
const std::string kSuccess("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// A SOCKS5 CONNECT request for host:port, the host as a name.
std::string connectRequest(const std::string& host, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// A loopback TCP echo target, each connection echoed from a thread of its
// own until the client goes.
class EchoTarget {
 public:
  EchoTarget() : acceptor_(io_, {kLoopback, 0}) {
    acceptor_thread_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        echoes_.emplace_back([socket] {
          char chunk[16384];
          for (;;) {
            error_code e;
            const auto n = socket->read_some(asio::buffer(chunk), e);
            if (e) return;
            asio::write(*socket, asio::buffer(chunk, n), e);
            if (e) return;
          }
        });
      }
    });
  }
  ~EchoTarget() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : echoes_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread acceptor_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> echoes_;
};

// Keeps bytes flowing through an open tunnel from a thread of its own:
// writes a block, reads its echo back, again, until the tunnel ends.
class Pump {
 public:
  explicit Pump(std::unique_ptr<tcp::socket> s) : socket_(std::move(s)) {
    thread_ = std::thread([this] {
      const std::string block(64 * 1024, 'p');
      std::string back(block.size(), '\0');
      for (;;) {
        error_code ec;
        asio::write(*socket_, asio::buffer(block), ec);
        if (ec) return;
        asio::read(*socket_, asio::buffer(back), ec);
        if (ec) return;
        ++roundTrips_;
      }
    });
  }
  ~Pump() {
    ::shutdown(socket_->native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int roundTrips() const { return roundTrips_; }

 private:
  std::unique_ptr<tcp::socket> socket_;
  std::atomic<int> roundTrips_{0};
  std::thread thread_;
};

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("vexa-hardening-" + std::to_string(getpid()));
    fs::create_directories(tmp_);
    testbed::TestbedOptions options;
    options.centralPort = kCentralPort;
    options.dohPort = kDohPort;
    // allowed.vexa.test goes through the proxy, every other target directly.
    options.data.allowedSites = std::vector<std::string>{"allowed.vexa.test"};
    auto started = testbed::Testbed::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    bed_ = std::move(*started);
    bed_->updateData([this](testbed::TestbedData& d) {
      d.server = {"proxy.vexa.test", bed_->proxyPort(), "user-key-auto"};
    });
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Starts the program (through `launcher`, when given, a command that ends
  // by running its arguments) and takes it to "Proxy is ready".
  std::unique_ptr<ChildProcess> startServing(std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv = std::move(launcher);
    argv.push_back(besideTestProgram(VEXA_PROGRAM_TESTBED).string());
    argv.push_back("-city=auto");
    auto program = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"SSL_CERT_FILE", bed_->caPath().string()},
                                                 {"TMPDIR", tmp_.string()}});
    EXPECT_TRUE(program->waitForOutput("Enter (Press Enter): ")) << program->output();
    program->write("\n");
    EXPECT_TRUE(program->waitForOutput("[OK] Proxy is ready. Press Ctrl+C to stop.\n"))
        << program->output();
    return program;
  }

  // A SOCKS5 connection that has sent `request` after its greeting.
  std::unique_ptr<tcp::socket> socksRequest(const std::string& request) {
    auto s = std::make_unique<tcp::socket>(io_);
    s->connect({kLoopback, kSocksPort});
    asio::write(*s, asio::buffer(kGreeting + request));
    EXPECT_EQ(receiveExactly(*s, 2, 10s), kSelection);
    return s;
  }

  // Requests to the resolver about `name` so far.
  std::size_t lookupsOf(const std::string& name) {
    const auto requests = bed_->requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [&](const testbed::LoggedRequest& r) {
          return r.service == "doh" && r.target.find("name=" + name + "&") != std::string::npos;
        }));
  }

  fs::path tmp_;
  asio::io_context io_;
  std::unique_ptr<testbed::Testbed> bed_;
};

// Lines of `output` after the first one that holds `marker`.
std::vector<std::string> linesAfter(const std::string& output, const std::string& marker) {
  std::vector<std::string> lines;
  const auto at = output.find(marker);
  if (at == std::string::npos) return lines;
  std::istringstream rest(output.substr(output.find('\n', at) + 1));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  return lines;
}

// Ctrl+C while a direct and a proxied tunnel carry bytes and two CONNECTs
// wait for the resolver (one for its target, one for the proxy server's
// name): the program stops its io threads before it destroys what they use,
// so nothing runs on freed objects (the AddressSanitizer build of this test
// runs the instrumented program) and no task writes a line after the stop
// steps. Only debug lines of the stop itself may follow "Shutting down...".
TEST_F(Hardening, CtrlCWhileTunnelsCarryBytesAndLookupsWait) {
  EchoTarget echo;
  auto program = startServing();
  ASSERT_TRUE(program->started());

  auto direct = socksRequest(connectRequest("127.0.0.1", echo.port()));
  ASSERT_EQ(receiveExactly(*direct, 10, 10s), kSuccess) << program->output();
  auto proxied = socksRequest(connectRequest("allowed.vexa.test", echo.port()));
  ASSERT_EQ(receiveExactly(*proxied, 10, 20s), kSuccess) << program->output();
  Pump directPump(std::move(direct));
  Pump proxiedPump(std::move(proxied));

  // The resolver answers from now on one byte a second: lookups stay open.
  const auto proxyLookups = lookupsOf("proxy.vexa.test");
  bed_->setOverride("/dns-query", *testbed::parseOverride("drip=1000"));
  auto lookingUp = socksRequest(connectRequest("direct.vexa.test", echo.port()));
  auto dialingProxy = socksRequest(connectRequest("allowed.vexa.test", echo.port()));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((lookupsOf("direct.vexa.test") == 0 || lookupsOf("proxy.vexa.test") == proxyLookups) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(lookupsOf("direct.vexa.test"), 1u);
  ASSERT_EQ(lookupsOf("proxy.vexa.test"), proxyLookups + 1);
  while ((directPump.roundTrips() == 0 || proxiedPump.roundTrips() == 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(directPump.roundTrips(), 0);
  ASSERT_GT(proxiedPump.roundTrips(), 0);

  program->signal(SIGINT);
  ASSERT_TRUE(program->waitForOutput("[INFO] Shutting down...\n")) << program->output();
  EXPECT_EQ(program->wait(), 0) << program->errorOutput();
  const std::string errors = program->errorOutput();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  for (const auto& line : linesAfter(program->output(), "[INFO] Shutting down...")) {
    EXPECT_NE(line.find("] [DEBUG] "), std::string::npos) << line;
  }
  // The two pending CONNECTs were never answered.
  EXPECT_EQ(receiveExactly(*lookingUp, 1, 5s), "");
  EXPECT_EQ(receiveExactly(*dialingProxy, 1, 5s), "");
}

// Started with a soft limit of 64 descriptors under a hard one of 256, the
// program raises its soft limit (it holds far more than 64 connections at
// once), and when it runs out of descriptors its listeners wait instead of
// giving up: once connections end, the SOCKS5 listener and the control
// endpoint serve again, each having logged the shortage once.
TEST_F(Hardening, OutOfDescriptorsTheListenersWaitAndServeAgain) {
  // The program under test is built like this test.
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  auto program =
      startServing({"/bin/sh", "-c", "ulimit -Sn 64 && ulimit -Hn 256 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(program->started());

  // More clients than the hard limit allows: each is taken into the
  // listener's queue by the system, greeted and answered once accepted.
  constexpr std::size_t kClients = 300;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto s = std::make_unique<tcp::socket>(io_);
    s->connect({kLoopback, kSocksPort});
    asio::write(*s, asio::buffer(kGreeting));
    clients.push_back(std::move(s));
  }
  const std::string socksShortage =
      "[ERROR] Failed to accept SOCKS5 connection (retrying): Too many open files\n";
  ASSERT_TRUE(program->waitForOutput(socksShortage)) << program->output();

  // Which clients were answered: polled until a round brings no answer.
  std::vector<bool> answered(kClients, false);
  std::size_t served = 0;
  for (bool more = true; more;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (answered[i]) continue;
      waiting.push_back({clients[i]->native_handle(), POLLIN, 0});
      index.push_back(i);
    }
    more = ::poll(waiting.data(), waiting.size(), 500) > 0;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (!(waiting[k].revents & POLLIN)) continue;
      ASSERT_EQ(receiveExactly(*clients[index[k]], 2, 1s), kSelection);
      answered[index[k]] = true;
      ++served;
    }
  }
  EXPECT_GT(served, 100u) << "the soft limit of 64 was raised";
  ASSERT_LT(served, kClients) << "the descriptors ran out";

  // The control endpoint meets the same shortage.
  tcp::socket control(io_);
  control.connect({kLoopback, kControlPort});
  asio::write(control, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string controlShortage =
      "[ERROR] Control API accept error (retrying): Too many open files\n";
  ASSERT_TRUE(program->waitForOutput(controlShortage)) << program->output();

  // Connections end: half of the answered ones go.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < kClients && closed < served / 2; ++i) {
    if (!answered[i]) continue;
    clients[i].reset();
    ++closed;
  }
  const std::string reply = receive(
      control, [](const std::string& b) { return b.find("\r\n\r\nOK") != std::string::npos; },
      10s);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
      << reply << program->output() << program->errorOutput();
  for (std::size_t i = 0; i < kClients; ++i) {
    if (answered[i]) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(receiveExactly(*clients[i], 2, 10s), kSelection);
  }
  auto later = socksRequest("");

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0) << program->errorOutput();
  const std::string& out = program->output();
  EXPECT_EQ(out.find(socksShortage), out.rfind(socksShortage)) << "once per burst";
  EXPECT_EQ(out.find(controlShortage), out.rfind(controlShortage)) << "once per burst";
  EXPECT_EQ(out.find("Control API error"), std::string::npos) << "the endpoint never ended";
}

// A reader of the program's output that goes away (a pager quit, a pipe
// closed) makes the program's writes fail; they are ignored, and the program
// serves on and ends normally.
TEST_F(Hardening, ClosedStandardOutputDoesNotEndTheProgram) {
  auto program = startServing();
  ASSERT_TRUE(program->started());
  program->closeOutput();
  // Each connection logs debug lines, which now meet the closed pipe.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    tcp::socket s(io_);
    error_code ec;
    s.connect({kLoopback, kSocksPort}, ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(s, asio::buffer(kGreeting), ec);
    EXPECT_EQ(receiveExactly(s, 2, 10s), kSelection);
  }
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0) << program->errorOutput();
}

}  // namespace
}  // namespace vexa::test
