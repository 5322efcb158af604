#include "platform/processor_count.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace vexa::platform {

// The mask covers the process's processor group, which is where its threads
// run unless they are moved to another group one by one.
unsigned usableProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace vexa::platform
