// What the stress run watches of the client under load from outside: its
// process (descriptors, threads, memory, read from /proc) and its log (the
// standard output it writes to a file), read as it grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::stress {

struct ProcessSample {
  size_t descriptors = 0;           // entries of /proc/PID/fd
  std::map<int, std::string> links; // descriptor -> what it refers to
  size_t threads = 0;               // Threads: of /proc/PID/status
  uint64_t rssKiB = 0;              // VmRSS
  std::optional<uint64_t> pssKiB;   // Pss of smaps_rollup, when readable
};

// nullopt when the process is gone.
std::optional<ProcessSample> sampleProcess(pid_t pid);

struct StatsLine {
  int64_t tunnels = 0;
  int64_t sessions = 0;
  std::string text;
};

class ClientLog {
 public:
  explicit ClientLog(std::string path) : path_(std::move(path)) {}

  // Reads the whole lines appended since the last call; returns how many
  // lines have been read in all (a mark for the searches below).
  size_t refresh();

  // Lines from `from` on that contain `needle`.
  size_t count(size_t from, std::string_view needle) const;

  // Lines from `from` on tagged ERROR or WARN that do not contain `except`.
  std::vector<std::string> errorsAndWarnings(size_t from, std::string_view except) const;

  // Waits up to `bound` for a statistics line after line `from`; with
  // `wantZero`, for one that shows no tunnel and no session. Returns the
  // last statistics line seen after `from`, if any.
  std::optional<StatsLine> waitForStats(size_t from, std::chrono::seconds bound, bool wantZero);

  static std::optional<StatsLine> parseStats(const std::string& line);

 private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace vexa::stress
