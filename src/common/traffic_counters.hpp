// Process-wide counters of live relays, changed and read atomically:
// raised when a TCP relay or a UDP session starts, lowered once when it ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa {

inline std::atomic<int64_t> activeTCPTunnels{0};
inline std::atomic<int64_t> activeUDPSessions{0};

}  // namespace vexa
