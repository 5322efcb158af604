// How many descriptors the process may hold open at once. Every connection
// the client serves costs a descriptor or two, and the soft limit many POSIX
// systems start a program with (1,024 on most Linux systems) is below what
// the default connection slots need.
#pragma once

#include <cstdint>
#include <optional>

namespace vexa::platform {

// Raises the soft limit of open descriptors to the hard limit, once at
// start, and returns the soft limit in force afterwards (nothing where the
// system has no such limit). A system that refuses the raise keeps its
// limit; nothing else is tried. Windows: nothing to do (sockets are not
// bounded by such a limit); returns nothing.
std::optional<uint64_t> raiseDescriptorLimit();

}  // namespace vexa::platform
