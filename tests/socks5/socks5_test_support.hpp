// Helpers of the SOCKS5 tests: byte scripts written in hex, and a logger
// whose lines the test reads back.
#pragma once

#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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
// A thread of its own keeps the pipe empty: a test that makes more lines
// than a pipe holds must not stall the code under test in its logger.
class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    stopReading_ = true;
    reader_.join();
  }

  const Logger& logger() const { return logger_; }

  // Every line logged so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    drain();
    return lines_;
  }

  // Lines logged since the last call of take(), which forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    drain();
    std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 lines_.end());
    taken_ = lines_.size();
    return out;
  }

  // Waits up to `limit` for a line equal to `line`; true when it came.
  bool waitFor(std::string_view line,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (std::size_t seen = 0;;) {
      drain();
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen] == line) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      grown_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::size_t count(std::string_view line) {
    std::lock_guard lock(mutex_);
    drain();
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  void readUntilStopped() {
    while (!stopReading_) {
      pollfd p{pipe_.fds[0], POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      std::lock_guard lock(mutex_);
      drain();
    }
  }

  // Takes what the pipe holds now; the caller holds mutex_.
  void drain() {
    char buffer[4096];
    const auto before = lines_.size();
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
    if (lines_.size() != before) grown_.notify_all();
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
  Logger logger_{true, pipe_.fds[1]};
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
  std::atomic<bool> stopReading_{false};
  std::thread reader_{[this] { readUntilStopped(); }};  // last: starts once the rest exists
};

}  // namespace vexa::test
