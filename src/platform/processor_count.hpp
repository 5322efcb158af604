// How many processors the process may run on. std::thread's
// hardware_concurrency counts every processor of the machine, also those an
// affinity mask (taskset, a container's cpuset, Windows' "Set affinity")
// keeps the process away from; a thread pool sized by it would then put
// several threads on each processor it may use.
#pragma once

namespace vexa::platform {

// The processors in the process's affinity mask; hardware_concurrency when
// the system does not tell, and at least 1.
unsigned usableProcessorCount();

}  // namespace vexa::platform
