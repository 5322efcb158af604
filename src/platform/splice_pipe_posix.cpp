#include "platform/splice_pipe.hpp"

#include "platform/broken_pipe.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vexa::platform {

struct SpliceCalls {
#ifdef __linux__
  static SpliceResult move(int from, int to, std::size_t limit) {
    for (;;) {
      const ssize_t n =
          ::splice(from, nullptr, to, nullptr, limit, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) return {static_cast<std::size_t>(n), false, {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, {}};
      return {0, false, error_code(errno, asio::error::get_system_category())};
    }
  }
#endif
  static int readEnd(const SplicePipe& pipe) { return pipe.readEnd_; }
  static int writeEnd(const SplicePipe& pipe) { return pipe.writeEnd_; }
};

std::optional<SplicePipe> SplicePipe::open(std::size_t capacity) {
#ifdef __linux__
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  // Without the right to raise it (a user past the system's pipe memory
  // limit), the pipe keeps its default size; it still works, in smaller
  // steps.
  int size = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  if (size < 0) size = ::fcntl(ends[1], F_GETPIPE_SZ);
  if (size <= 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::nullopt;
  }
  return SplicePipe(ends[0], ends[1], static_cast<std::size_t>(size));
#else
  (void)capacity;
  return std::nullopt;
#endif
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(other.capacity_) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    close();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
    capacity_ = other.capacity_;
  }
  return *this;
}

SplicePipe::~SplicePipe() { close(); }

void SplicePipe::close() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
}

SpliceResult spliceFromSocket(asio::ip::tcp::socket& source, SplicePipe& pipe,
                              std::size_t limit) {
#ifdef __linux__
  return SpliceCalls::move(source.native_handle(), SpliceCalls::writeEnd(pipe), limit);
#else
  (void)source, (void)pipe, (void)limit;
  return {0, false, asio::error::operation_not_supported};
#endif
}

SpliceResult spliceToSocket(SplicePipe& pipe, asio::ip::tcp::socket& destination,
                            std::size_t limit) {
#ifdef __linux__
  // Unlike send(), splice() cannot be told MSG_NOSIGNAL: a connection the
  // peer closed would raise SIGPIPE. Blocked on the thread (once), it leaves
  // the call failing with EPIPE, also in a process that did not ignore it.
  thread_local const bool signalBlocked = (blockBrokenPipeSignalOnThisThread(), true);
  (void)signalBlocked;
  return SpliceCalls::move(SpliceCalls::readEnd(pipe), destination.native_handle(), limit);
#else
  (void)pipe, (void)destination, (void)limit;
  return {0, false, asio::error::operation_not_supported};
#endif
}

}  // namespace vexa::platform
