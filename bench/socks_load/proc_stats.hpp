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
#include <unordered_set>
#include <vector>

namespace vexa::load {

// `root` and its descendants, root first; empty when `root` does not exist.
std::vector<pid_t> processTree(pid_t root);

// User plus system CPU seconds of the tree, reaped children included.
std::optional<double> treeCpuSeconds(pid_t root);

struct TreeMemory {
  uint64_t rssKiB = 0;                // sum of VmRSS (/proc/PID/status)
  // Sums over /proc/PID/smaps_rollup, set when it was readable for every
  // process of the tree: Pss, Anonymous (pages no file backs: heap, stacks,
  // anonymous mappings) and Private_Dirty (pages written by this process
  // alone, file-backed or not).
  std::optional<uint64_t> pssKiB, anonymousKiB, privateDirtyKiB;
  size_t processes = 0;
};

// Resident memory of the tree; nullopt when `root` does not exist.
std::optional<TreeMemory> treeMemory(pid_t root);

// What the descriptors of the tree refer to, each object counted once even
// when several processes (a parent and its forked children) hold it.
struct TreeDescriptors {
  size_t descriptors = 0;                // open descriptors, summed over the tree
  std::unordered_set<uint64_t> sockets;  // inode numbers of "socket:[N]" links
  std::unordered_set<uint64_t> pipes;    // inode numbers of "pipe:[N]" links
};

// The tree's /proc/PID/fd links; nullopt when `root` does not exist or its
// descriptors cannot be read.
std::optional<TreeDescriptors> treeDescriptors(pid_t root);

// The kernel's objects behind one IPv4 TCP socket held by a descriptor, from
// the object sizes of /proc/slabinfo (readable by root): the socket itself
// ("TCP"), its inode ("sock_inode_cache"), its open file ("filp") and its
// dentry. nullopt when a cache is missing or the file cannot be read. An
// estimate per socket: the slab pages around the objects, epoll entries and
// buffers are not part of it.
std::optional<uint64_t> tcpSocketObjectBytes();

// The "mem" field of the "TCP:" line of /proc/net/sockstat: the pages that
// every TCP socket of the network namespace has charged for its buffers.
std::optional<uint64_t> tcpMemoryPages();

}  // namespace vexa::load
