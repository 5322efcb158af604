#include "common/duration_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  const char* name;
  std::chrono::nanoseconds value;
  std::string text;
};

TEST(FormatDuration, MatchesTheCompactText) {
  const DurationCase cases[] = {
      {"zero", 0ns, "0s"},
      {"one nanosecond", 1ns, "1ns"},
      {"largest nanosecond value", 999ns, "999ns"},
      {"whole microsecond", 1us, "1\xC2\xB5s"},
      {"fractional microsecond", 1500ns, "1.5\xC2\xB5s"},
      {"microsecond with nanoseconds", 1001ns, "1.001\xC2\xB5s"},
      {"whole milliseconds", 250ms, "250ms"},
      {"milliseconds with nanoseconds", 1ms + 1ns, "1.000001ms"},
      {"just under a second", 999'999'999ns, "999.999999ms"},
      {"one second", 1s, "1s"},
      {"fractional seconds", 1503ms, "1.503s"},
      {"seconds with nanoseconds", 1s + 1ns, "1.000000001s"},
      {"thirty seconds", 30s, "30s"},
      {"just under a minute", 59s + 999ms, "59.999s"},
      {"whole minutes keep zero seconds", 2min, "2m0s"},
      {"minutes and fractional seconds", 1min + 500ms, "1m0.5s"},
      {"hours, minutes, seconds", 1h + 2min + 3500ms, "1h2m3.5s"},
      {"whole hour keeps zero minutes and seconds", 1h, "1h0m0s"},
      {"many hours do not roll into days", 100h + 1s, "100h0m1s"},
      {"negative nanoseconds", -1ns, "-1ns"},
      {"negative milliseconds", -250ms, "-250ms"},
      {"negative hours", -(1h + 2min + 3500ms), "-1h2m3.5s"},
      {"largest value", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()),
       "2562047h47m16.854775807s"},
      {"most negative value", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDuration(c.value), c.text);
  }
}

}  // namespace
}  // namespace vexa
