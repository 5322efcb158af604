// The relay between two plain sockets, by both of its ways: through a pipe
// (splice) and through borrowed buffers. Each end the relay does not hold is
// a blocking socket driven by a thread of the test, as a client or a target.
#include "socks5/tcp_relay.hpp"

#include "support/run_coro.hpp"
#include "socks5_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vexa::socks5 {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Stream = DeadlineStream<tcp::socket>;

enum class Way { Best, Buffers };

std::string wayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::Best ? "Best" : "Buffers";
}

// A connection of which the relay holds one end (on the relay's io context)
// and the test the other, blocking, on an io context of its own.
struct Connection {
  explicit Connection(asio::io_context& relayIo) : relayEnd(relayIo) {
    tcp::acceptor acceptor(relayIo, {asio::ip::address_v4::loopback(), 0});
    testEnd.connect(acceptor.local_endpoint());
    acceptor.accept(relayEnd.next_layer());
  }

  asio::io_context testIo;
  tcp::socket testEnd{testIo};
  Stream relayEnd;
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed) ^ (i >> 9));
  return bytes;
}

// Sends `bytes` in writes of varying sizes, then ends the sending side.
void sendAllThenEnd(tcp::socket& socket, const std::string& bytes) {
  std::size_t at = 0;
  std::size_t step = 1;
  error_code ec;
  while (at < bytes.size() && !ec) {
    const std::size_t n = std::min(step, bytes.size() - at);
    asio::write(socket, asio::buffer(bytes.data() + at, n), ec);
    at += n;
    step = step * 3 % 200'003 + 1;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

std::string readToEnd(tcp::socket& socket) {
  std::string got;
  char chunk[65536];
  error_code ec;
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
  }
  return got;
}

class RelayWays : public ::testing::TestWithParam<Way> {
 protected:
  // Relays between the two connections' relay ends until both directions
  // ended, by the way under test.
  awaitable<void> relay(Stream& client, Stream& remote, std::chrono::seconds idle) {
    if (GetParam() == Way::Best) {
      co_await relayBothWays(client, remote, idle, kDirectRelayTexts, log_.logger());
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE(detail::prepareForRelay(client) && detail::prepareForRelay(remote));
    detail::RelayState state;
    const detail::Direction up{idle, state, "up read {}", "up write {}", log_.logger()};
    const detail::Direction down{idle, state, "down read {}", "down write {}", log_.logger()};
    co_await (detail::copyOneWay(client, remote, up) && detail::copyOneWay(remote, client, down));
  }

  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    for (const auto& line : log_.lines()) {
      if (line.rfind("[ERROR]", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  asio::io_context io_;
  test::LogCapture log_;
};

TEST_P(RelayWays, CarriesEveryByteBothWaysAtOnceAndPassesEachEndOn) {
  Connection client(io_);
  Connection target(io_);
  // Both sides send at once, far more than the sockets' buffers hold, so
  // each direction waits for its destination as often as for its source.
  const std::string up = pattern(9 << 20, 7);
  const std::string down = pattern(7 << 20, 13);
  std::string gotUp, gotDown;
  std::thread clientSends([&] { sendAllThenEnd(client.testEnd, up); });
  std::thread clientReads([&] { gotDown = readToEnd(client.testEnd); });
  std::thread targetSends([&] { sendAllThenEnd(target.testEnd, down); });
  std::thread targetReads([&] { gotUp = readToEnd(target.testEnd); });

  test::runFor(io_, relay(client.relayEnd, target.relayEnd, 10s), 60s);
  for (auto* t : {&clientSends, &clientReads, &targetSends, &targetReads}) t->join();

  EXPECT_EQ(gotUp.size(), up.size());
  EXPECT_TRUE(gotUp == up) << "bytes to the target differ";
  EXPECT_EQ(gotDown.size(), down.size());
  EXPECT_TRUE(gotDown == down) << "bytes to the client differ";
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

TEST_P(RelayWays, DestinationThatNeverReadsEndsTheRelayAtTheIdleLimitSilently) {
  Connection client(io_);
  Connection target(io_);  // the target reads nothing and sends nothing
  std::atomic<bool> writing{true};
  std::thread clientSends([&] {
    const std::string block(1 << 16, 'x');
    error_code ec;
    while (!ec) asio::write(client.testEnd, asio::buffer(block), ec);
    writing = false;
  });

  const auto start = std::chrono::steady_clock::now();
  test::runFor(io_, relay(client.relayEnd, target.relayEnd, 1s), 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());

  error_code ignored;
  client.relayEnd.next_layer().close(ignored);  // the caller's part: the client's send fails
  clientSends.join();
  EXPECT_FALSE(writing);
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_P(RelayWays, ResetsInTheMiddleOfATransferLeaveNoDescriptorBehind) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd here";
  const std::size_t before = openDescriptors();
  for (int round = 0; round < 20; ++round) {
    Connection client(io_);
    Connection target(io_);
    // The target streams without end; the client takes a little, then resets.
    std::thread targetSends([&] {
      const std::string block(1 << 16, 'y');
      error_code ec;
      while (!ec) asio::write(target.testEnd, asio::buffer(block), ec);
    });
    std::thread clientResets([&] {
      char some[4096];
      error_code ec;
      asio::read(client.testEnd, asio::buffer(some), ec);
      client.testEnd.set_option(asio::socket_base::linger(true, 0), ec);
      client.testEnd.close(ec);
    });
    test::runFor(io_, relay(client.relayEnd, target.relayEnd, 5s), 20s);
    clientResets.join();
    error_code ignored;
    target.relayEnd.next_layer().close(ignored);
    targetSends.join();
  }
  // The pools keep a few empty pipes for the next relays; pipes that still
  // held bytes were closed.
  EXPECT_LE(openDescriptors(), before + 2 * 16);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(errorLines());
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayWays, ::testing::Values(Way::Best, Way::Buffers), wayName);

TEST(RelayPipes, AtMostSoManyAreLentAtOnceAndEachReturnedOneCountsAgain) {
  if (!platform::SplicePipe::open(kRelayPipeCapacity)) GTEST_SKIP() << "no splice here";
  std::vector<platform::SplicePipe> lent;
  while (auto pipe = borrowPipe()) {
    lent.push_back(std::move(*pipe));
    ASSERT_LE(lent.size(), 4096u) << "no bound on the pipes lent";
  }
  EXPECT_GE(lent.size(), 16u);
  returnPipe(std::move(lent.back()), /*empty=*/false);
  lent.pop_back();
  auto again = borrowPipe();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(borrowPipe().has_value());
  returnPipe(std::move(*again), true);
  for (auto& pipe : lent) returnPipe(std::move(pipe), true);
}

TEST(RelayChunkSize, GrowsWhileReadsFillItAndShrinksWhenTheyDoNot) {
  struct Case {
    std::size_t size, read, next;
  };
  for (const Case& c : {Case{kRelayChunkMin, kRelayChunkMin, 2 * kRelayChunkMin},
                        Case{kRelayChunkMin, 100, kRelayChunkMin},
                        Case{kRelayChunkMax, kRelayChunkMax, kRelayChunkMax},
                        Case{kRelayChunkMax, kRelayChunkMax / 2, kRelayChunkMax},
                        Case{kRelayChunkMax, kRelayChunkMax / 4, kRelayChunkMax / 2},
                        Case{2 * kRelayChunkMin, 1, kRelayChunkMin}}) {
    EXPECT_EQ(nextChunkSize(c.size, c.read), c.next) << c.size << " after " << c.read;
  }
}

}  // namespace
}  // namespace vexa::socks5
