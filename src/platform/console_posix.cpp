#include "platform/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace vexa::platform {

void prepareConsole() {}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readSome(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;  // a signal handler ran; keep waiting
    if (n <= 0) return {};
    return std::string(chunk, static_cast<size_t>(n));
  }
}

std::tm localTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

}  // namespace vexa::platform
