/*
 * Checks the text that Logger writes and that formatLogLine builds. Tests of a whole Logger give
 * it the write end of a pipe and read the lines back, while tests of exact text call formatLogLine
 * with a fixed time and so do not depend on the clock.
 */
#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <unistd.h>

namespace vexa {
namespace {

// Captures what a Logger writes, through a pipe.
class CapturedLog {
 public:
  // Without O_NONBLOCK the loop in text() would hang: the write end stays open in this object, so
  // an emptied pipe would block the read and never report end of file.
  CapturedLog() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~CapturedLog() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Reading drains the pipe, so a second call returns only what was logged since the first. Tests
  // that check the text more than once keep a copy.
  std::string text() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fds_[2];
};

TEST(Logger, LineFormatForEveryLevel) {
  CapturedLog log;
  Logger logger(true, log.fd());
  logger.Info("one {}", 1);
  logger.Error("two");
  logger.Success("three");
  logger.Warn("four");
  logger.Debug("five");
  const std::regex expected(
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[INFO\\] one 1\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[ERROR\\] two\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[OK\\] three\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[WARN\\] four\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[DEBUG\\] five\n");
  // regex_match must cover the whole text, so an extra, missing or reordered line fails too.
  EXPECT_TRUE(std::regex_match(log.text(), expected));
}

TEST(Logger, DebugLinesOnlyWhenSwitchedOn) {
  CapturedLog log;
  Logger logger(false, log.fd());
  logger.Debug("hidden {}", 1);
  logger.Info("shown");
  const std::string text = log.text();
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  EXPECT_NE(text.find("[INFO] shown\n"), std::string::npos);
}

TEST(Logger, TimeStampHasTwoDigitFields) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(formatLogLine(t, "OK", "done"), "[09:05:07] [OK] done\n");
}

// The braces and percent signs come from an argument, not from the format string, so they must not
// be expanded a second time.
TEST(Logger, ArgumentsArePrintedLiterally) {
  CapturedLog log;
  Logger logger(false, log.fd());
  logger.Info("target {}", "%d {} 100%");
  EXPECT_NE(log.text().find("] [INFO] target %d {} 100%\n"), std::string::npos);
}

// CR and LF turn into the visible characters \x0d and \x0a, so the text after them stays on the
// same line and cannot pass for an entry of its own. Tab and DEL are escaped as well, while the
// UTF-8 bytes of the Cyrillic word pass unchanged.
TEST(Logger, ControlBytesCannotSplitOrForgeALine) {
  std::tm t{};
  EXPECT_EQ(formatLogLine(t, "DEBUG", "SOCKS5 request: CONNECT a\r\n[00:00:00] [OK] b:80"),
            "[00:00:00] [DEBUG] SOCKS5 request: CONNECT a\\x0d\\x0a[00:00:00] [OK] b:80\n");
  EXPECT_EQ(formatLogLine(t, "INFO", "tab\there, del\x7f, Москва"),
            "[00:00:00] [INFO] tab\\x09here, del\\x7f, Москва\n");
}

// Descriptor -1 is never open, so the write fails.
TEST(Logger, AFailedWriteIsIgnored) {
  Logger logger(false, -1);
  logger.Error("nowhere to go");  // must simply return
}

}  // namespace
}  // namespace vexa
