// GREASE (RFC 8701): reserved values a client sprinkles over its ClientHello
// so that servers keep tolerating values they do not know. The sixteen values
// 0x0A0A, 0x1A1A, ..., 0xFAFA serve as cipher suites, extension types, named
// groups, signature algorithms and versions alike.
//
// Draw scheme. A connection draws one value per slot below, each uniformly
// from the sixteen and independently of the others, except that the second
// GREASE extension is drawn from the fifteen values other than the first's,
// so the two GREASE extensions of one ClientHello never share a type (a
// server would see a duplicate extension otherwise). Every occurrence of a
// slot's placeholder in one ClientHello takes that slot's value: the GREASE
// entry of supported_groups and the GREASE key share carry the same group
// value. Different slots may happen to draw the same value (a browser's hello
// shows its group value equal to its second extension's, both 0xDADA, next to
// 0x2A2A for the suite, 0x8A8A for the first extension and 0xBABA for the
// version).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexa::tls {

class RandomSource;

// True for the sixteen GREASE values.
constexpr bool isGrease(uint16_t value) {
  return (value & 0x0F0F) == 0x0A0A && (value >> 8) == (value & 0xFF);
}

// The i-th GREASE value, i in [0, 16).
constexpr uint16_t greaseValue(std::size_t i) {
  return static_cast<uint16_t>((i & 0x0F) << 12 | 0x0A00 | (i & 0x0F) << 4 | 0x0A);
}

static_assert(greaseValue(0) == 0x0A0A && greaseValue(15) == 0xFAFA);
static_assert(isGrease(0x3A3A) && !isGrease(0x3A4A) && !isGrease(0x0A0B) && !isGrease(0x1301));

// The places of a ClientHello that carry a GREASE value.
enum class GreaseSlot : uint8_t {
  kCipherSuite,
  kGroup,  // supported_groups and key_share
  kExtension1,
  kExtension2,
  kVersion,  // supported_versions
  kSignatureAlgorithm,
  kCount,
};

inline constexpr std::size_t kGreaseSlotCount = static_cast<std::size_t>(GreaseSlot::kCount);

// One connection's GREASE values, one per slot.
class GreaseValues {
 public:
  // Draws every slot from `random`, in slot order, by the scheme above: one
  // uniform(16) per slot, uniform(15) for the second extension.
  static GreaseValues draw(RandomSource& random);

  uint16_t operator[](GreaseSlot slot) const { return values_[static_cast<std::size_t>(slot)]; }

 private:
  std::array<uint16_t, kGreaseSlotCount> values_{};
};

}  // namespace vexa::tls
