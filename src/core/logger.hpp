// The console logger: one line per event on standard output,
// "[HH:MM:SS] [TAG] message", each line handed over in one write so that
// lines of different tasks never split one another. Debug lines are written
// only when the configuration switches them on.
#pragma once

#include "platform/console.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace vexa {

class Logger {
 public:
  // `fd` is where lines go: standard output, except in tests.
  explicit Logger(bool debug, int fd = platform::kStandardOutput) : debug_(debug), fd_(fd) {}

  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    write("INFO", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    write("ERROR", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Success(fmt::format_string<Args...> f, Args&&... args) const {
    write("OK", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    write("WARN", fmt::format(f, std::forward<Args>(args)...));
  }
  // Returns before reading the clock or formatting when debug is off.
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (!debug_) return;
    write("DEBUG", fmt::format(f, std::forward<Args>(args)...));
  }

  bool debugEnabled() const { return debug_; }

 private:
  void write(std::string_view tag, const std::string& message) const;

  bool debug_;
  int fd_;
};

// "[HH:MM:SS] [TAG] message\n" for the given local time. Control bytes of
// the message (line ends among them, which outside input such as a target
// name or a server's answer may hold) are written as \xNN, so that every
// event stays one line and no input can forge a line of its own.
std::string formatLogLine(const std::tm& localTime, std::string_view tag, std::string_view message);

// `message` with bytes below 0x20 and 0x7f written as \xNN.
std::string escapeControlBytes(std::string_view message);

}  // namespace vexa
