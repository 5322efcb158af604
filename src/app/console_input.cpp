#include "app/console_input.hpp"

#include <string_view>

namespace vexa::app {

namespace {

// The length of the white space character that starts at `text[at]`, or 0:
// ASCII's blanks and line ends, and Unicode's other white space in UTF-8
// (a no-break space pasted from a web page, say).
std::size_t whiteSpaceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;     // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white space character that ends `text[..end)`, or 0.
std::size_t whiteSpaceBefore(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (whiteSpaceAt(text.substr(0, end), end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string trimLine(std::string text) {
  const std::string_view view(text);
  std::size_t first = 0;
  while (const std::size_t n = whiteSpaceAt(view, first)) first += n;
  std::size_t end = view.size();
  while (end > first) {
    const std::size_t n = whiteSpaceBefore(view, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(view.substr(first, end - first));
}

std::string ConsoleInput::readLine() {
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return trimLine(std::move(line));
    }
    const std::string chunk = platform::readSome(fd_);
    atEnd_ = chunk.empty();
    if (atEnd_) {
      // The end of input ends this read only: at a console (Ctrl+D, Ctrl+Z)
      // the next prompt reads again; a pipe at its end stays there by itself.
      std::string rest = std::move(pending_);
      pending_.clear();
      return trimLine(std::move(rest));
    }
    pending_ += chunk;
  }
}

}  // namespace vexa::app
