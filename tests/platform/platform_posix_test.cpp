// The POSIX side of the platform layer: what only POSIX systems do, or
// what is read back through POSIX calls.
#include "platform/broken_pipe.hpp"
#include "platform/console.hpp"
#include "platform/datagram_send.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/processor_count.hpp"
#include "platform/socket_options.hpp"
#include "platform/temp_dir.hpp"
#include "platform/termination_signals.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::platform {
namespace {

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

// The pool of io threads is sized by this count: it follows the affinity
// mask (here the calling thread's, which is what a process started under
// taskset has), not the machine's processor count.
TEST(ProcessorCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableProcessorCount(), static_cast<unsigned>(CPU_COUNT(&saved)));
  EXPECT_LE(usableProcessorCount(), std::max(std::thread::hardware_concurrency(), 1u));

  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = usableProcessorCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace vexa::platform
