/*
 * Turns text under /proc into totals for a process and its descendants. Each tree figure takes a
 * new pid list from processTree() and then reads those pids one at a time, so a process may exit
 * between the two steps: a descendant that is gone is skipped, while a root that is gone makes the
 * result nullopt. The helpers in the unnamed namespace each parse one file of one process, and the
 * last two functions read files that belong to no single process. The results are absolute
 * readings, so growth or use over a period is the difference of two calls.
 */
#include "proc_stats.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace vexa::load {
namespace {

// The fields of /proc/PID/stat that follow the command name, which is in
// parentheses and may itself hold spaces and parentheses. fields[0] is the
// state (field 3 of proc(5)), so field N of proc(5) is fields[N - 3].
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // Searching from the end copes with a ')' inside the name: "7 (a) b) S 1 ..." gives fields[0] =
  // "S" and fields[1] = "1", the parent pid.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // treeCpuSeconds() reads up to field 17, which is fields[14], without a check of its own.
  if (fields.size() < 15) return std::nullopt;
  return fields;
}

// The value in kB of the line starting with `key` in a /proc file of
// "Key:   123 kB" lines.
std::optional<uint64_t> kibField(const std::string& path, const std::string& key) {
  // A file that cannot be opened yields no lines and so ends in nullopt, like a missing key.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) {
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return std::nullopt;
}

struct Rollup {
  std::optional<uint64_t> pss, anonymous, privateDirty;
};

// The three sums of /proc/PID/smaps_rollup that memory per relay is read
// from, in one pass over the file (the kernel walks every mapping on each
// read of it).
Rollup rollupFields(const std::string& path) {
  Rollup r;
  std::ifstream in(path);
  auto value = [](const std::string& line, size_t keyLength) {
    return std::strtoull(line.c_str() + keyLength, nullptr, 10);
  };
  for (std::string line; std::getline(in, line);) {
    // The colon belongs to the prefix, or "Pss_Anon:" and similar lines would match too.
    if (line.rfind("Pss:", 0) == 0) {
      r.pss = value(line, 4);
    } else if (line.rfind("Anonymous:", 0) == 0) {
      r.anonymous = value(line, 10);
    } else if (line.rfind("Private_Dirty:", 0) == 0) {
      r.privateDirty = value(line, 14);
    }
  }
  return r;
}

}  // namespace

