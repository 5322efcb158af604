// TLS protocol versions as they appear on the wire.
#pragma once

#include <cstdint>

namespace vexa::tls {

inline constexpr uint16_t kTls10 = 0x0301;
inline constexpr uint16_t kTls11 = 0x0302;
inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

}  // namespace vexa::tls
