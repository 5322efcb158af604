/*
 * Feeds prepared text through a pipe to check how console input is cut into lines, trimmed, and
 * marked as ended.
 */
#include "app/console_input.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vexa::app {
namespace {

// A console whose input is `text`, already complete (the writer is closed).
class PipedConsole {
 public:
  explicit PipedConsole(const std::string& text) {
    EXPECT_EQ(pipe(fds_), 0);
    // The whole text is written before anyone reads, so it must fit in the pipe's buffer or this
    // call would block.
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds_[1]);
  }
  ~PipedConsole() { close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

TEST(ConsoleInput, AnswersPipedInOnePieceReachTheirPrompts) {
  PipedConsole piped("2\n  secret code \r\n\n");
  ConsoleInput console(piped.fd());
  EXPECT_EQ(console.readLine(), "2");
  EXPECT_EQ(console.readLine(), "secret code");
  EXPECT_EQ(console.readLine(), "");
  // The third line is empty but had its own line feed, so input is not over yet. The fourth read
  // finds nothing, and it too returns an empty string: atEnd() is what tells the two apart.
  EXPECT_FALSE(console.atEnd());
  EXPECT_EQ(console.readLine(), "");
  EXPECT_TRUE(console.atEnd());
}

TEST(ConsoleInput, EndOfInputGivesWhatWasRead) {
  PipedConsole piped("3\t");
  ConsoleInput console(piped.fd());
  EXPECT_EQ(console.readLine(), "3");
  EXPECT_TRUE(console.atEnd());
  EXPECT_EQ(console.readLine(), "");
}

TEST(ConsoleInput, TrimsBlanksCarriageReturnsAndLineFeeds) {
  EXPECT_EQ(trimLine(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimLine("\r\n"), "");
  EXPECT_EQ(trimLine("x"), "x");
}

}  // namespace
}  // namespace vexa::app
