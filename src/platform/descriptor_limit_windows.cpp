/*
 * Reports that no descriptor limit applies, without any system call.
 */
#include "platform/descriptor_limit.hpp"

namespace vexa::platform {

std::optional<uint64_t> raiseDescriptorLimit() { return std::nullopt; }

}  // namespace vexa::platform
