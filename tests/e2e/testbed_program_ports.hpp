// The ports built into vexa-proxy-testbed: the service addresses it is given
// in tests/e2e/CMakeLists.txt and the local ports of testbed_config.json.
// The tests that run it start a testbed on the first two and reach the
// program on the others.
#pragma once

#include <cstdint>

namespace vexa::test {

inline constexpr uint16_t kCentralPort = 27443;
inline constexpr uint16_t kDohPort = 27444;
inline constexpr uint16_t kSocksPort = 27080;
inline constexpr uint16_t kUdpPort = 27081;
inline constexpr uint16_t kControlPort = 27082;

}  // namespace vexa::test
