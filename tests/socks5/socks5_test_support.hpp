// Helpers of the SOCKS5 tests: byte scripts written in hex, and a logger
// whose lines the test reads back.
#pragma once

#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// A debug-enabled Logger writing into a file of its own, and the lines read
// back from it with their "[HH:MM:SS] " prefix checked and removed:
// "[DEBUG] text". A file never holds a writer back, however many lines a
// test makes, and reads the same on every platform.
class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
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
  // Takes what was written since the last call; the caller holds mutex_.
  void drain() {
    char buffer[4096];
    for (;;) {
      file_.reader.read(buffer, sizeof buffer);
      const auto n = file_.reader.gcount();
      if (n <= 0) break;
      partial_.append(buffer, static_cast<std::size_t>(n));
    }
    file_.reader.clear();  // past the end for now; the logger writes on
    static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\] )");
    for (std::size_t eol; (eol = partial_.find('\n')) != std::string::npos;) {
      std::string line = partial_.substr(0, eol);
      partial_.erase(0, eol + 1);
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      lines_.push_back(line.size() >= 11 ? line.substr(11) : line);
    }
  }

  // The file, written through a descriptor (in binary mode: the line ends
  // as logged) and read through a stream of its own; removed at the end.
  struct File {
    std::filesystem::path path;
    std::FILE* writer;
    std::ifstream reader;
    File()
        : path(std::filesystem::temp_directory_path() /
               ("vexa-log-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".txt")),
          writer(std::fopen(path.string().c_str(), "wb")),
          reader(path, std::ios::binary) {
      if (writer == nullptr || !reader) throw std::runtime_error("log file");
    }
    ~File() {
      reader.close();
      std::fclose(writer);
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };

  File file_;  // before logger_, which writes into it
  Logger logger_{true, fileno(file_.writer)};
  std::mutex mutex_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

}  // namespace vexa::test
