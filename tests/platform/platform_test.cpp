// The POSIX side of the platform layer, where the rest of the tests do not
// already reach it (the lock through app/instance_lock, the console through
// the logger and console input tests, the trust store through the
// certificate verifier tests).
#include "platform/broken_pipe.hpp"
#include "platform/console.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/datagram_send.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/ip_literal.hpp"
#include "platform/socket_options.hpp"
#include "platform/temp_dir.hpp"
#include "platform/termination_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vexa::platform {
namespace {

TEST(IpLiteral, TakesOnlyTheStrictForms) {
  struct Case {
    const char* text;
    size_t length;  // 0: not a literal
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::1", 16, "::1"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"::ffff:1.2.3.4", 16, "::ffff:1.2.3.4"},
      {"1.2.3", 0, nullptr},        // shortened IPv4
      {"01.2.3.4", 0, nullptr},     // a leading zero (octal elsewhere)
      {"256.1.1.1", 0, nullptr},
      {"1.2.3.4 ", 0, nullptr},
      {"fe80::1%1", 0, nullptr},    // a zone
      {"[::1]", 0, nullptr},        // brackets are the caller's to strip
      {"example.com", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseIpLiteral(c.text);
    if (c.length == 0) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->length, c.length);
    EXPECT_EQ(ipLiteralText(std::span(parsed->bytes.data(), parsed->length)), c.canonical);
  }
  // A NUL inside the view ends nothing early: the text is not a literal.
  EXPECT_FALSE(parseIpLiteral(std::string_view("1.2.3.4\0x", 9)));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(ipLiteralText(five));
}

class TemporaryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(TemporaryDirectory, IsTmpdirWhenSetAndNotEmptyElseTmp) {
  setenv("TMPDIR", "/var/tmp/vexa-test", 1);
  EXPECT_EQ(temporaryDirectory(), "/var/tmp/vexa-test");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), "/tmp");
}

TEST(Console, PassesBytesThroughUnchangedAndEndsWithAnEmptyRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "╔══ Выберите город ══╗\n\x01\xff";
  writeAll(fds[1], text);
  ::close(fds[1]);
  std::string got;
  for (std::string piece; !(piece = readSome(fds[0])).empty();) got += piece;
  EXPECT_EQ(got, text);
  EXPECT_EQ(readSome(fds[0]), "") << "the end stays the end";
  ::close(fds[0]);
  writeAll(-1, "a closed descriptor is ignored");
}

// The console writes of a process whose standard output was closed by its
// reader fail and are ignored, once the process ignores SIGPIPE; without
// that, the first such write ends the process. Run in a child process, so
// that this one keeps its own disposition.
TEST(BrokenPipe, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto writeToClosedPipe = [](bool ignore) {
    std::signal(SIGPIPE, SIG_DFL);
    if (ignore) ignoreBrokenPipeSignal();
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(3);
    ::close(fds[0]);
    writeAll(fds[1], "nobody reads this\n");
    writeAll(fds[1], "nor this\n");
    std::_Exit(0);
  };
  EXPECT_EXIT(writeToClosedPipe(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeToClosedPipe(false), ::testing::KilledBySignal(SIGPIPE), "")
      << "the disposition the fix changes";
}

// Lowers this process's soft limit for the test and puts it back after; the
// hard limit is never touched (a process cannot raise it again).
class DescriptorLimit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &original_); }
  rlimit original_{};
};

TEST_F(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit lowered = original_;
  lowered.rlim_cur = original_.rlim_max == RLIM_INFINITY || original_.rlim_max > 512
                         ? 256
                         : original_.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_max, original_.rlim_max) << "the hard limit stays";
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(*raised, static_cast<uint64_t>(now.rlim_cur));
  if (original_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, original_.rlim_max);
  } else {
    EXPECT_GT(now.rlim_cur, lowered.rlim_cur);
  }
  // At the hard limit already: nothing changes.
  EXPECT_EQ(raiseDescriptorLimit(), raised);
}

