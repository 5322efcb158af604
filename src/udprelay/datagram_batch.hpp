// A set of datagram slots for batched receives, each with a buffer of its
// own carved from one block. The block is left uninitialised, so the pages
// of a slot that no datagram reached stay untouched, and cost no memory.
#pragma once

#include "platform/datagram_batch.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::udprelay {

class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t slotBytes)
      : block_(new uint8_t[count * slotBytes]), slots_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      slots_[i].buffer = std::span<uint8_t>(block_.get() + i * slotBytes, slotBytes);
    }
  }

  std::span<platform::DatagramSlot> slots() { return slots_; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  std::vector<platform::DatagramSlot> slots_;
};

}  // namespace vexa::udprelay
