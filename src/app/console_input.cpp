/*
 * Cuts raw input into lines: readLine serves from pending_ first and reads the descriptor only
 * when no whole line is held there.
 */
#include "app/console_input.hpp"

namespace vexa::app {

std::string trimLine(std::string text) {
  constexpr const char* kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ConsoleInput::readLine() {
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      // Only the returned line and its newline go: "2\n1\n" returns "2" and keeps "1\n".
      pending_.erase(0, newline + 1);
      return trimLine(std::move(line));
    }
    if (atEnd_) {
      std::string rest = std::move(pending_);
      pending_.clear();
      return trimLine(std::move(rest));
    }
    const std::string chunk = platform::readSome(fd_);
    if (chunk.empty()) {
      // The next pass then returns an unfinished last line, if there is one.
      atEnd_ = true;
      continue;
    }
    pending_ += chunk;
  }
}

}  // namespace vexa::app
