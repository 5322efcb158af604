// The compact duration text used wherever a log line prints a duration:
// largest unit first (1h2m3.5s, 2m0s, 30s), fractions of a second as decimals
// without trailing zeros (1.503s), values below a second in ms, µs or ns
// (250ms), and zero as 0s.
#pragma once

#include <chrono>
#include <string>

namespace vexa {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace vexa
