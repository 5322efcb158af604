// curl as the SOCKS5 client of the listener. The server here has no route
// for a CONNECT yet and closes the connection without a reply, so curl
// fails; what the test checks is the negotiation curl went through, from the
// server's log lines.
#include "listener_fixture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vexa::socks5 {
namespace {

using CurlClient = test::Socks5Listener;

// True when an executable `name` is on PATH.
bool onPath(std::string_view name) { return !test::findOnPath(name).empty(); }

// Runs `args` with no input and no output, killed after 30 seconds by
// timeout(1); the exit status (124 or more when it was killed), or -1.
int runBounded(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "-k", "5", "30"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "timeout", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CurlClient, NegotiatesWithTheListener) {
  // Both are part of the test machine (scripts/bootstrap installs curl):
  // without them this test fails, it is not skipped.
  ASSERT_TRUE(onPath("curl") && onPath("timeout")) << "curl or timeout(1) not on PATH";
  start(makeServer());
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);

  struct Case {
    const char* proxyOption;
    const char* url;
    const char* logLine;
  };
  const Case cases[] = {
      // The host name goes to the proxy as it is (address type 3).
      {"--socks5-hostname", "http://example.test:80/", "CONNECT example.test:80"},
      // Literal addresses go as address types 1 and 4.
      {"--socks5", "http://127.0.0.1:9/", "CONNECT 127.0.0.1:9"},
      {"--socks5", "http://[::1]:9/", "CONNECT [::1]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxyOption) + " " + c.url);
    const auto handshakes = log_.count("[DEBUG] SOCKS5 handshake completed");
    // -q: no curlrc; --noproxy "": the proxy is used whatever NO_PROXY says.
    const int status = runBounded({"curl", "-q", "--silent", "--noproxy", "", "--max-time", "20",
                                   c.proxyOption, proxy, c.url});
    EXPECT_NE(status, 0) << "curl got an answer through a server that has no route";
    EXPECT_NE(status, -1) << "curl did not run";
    EXPECT_LT(status, 124) << "curl was killed by the time limit";
    EXPECT_NE(status, 28) << "curl timed out";
    EXPECT_TRUE(log_.waitFor(std::string("[DEBUG] SOCKS5 request: ") + c.logLine));
    EXPECT_EQ(log_.count("[DEBUG] SOCKS5 handshake completed"), handshakes + 1);
  }
}

}  // namespace
}  // namespace vexa::socks5
