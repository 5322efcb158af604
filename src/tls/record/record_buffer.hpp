// The buffer records are written into. A record writer fills every byte it
// adds to its output (the header, then the content and what protects it),
// so a std::vector<uint8_t> that zeroes each byte as it grows would make a
// pass over every record for nothing: RecordBuffer is a std::vector whose
// growth (resize) leaves the new bytes as they are. Everything else, copies
// and insertions included, behaves as for std::vector<uint8_t>.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa::tls {

// std::allocator, with value-initialisation (construct without arguments)
// replaced by default-initialisation: nothing, for bytes.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RecordBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace vexa::tls
