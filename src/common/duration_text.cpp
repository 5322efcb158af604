#include "common/duration_text.hpp"

#include <cstdint>

namespace vexa {
namespace {

// Writes the fractional digits of `v` with `precision` digits after the point,
// right to left, dropping trailing zeros (and the point itself when nothing
// is left). Returns v divided by 10^precision.
uint64_t prependFraction(std::string& out, uint64_t v, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return v;
}

void prependInteger(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Unsigned magnitude: also right for the most negative value.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int precision = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      out = "\xC2\xB5s";  // U+00B5 micro sign
    } else {
      precision = 6;
      out = "ms";
    }
    u = prependFraction(out, u, precision);
    prependInteger(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInteger(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      prependInteger(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        prependInteger(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace vexa
