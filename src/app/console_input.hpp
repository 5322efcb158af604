// Lines typed at the console (or piped in). Input that arrives ahead of a
// prompt, several answers in one piece among it, is kept for the next read
// instead of being dropped, so piped answers reach the prompts they are for.
#pragma once

#include "platform/console.hpp"

#include <string>

namespace vexa::app {

class ConsoleInput {
 public:
  explicit ConsoleInput(int fd = platform::kStandardInput) : fd_(fd) {}

  // Reads one line and returns it without white space at either end. At
  // the end of input, returns what was read before it (possibly empty) and
  // atEnd() is true until a later read brings something; the next call
  // reads again (a console's user may go on typing).
  std::string readLine();

  bool atEnd() const { return atEnd_; }

 private:
  int fd_;
  std::string pending_;  // read from the descriptor, not yet returned
  bool atEnd_ = false;  // the last read met the end of input
};

// `text` without white space at either end: ASCII's blanks and line ends
// (CR and LF among them) and Unicode's other white space, in UTF-8.
std::string trimLine(std::string text);

}  // namespace vexa::app
