// Moving a TCP stream's bytes to another TCP socket inside the kernel, through
// a pipe, without copying them into the process (Linux splice(2)). The relay
// uses it between two plain sockets; where the system has no splice (Windows,
// other POSIX systems) `SplicePipe::open` gives nothing and the relay copies
// through buffers instead.
//
// Both calls move what they can at once and never wait: a socket that has
// nothing to give, or takes nothing more, reports `wouldBlock`. The sockets
// must be in non-blocking mode.
#pragma once

#include "common/asio.hpp"

#include <cstddef>
#include <optional>

namespace vexa::platform {

// One pipe: the bytes taken from a source socket wait here until the
// destination takes them. An empty pipe holds no data pages.
class SplicePipe {
 public:
  // A pipe of at least `capacity` bytes where the system allows it (else of
  // the system's default size), or nothing: no splice here, or no descriptor
  // left.
  static std::optional<SplicePipe> open(std::size_t capacity);

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // What the pipe holds at most, as the system set it.
  std::size_t capacity() const { return capacity_; }

 private:
  friend struct SpliceCalls;
  SplicePipe(int readEnd, int writeEnd, std::size_t capacity)
      : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}
  void close();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t capacity_ = 0;
};

struct SpliceResult {
  std::size_t bytes = 0;    // moved
  bool wouldBlock = false;  // nothing moved: the socket is not ready
  error_code error;         // nothing moved: the call failed
};

// Moves up to `limit` bytes from `source` into the pipe. Zero bytes without
// `wouldBlock` or an error is the source's end of stream.
SpliceResult spliceFromSocket(asio::ip::tcp::socket& source, SplicePipe& pipe, std::size_t limit);

// Moves up to `limit` bytes from the pipe to `destination`.
SpliceResult spliceToSocket(SplicePipe& pipe, asio::ip::tcp::socket& destination,
                            std::size_t limit);

}  // namespace vexa::platform
