#include "socks5/relay_pools.hpp"

#include <array>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::socks5 {

namespace {

// Per size class (32, 64, 128, 256 KiB): the process keeps at most about
// 4 MiB of buffers and a few descriptors it does not use.
constexpr std::size_t kBuffersKeptPerSize = 8;
constexpr std::size_t kPipesKept = 16;
// Pipes lent out at once: each holds two descriptors and, while its
// destination does not take them, up to a pipe's capacity of the kernel's
// memory. Past this many busy directions (destinations that stall hold
// theirs), the next ones copy through buffers instead.
constexpr std::size_t kPipesLentAtMost = 256;
constexpr std::size_t kSizeClasses =
    std::countr_zero(kRelayChunkMax) - std::countr_zero(kRelayChunkMin) + 1;

struct Pools {
  std::mutex mutex;  // held for a push or a pop alone
  std::array<std::vector<std::unique_ptr<char[]>>, kSizeClasses> buffers;
  std::vector<platform::SplicePipe> pipes;
  std::size_t pipesLent = 0;
};

// Never destroyed: a relay's lease may end after the program's static
// objects went (a frame destroyed at exit). Thread-local pools would need a
// destructor at each thread's end, which MinGW's emulated thread-local
// storage runs after freeing the storage.
Pools& pools() {
  static Pools* const shared = new Pools;
  return *shared;
}

std::size_t sizeClass(std::size_t size) {
  return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(kRelayChunkMin));
}

}  // namespace

std::size_t nextChunkSize(std::size_t size, std::size_t read) {
  if (read >= size && size < kRelayChunkMax) return size * 2;
  if (read <= size / 4 && size > kRelayChunkMin) return size / 2;
  return size;
}

RelayBuffer RelayBuffer::borrow(std::size_t size) {
  {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    auto& free = p.buffers[sizeClass(size)];
    if (!free.empty()) {
      RelayBuffer lease(std::move(free.back()), size);
      free.pop_back();
      return lease;
    }
  }
  return RelayBuffer(std::make_unique_for_overwrite<char[]>(size), size);
}

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

RelayBuffer& RelayBuffer::operator=(RelayBuffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void RelayBuffer::giveBack() {
  if (!data_) return;
  {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    auto& free = p.buffers[sizeClass(size_)];
    if (free.size() < kBuffersKeptPerSize) free.push_back(std::move(data_));
  }
  data_.reset();
  size_ = 0;
}

std::optional<platform::SplicePipe> borrowPipe() {
  {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    if (p.pipesLent >= kPipesLentAtMost) return std::nullopt;
    ++p.pipesLent;
    if (!p.pipes.empty()) {
      auto pipe = std::move(p.pipes.back());
      p.pipes.pop_back();
      return pipe;
    }
  }
  auto pipe = platform::SplicePipe::open(kRelayPipeCapacity);
  if (!pipe) {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    --p.pipesLent;
  }
  return pipe;
}

void returnPipe(platform::SplicePipe pipe, bool empty) {
  auto& p = pools();
  std::lock_guard lock(p.mutex);
  --p.pipesLent;
  if (empty && p.pipes.size() < kPipesKept) p.pipes.push_back(std::move(pipe));
}

}  // namespace vexa::socks5
