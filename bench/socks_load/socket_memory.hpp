// Kernel memory of a set of TCP sockets, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, the interface `ss -m` reads).
//
// For each socket the kernel reports what it has charged to TCP's memory
// accounting: the receive queue (rmem_alloc), the write queue (wmem_queued)
// and the reserve it holds ahead of need (fwd_alloc), plus option memory
// (optmem). The sum is the socket's buffer memory; the socket structures
// themselves (slab objects) are not part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace vexa::load {

struct SocketMemory {
  uint64_t sockets = 0;        // sockets of the set the kernel reported on
  uint64_t receiveQueued = 0;  // bytes, sum of rmem_alloc
  uint64_t sendQueued = 0;     // bytes, sum of wmem_queued
  uint64_t reserved = 0;       // bytes, sum of fwd_alloc
  uint64_t options = 0;        // bytes, sum of optmem
  uint64_t total() const { return receiveQueued + sendQueued + reserved + options; }
};

// The TCP sockets (IPv4 and IPv6, every state) whose inode numbers are in
// `inodes`; nullopt when the diagnostics cannot be asked.
std::optional<SocketMemory> tcpSocketMemory(const std::unordered_set<uint64_t>& inodes);

}  // namespace vexa::load
