// Helpers of the SOCKS5 tests: byte scripts written in hex, and a logger
// whose lines the test reads back.
#pragma once

#include "app/logger.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vexa::test {

// Bytes from hex text, "05 01 00"; blanks and '|' (a field separator for the
// reader) are skipped.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("hex digit");
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// A debug-enabled Logger writing into a pipe, and the lines read back from
// it with their "[HH:MM:SS] " prefix checked and removed: "[DEBUG] text".
class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const app::Logger& logger() const { return logger_; }

  // Every line logged so far.
  const std::vector<std::string>& lines() {
    drain(0);
    return lines_;
  }

  // Lines logged since the last call of take(), which forgets them.
  std::vector<std::string> take() {
    drain(0);
    std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 lines_.end());
    taken_ = lines_.size();
    return out;
  }

  // Waits up to `limit` for a line equal to `line`; true when it came.
  bool waitFor(std::string_view line,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen] == line) return true;
      }
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      drain(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
  }

  std::size_t count(std::string_view line) {
    drain(0);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  // Reads what the pipe holds, waiting up to `timeoutMs` for the first byte.
  void drain(int timeoutMs) {
    pollfd p{pipe_.fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_.fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      partial_.append(buffer, static_cast<std::size_t>(n));
    }
    static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\] )");
    for (std::size_t eol; (eol = partial_.find('\n')) != std::string::npos;) {
      std::string line = partial_.substr(0, eol);
      partial_.erase(0, eol + 1);
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      lines_.push_back(line.size() >= 11 ? line.substr(11) : line);
    }
  }

  struct Pipe {
    int fds[2];
    Pipe() {
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  };

  Pipe pipe_;  // before logger_, which writes into it
  app::Logger logger_{true, pipe_.fds[1]};
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

}  // namespace vexa::test
