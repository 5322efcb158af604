#include "core/logger.hpp"

namespace vexa {
namespace {

void appendEscaped(fmt::memory_buffer& out, std::string_view message) {
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void appendLogLine(fmt::memory_buffer& out, const std::tm& t, std::string_view tag,
                   std::string_view message) {
  fmt::format_to(std::back_inserter(out), "[{:02}:{:02}:{:02}] [{}] ", t.tm_hour, t.tm_min,
                 t.tm_sec, tag);
  appendEscaped(out, message);
  out.push_back('\n');
}

}  // namespace

std::string escapeControlBytes(std::string_view message) {
  fmt::memory_buffer out;
  appendEscaped(out, message);
  return fmt::to_string(out);
}

std::string formatLogLine(const std::tm& t, std::string_view tag, std::string_view message) {
  fmt::memory_buffer out;
  appendLogLine(out, t, tag, message);
  return fmt::to_string(out);
}

void Logger::write(std::string_view tag, std::string_view message) const {
  const std::tm local = platform::localTime(std::time(nullptr));
  fmt::memory_buffer line;
  appendLogLine(line, local, tag, message);
  platform::writeAll(fd_, std::string_view(line.data(), line.size()));
}

}  // namespace vexa