std::vector<pid_t> processTree(pid_t root) {
  // Signal 0 delivers nothing and only tests existence; EPERM means the process exists under
  // another user.
  if (::kill(root, 0) != 0 && errno != EPERM) return {};
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto f = statFields(static_cast<pid_t>(pid))) {
        children.emplace(static_cast<pid_t>(std::atol((*f)[1].c_str())), static_cast<pid_t>(pid));
      }
    }
    ::closedir(dir);
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, parents before children: 10 with children 11 and 12, and 13
  // under 11, gives 10, 11, 12, 13. The size bound ends the walk if parent links read at different
  // moments form a loop.
  for (size_t i = 0; i < tree.size() && tree.size() < 100000; ++i) {
    auto [b, e] = children.equal_range(tree[i]);
    for (auto it = b; it != e; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::optional<double> treeCpuSeconds(pid_t root) {
  auto tree = processTree(root);
  if (tree.empty()) return std::nullopt;
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  unsigned long long total = 0;
  bool rootSeen = false;
  for (pid_t pid : tree) {
    auto f = statFields(pid);
    if (!f) continue;  // exited meanwhile
    rootSeen |= pid == root;
    // The kernel adds a child to cutime and cstime only once it has been waited for, so live
    // descendants are not counted twice. With 100 ticks per second, 150 + 50 + 0 + 0 gives 2 s.
    for (int field = 14; field <= 17; ++field) {  // utime stime cutime cstime
      total += std::strtoull((*f)[field - 3].c_str(), nullptr, 10);
    }
  }
  // Without the root's own ticks the sum would be too low to compare with another reading.
  if (!rootSeen) return std::nullopt;
  return static_cast<double>(total) / ticks;
}

std::optional<TreeMemory> treeMemory(pid_t root) {
  auto tree = processTree(root);
  if (tree.empty()) return std::nullopt;
  TreeMemory m;
  uint64_t pss = 0, anonymous = 0, dirty = 0;
  bool rollupComplete = true;
  for (pid_t pid : tree) {
    std::string base = "/proc/" + std::to_string(pid);
    auto rss = kibField(base + "/status", "VmRSS:");
    // A zombie has no VmRSS line either, and is left out of the process count.
    if (!rss) {
      if (pid == root) return std::nullopt;
      continue;
    }
    m.rssKiB += *rss;
    ++m.processes;
    auto rollup = rollupFields(base + "/smaps_rollup");
    if (rollup.pss && rollup.anonymous && rollup.privateDirty) {
      pss += *rollup.pss;
      anonymous += *rollup.anonymous;
      dirty += *rollup.privateDirty;
    } else {
      rollupComplete = false;
    }
  }
  // The three sums are set together or not at all; printMemory() tests only pssKiB before it reads
  // the others. One unreadable rollup drops them but keeps the RSS.
  if (rollupComplete) {
    m.pssKiB = pss;
    m.anonymousKiB = anonymous;
    m.privateDirtyKiB = dirty;
  }
  return m;
}

std::optional<TreeDescriptors> treeDescriptors(pid_t root) {
  auto tree = processTree(root);
  if (tree.empty()) return std::nullopt;
  TreeDescriptors d;
  for (pid_t pid : tree) {
    std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(dirName.c_str());
    if (dir == nullptr) {
      if (pid == root) return std::nullopt;
      continue;  // exited meanwhile
    }
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // Longer file paths are cut off, which does no harm: only the socket and pipe links are
      // parsed, and those fit with a 20-digit inode.
      char target[64];
      auto n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
      if (n <= 0) continue;  // closed meanwhile
      // readlinkat() does not terminate the text, and strtoull() below needs an end.
      target[n] = '\0';
      ++d.descriptors;
      std::string_view link(target, static_cast<size_t>(n));
      auto inode = [&](std::string_view prefix) -> std::optional<uint64_t> {
        if (!link.starts_with(prefix)) return std::nullopt;
        return std::strtoull(target + prefix.size(), nullptr, 10);
      };
      if (auto s = inode("socket:[")) {
        d.sockets.insert(*s);
      } else if (auto p = inode("pipe:[")) {
        d.pipes.insert(*p);
      }
    }
    ::closedir(dir);
  }
  return d;
}

std::optional<uint64_t> tcpSocketObjectBytes() {
  // "name active_objs num_objs objsize ..." after two header lines.
  std::map<std::string, uint64_t> wanted{
      {"TCP", 0}, {"sock_inode_cache", 0}, {"filp", 0}, {"dentry", 0}};
  size_t found = 0;
  std::ifstream in("/proc/slabinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    uint64_t active = 0, total = 0, size = 0;
    // Both header lines fail here, having words where the numbers belong.
    if (!(fields >> name >> active >> total >> size)) continue;
    auto it = wanted.find(name);
    // Size 0 marks a cache not seen yet, so a repeated name cannot raise the count of found
    // caches.
    if (it == wanted.end() || it->second != 0) continue;
    it->second = size;
    ++found;
  }
  if (found != wanted.size()) return std::nullopt;
  uint64_t sum = 0;
  for (const auto& [name, size] : wanted) sum += size;
  return sum;
}

std::optional<uint64_t> tcpMemoryPages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // The rest of the line is name and number pairs: "inuse 5 orphan 0 mem 3" gives 3.
    for (std::string key, value; fields >> key >> value;) {
      if (key == "mem") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return std::nullopt;
}

}  // namespace vexa::load