// The local time of an instant in zones east and west of UTC (POSIX zone
// texts, so no zone database is needed): the fields of the zone's wall
// clock, not those of UTC.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, IsTheWallClockOfTheZone) {
  // 2023-11-14 22:13:20 UTC.
  const std::time_t at = 1'700'000'000;
  const struct {
    const char* zone;
    int mday, wday, yday, hour, min;
  } cases[] = {
      {"UTC0", 14, 2, 317, 22, 13},
      {"VXT-5:30", 15, 3, 318, 3, 43},  // UTC+5:30: the next day
      {"VXT+8", 14, 2, 317, 14, 13},    // UTC-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    const std::tm got = localTime(at);
    EXPECT_EQ(got.tm_year, 123);
    EXPECT_EQ(got.tm_mon, 10);
    EXPECT_EQ(got.tm_mday, c.mday);
    EXPECT_EQ(got.tm_wday, c.wday);
    EXPECT_EQ(got.tm_yday, c.yday);
    EXPECT_EQ(got.tm_hour, c.hour);
    EXPECT_EQ(got.tm_min, c.min);
    EXPECT_EQ(got.tm_sec, 20);
  }
}

TEST(TerminationSignals, AreInterruptAndTerminate) {
  EXPECT_EQ(terminationSignals(), (std::vector<int>{SIGINT, SIGTERM}));
}

TEST(SocketOptions, SetWhatTheSystemReadsBack) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::v4());
  error_code ec;
  allowListenerAddressReuse(listener, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::ip::tcp::acceptor::reuse_address reuse;
  listener.get_option(reuse);
  EXPECT_TRUE(reuse.value());
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen();

  asio::ip::tcp::socket socket(io);
  socket.connect(listener.local_endpoint());
  setKeepAliveIdle(socket, std::chrono::seconds(37));
  int idle = 0;
  socklen_t size = sizeof idle;
  ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  EXPECT_EQ(idle, 37);
}

