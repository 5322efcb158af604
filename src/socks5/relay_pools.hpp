// What a relay direction holds only while bytes move: a buffer for the copy
// between two streams, or a pipe for the kernel's splice between two plain
// sockets. The process keeps a few of each that went back, so a busy
// direction does not allocate per chunk and an idle one holds nothing: an
// idle relay costs its coroutines and sockets alone. The pools are shared by
// the io threads (a lease taken on one thread may end on another, as a
// strand's handlers move between them); a lease costs one short lock.
#pragma once

#include "platform/splice_pipe.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace vexa::socks5 {

// A copy starts with chunks of the smallest size; a read that fills its
// chunk doubles the next one, up to the largest.
inline constexpr std::size_t kRelayChunkMin = 32 * 1024;
inline constexpr std::size_t kRelayChunkMax = 256 * 1024;

// The size asked for a splice pipe; the system may keep it smaller.
inline constexpr std::size_t kRelayPipeCapacity = 256 * 1024;

// The next chunk size after a read of `read` bytes into a chunk of `size`:
// double after a full chunk, halve after one a quarter full or less, always
// between the smallest and the largest size.
std::size_t nextChunkSize(std::size_t size, std::size_t read);

// A buffer borrowed from the pool; it goes back when the lease
// ends or is given back.
class RelayBuffer {
 public:
  RelayBuffer() = default;
  // `size` is one of the chunk sizes (a power of two in the chunk range).
  static RelayBuffer borrow(std::size_t size);

  RelayBuffer(RelayBuffer&& other) noexcept;
  RelayBuffer& operator=(RelayBuffer&& other) noexcept;
  ~RelayBuffer() { giveBack(); }

  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void giveBack();

 private:
  RelayBuffer(std::unique_ptr<char[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// An empty pipe from the pool, or a new one; nothing when the system has no
// splice, no descriptor is left, or the most pipes the relays may hold at
// once are out.
std::optional<platform::SplicePipe> borrowPipe();

// Ends the lease of a borrowed pipe. An empty one may go back to the pool;
// one that still holds bytes (never to be delivered) is closed.
void returnPipe(platform::SplicePipe pipe, bool empty);

}  // namespace vexa::socks5
