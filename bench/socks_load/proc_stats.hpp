// CPU time and memory of a server process, read from /proc.
//
// A server may relay in child processes (a pre-forking server does), so every
// figure covers the process and all of its descendants alive at the time of
// reading; CPU time of children already reaped is included through the
// parent's cutime/cstime.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vexa::load {

// `root` and its descendants, root first; empty when `root` does not exist.
std::vector<pid_t> processTree(pid_t root);

// User plus system CPU seconds of the tree, reaped children included.
std::optional<double> treeCpuSeconds(pid_t root);

struct TreeMemory {
  uint64_t rssKiB = 0;                // sum of VmRSS (/proc/PID/status)
  std::optional<uint64_t> pssKiB;     // sum of Pss (/proc/PID/smaps_rollup), if readable
  size_t processes = 0;
};

// Resident memory of the tree; nullopt when `root` does not exist.
std::optional<TreeMemory> treeMemory(pid_t root);

}  // namespace vexa::load