TEST(DatagramSend, ReachesTheAddressedAndTheConnectedPeer) {
  asio::io_context io;
  asio::ip::udp::socket receiver(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket sender(io, {asio::ip::address_v4::loopback(), 0});
  keepReceivingAfterPortUnreachable(sender);  // nothing to do here; must not disturb

  const auto to = receiver.local_endpoint();
  ASSERT_FALSE(sendDatagram(sender.native_handle(), "one", 3, to.data(), to.size()));
  ASSERT_FALSE(trySendDatagram(sender.native_handle(), "once", 4, to.data(), to.size()));
  sender.connect(to);
  ASSERT_FALSE(sendDatagram(sender.native_handle(), "two!", 4));
  ASSERT_FALSE(trySendDatagram(sender.native_handle(), "twice", 5));

  char buffer[16];
  for (const char* expected : {"one", "once", "two!", "twice"}) {
    EXPECT_EQ(std::string(buffer, receiver.receive(asio::buffer(buffer))), expected);
  }

  receiver.close();
  sender.close();
  EXPECT_EQ(sendDatagram(-1, "x", 1), error_code(EBADF, boost::system::system_category()));
}

TEST(DatagramSend, GivesUpOnAPeerThatLeavesTheSendBufferFull) {
  // A local datagram pair stands in for a peer that stops reading: unlike a
  // UDP socket on loopback, whose sends the kernel never holds back, its
  // sender finds the buffer full once the receiver's queue is.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  const std::string datagram(1200, 'x');
  error_code last;
  for (int sent = 0; sent < 100'000 && !last; ++sent) {
    last = sendDatagram(pair[0], datagram.data(), datagram.size());
  }
  EXPECT_EQ(last, error_code(asio::error::timed_out));
  EXPECT_EQ(trySendDatagram(pair[0], datagram.data(), datagram.size()),
            error_code(asio::error::would_block));

  // Room again once the receiver reads.
  char buffer[2048];
  while (::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  EXPECT_FALSE(trySendDatagram(pair[0], datagram.data(), datagram.size()));
  EXPECT_FALSE(sendDatagram(pair[0], datagram.data(), datagram.size()));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(DatagramBatch, TakesWhatIsQueuedAndSendsARunToEachAddress) {
  asio::io_context io;
  asio::ip::udp::socket relay(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket first(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket second(io, {asio::ip::address_v4::loopback(), 0});
  const auto at = relay.local_endpoint();

  std::size_t received = 99;
  std::vector<uint8_t> storage(4 * 8);
  std::vector<DatagramSlot> slots(4);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buffer = std::span<uint8_t>(storage.data() + i * 8, 8);
  }
  EXPECT_EQ(receiveDatagrams(relay.native_handle(), slots, received),
            error_code(asio::error::would_block));
  EXPECT_EQ(received, 0u);

  // Five queued for four slots: the first four in order, one cut to its
  // slot, with their senders; the fifth on the next call. An empty datagram
  // is a datagram.
  first.send_to(asio::buffer(std::string("one")), at);
  second.send_to(asio::buffer(std::string("a datagram too long")), at);
  first.send_to(asio::buffer(std::string()), at);
  second.send_to(asio::buffer(std::string("four")), at);
  first.send_to(asio::buffer(std::string("five")), at);
  ASSERT_FALSE(receiveDatagrams(relay.native_handle(), slots, received));
  ASSERT_EQ(received, 4u);
  const auto text = [&](std::size_t i) {
    return std::string(reinterpret_cast<const char*>(slots[i].buffer.data()), slots[i].size);
  };
  EXPECT_EQ(text(0), "one");
  EXPECT_EQ(text(1), "a datagr");
  EXPECT_EQ(text(2), "");
  EXPECT_EQ(text(3), "four");
  EXPECT_EQ(slots[0].address, first.local_endpoint());
  EXPECT_EQ(slots[1].address, second.local_endpoint());
  EXPECT_EQ(slots[3].address, second.local_endpoint());
  ASSERT_FALSE(receiveDatagrams(relay.native_handle(), slots, received));
  ASSERT_EQ(received, 1u);
  EXPECT_EQ(text(0), "five");

  // A run to two addresses, then one to the connected peer.
  std::string a = "to first", b = "to second", c = "connected";
  std::vector<DatagramSlot> run(3);
  run[0] = {std::span(reinterpret_cast<uint8_t*>(a.data()), a.size()), a.size(), first.local_endpoint()};
  run[1] = {std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()), b.size(), second.local_endpoint()};
  run[2] = {std::span(reinterpret_cast<uint8_t*>(c.data()), c.size()), 4, first.local_endpoint()};
  std::size_t sent = 0;
  ASSERT_FALSE(sendDatagrams(relay.native_handle(), std::span(run).first(3), false, sent));
  EXPECT_EQ(sent, 3u);
  char buffer[32];
  EXPECT_EQ(std::string(buffer, first.receive(asio::buffer(buffer))), "to first");
  EXPECT_EQ(std::string(buffer, first.receive(asio::buffer(buffer))), "conn");
  EXPECT_EQ(std::string(buffer, second.receive(asio::buffer(buffer))), "to second");
  relay.connect(second.local_endpoint());
  ASSERT_FALSE(sendDatagrams(relay.native_handle(), std::span(run).first(1), true, sent));
  EXPECT_EQ(std::string(buffer, second.receive(asio::buffer(buffer))), "to first");

  relay.close();
  EXPECT_EQ(receiveDatagrams(-1, slots, received), error_code(EBADF, boost::system::system_category()));
  EXPECT_EQ(sendDatagrams(-1, run, false, sent), error_code(EBADF, boost::system::system_category()));
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace vexa::platform
