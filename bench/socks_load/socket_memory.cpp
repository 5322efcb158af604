#include "socket_memory.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vexa::load {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One dump of every TCP socket of `family` with its memory figures; adds the
// sockets of `inodes` to `sum`. False when the kernel refused or the answer
// was cut short.
bool dumpFamily(uint8_t family, const std::unordered_set<uint64_t>& inodes, SocketMemory& sum) {
  Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;  // every state
  message.request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return false;
  }

  // Netlink messages are 4-byte aligned; a buffer of uint32_t keeps the casts
  // below aligned too.
  std::vector<uint32_t> buffer(64 * 1024 / sizeof(uint32_t));
  for (int reads = 0; reads < 100000; ++reads) {
    ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size() * sizeof(uint32_t), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    auto length = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!inodes.count(socket->idiag_inode)) continue;
      ++sum.sockets;
      auto attributesLength = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(socket) + 1);
           RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO) continue;
        if (RTA_PAYLOAD(a) < SK_MEMINFO_OPTMEM * sizeof(uint32_t) + sizeof(uint32_t)) continue;
        uint32_t v[SK_MEMINFO_VARS] = {};
        std::memcpy(v, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof v));
        sum.receiveQueued += v[SK_MEMINFO_RMEM_ALLOC];
        sum.sendQueued += v[SK_MEMINFO_WMEM_QUEUED];
        sum.reserved += v[SK_MEMINFO_FWD_ALLOC];
        sum.options += v[SK_MEMINFO_OPTMEM];
      }
    }
  }
  return false;
}

}  // namespace

std::optional<SocketMemory> tcpSocketMemory(const std::unordered_set<uint64_t>& inodes) {
  SocketMemory sum;
  if (!dumpFamily(AF_INET, inodes, sum)) return std::nullopt;
  // A machine without IPv6 answers the second dump with an error: the IPv4
  // figures stand alone then.
  dumpFamily(AF_INET6, inodes, sum);
  return sum;
}

}  // namespace vexa::load
