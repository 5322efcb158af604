// The console logger: one line per event on standard output,
// "[HH:MM:SS] [TAG] message", each line handed over in one write so that
// lines of different tasks never split one another. Debug lines are written
// only when the configuration switches them on.
#pragma once

#include "platform/console.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

namespace vexa {

class Logger {
 public:
  // `fd` is where lines go: standard output, except in tests.
  explicit Logger(bool debug, int fd = platform::kStandardOutput) : debug_(debug), fd_(fd) {}

  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    log("INFO", f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    log("ERROR", f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Success(fmt::format_string<Args...> f, Args&&... args) const {
    log("OK", f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    log("WARN", f, std::forward<Args>(args)...);
  }
  // Returns before reading the clock or formatting when debug is off.
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (!debug_) return;
    log("DEBUG", f, std::forward<Args>(args)...);
  }

  // False when Debug lines are dropped: a caller whose arguments cost
  // something to compute (a system call, a text built for the line) asks
  // first.
  bool debugEnabled() const { return debug_; }

 private:
  // The message is formatted into a buffer on the stack, which a usual line
  // does not outgrow.
  template <typename... Args>
  void log(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) const {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), f, std::forward<Args>(args)...);
    write(tag, std::string_view(message.data(), message.size()));
  }
  void write(std::string_view tag, std::string_view message) const;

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
