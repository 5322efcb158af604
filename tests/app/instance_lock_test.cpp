/*
 * Checks that a lock file in a given directory admits one holder at a time, across processes and
 * within one, and that failures keep their cause. Every test works in its own temporary directory,
 * which is removed afterwards.
 */
#include "app/instance_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::app {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vexa-lock-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether a separate process could take the lock now.
  bool otherProcessCanLock() {
    const pid_t pid = fork();
    if (pid == 0) {
      auto lock = acquireLock(dir_);
      // The exit status carries the answer back. _exit skips the exit handlers and buffered output
      // copied from the parent, and the child's lock ends with its process, so a successful probe
      // leaves nothing held.
      _exit(lock.ok() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
};

TEST_F(InstanceLockTest, CreatesTheFileOwnerOnlyAndLeavesItEmpty) {
  {
    auto lock = acquireLock(dir_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "vexa_proxy.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_TRUE(fs::exists(dir_ / "vexa_proxy.lock")) << "the file is never deleted";
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  {
    auto first = acquireLock(dir_);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(otherProcessCanLock());
    auto second = acquireLock(dir_);  // another descriptor in this process: refused too
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another instance is already running");
  }
  // The closing brace above destroyed the first lock, and that alone frees it; the file itself
  // stays.
  EXPECT_TRUE(otherProcessCanLock());
}

TEST_F(InstanceLockTest, FailureToLockIsWrapped) {
  // The directory is not created on demand. The message gains a prefix, but code() still yields
  // the system's error from the wrapped cause.
  auto lock = acquireLock(dir_ / "missing-directory");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message().rfind("failed to acquire lock: ", 0), 0u)
      << lock.error().message();
  ASSERT_NE(lock.error().cause(), nullptr);
  EXPECT_EQ(lock.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vexa::app
