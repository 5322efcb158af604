#include "tls/hello/grease.hpp"

#include "tls/crypto/random_source.hpp"

namespace vexa::tls {

GreaseValues GreaseValues::draw(RandomSource& random) {
  GreaseValues drawn;
  auto& values = drawn.values_;
  for (std::size_t slot = 0; slot < kGreaseSlotCount; ++slot) {
    if (slot == static_cast<std::size_t>(GreaseSlot::kExtension2)) {
      // Uniform over the fifteen values other than the first extension's:
      // index i of the fifteen skips the first's index.
      const std::size_t first = values[static_cast<std::size_t>(GreaseSlot::kExtension1)] >> 12;
      std::size_t i = static_cast<std::size_t>(random.uniform(15));
      if (i >= first) ++i;
      values[slot] = greaseValue(i);
    } else {
      values[slot] = greaseValue(static_cast<std::size_t>(random.uniform(16)));
    }
  }
  return drawn;
}

}  // namespace vexa::tls
