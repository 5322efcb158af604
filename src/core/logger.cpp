/*
 * Builds each log line complete, with time, tag and escaped message, before handing it to the
 * descriptor in a single call.
 */
#include "core/logger.hpp"

namespace vexa {

std::string escapeControlBytes(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  // The unsigned type matters: as negative signed chars, UTF-8 bytes from 0x80 up would pass the
  // test below 0x20 and be escaped.
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string formatLogLine(const std::tm& t, std::string_view tag, std::string_view message) {
  return fmt::format("[{:02}:{:02}:{:02}] [{}] {}\n", t.tm_hour, t.tm_min, t.tm_sec, tag,
                     escapeControlBytes(message));
}

void Logger::write(std::string_view tag, const std::string& message) const {
  const std::tm local = platform::localTime(std::time(nullptr));
  platform::writeAll(fd_, formatLogLine(local, tag, message));
}

}  // namespace vexa
