#include "app/console_input.hpp"

#include <gtest/gtest.h>

#include <pty.h>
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

// At a terminal the end of input (Ctrl+D on an empty line) ends one read:
// the next prompt reads what the user types after it.
TEST(ConsoleInput, ATerminalsEndOfInputEndsOneReadOnly) {
  int terminal = -1;
  int program = -1;
  ASSERT_EQ(openpty(&terminal, &program, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(write(terminal, "\x04", 1), 1);
  ASSERT_EQ(write(terminal, "1\n", 2), 2);
  ConsoleInput console(program);
  EXPECT_EQ(console.readLine(), "");
  EXPECT_TRUE(console.atEnd());
  EXPECT_EQ(console.readLine(), "1");
  EXPECT_FALSE(console.atEnd());
  close(terminal);
  close(program);
}

TEST(ConsoleInput, TrimsWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t a b \r\n", "a b"},
      {"\r\n", ""},
      {"x", "x"},
      {"\v\fcode\f", "code"},
      // No-break space, ideographic space, narrow no-break space, NEL.
      {"\xC2\xA0" "CODE-1\xC2\xA0", "CODE-1"},
      {"\xE3\x80\x80\xE2\x80\xAF" "2\xC2\x85\r\n", "2"},
      {"\xE2\x80\x80\xE2\x80\x8A", ""},
      // Inside the text, and characters that only share bytes with white
      // space (a dagger, a lone continuation byte, a cut sequence), stay.
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"\xE2\x80\xA0x\xE2\x80\xA0", "\xE2\x80\xA0x\xE2\x80\xA0"},
      {"\xA0x\xC2", "\xA0x\xC2"},
      {"\xC2 ", "\xC2"},
  };
  for (const auto& [line, trimmed] : cases) {
    SCOPED_TRACE(::testing::PrintToString(line));
    EXPECT_EQ(trimLine(line), trimmed);
  }
}

}  // namespace
}  // namespace vexa::app
