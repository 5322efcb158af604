#include "client_watch.hpp"

#include "proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vexa::stress {

std::optional<ProcessSample> sampleProcess(pid_t pid) {
  auto memory = load::treeMemory(pid);
  if (!memory) return std::nullopt;
  ProcessSample s;
  s.rssKiB = memory->rssKiB;
  s.pssKiB = memory->pssKiB;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++s.descriptors;
      char target[256];
      auto n = ::readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      s.links[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    ::closedir(dir);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return s;
}

size_t ClientLog::refresh() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return lines_.size();
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += chunk.size();
  partial_ += chunk;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines_.push_back(partial_.substr(start, nl - start));
  }
  partial_.erase(0, start);
  return lines_.size();
}

size_t ClientLog::count(size_t from, std::string_view needle) const {
  size_t n = 0;
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> ClientLog::errorsAndWarnings(size_t from, std::string_view except) const {
  std::vector<std::string> out;
  for (size_t i = from; i < lines_.size(); ++i) {
    const auto& l = lines_[i];
    bool tagged = l.find("] [ERROR] ") != std::string::npos ||
                  l.find("] [WARN] ") != std::string::npos;
    if (tagged && l.find(except) == std::string::npos) out.push_back(l);
  }
  return out;
}

std::optional<StatsLine> ClientLog::parseStats(const std::string& line) {
  static constexpr std::string_view tunnels = "Stats: active TCP tunnels: ";
  static constexpr std::string_view sessions = ", active UDP sessions: ";
  auto t = line.find(tunnels);
  if (t == std::string::npos) return std::nullopt;
  auto s = line.find(sessions, t);
  if (s == std::string::npos) return std::nullopt;
  StatsLine out;
  out.tunnels = std::strtoll(line.c_str() + t + tunnels.size(), nullptr, 10);
  out.sessions = std::strtoll(line.c_str() + s + sessions.size(), nullptr, 10);
  out.text = line;
  return out;
}

std::optional<StatsLine> ClientLog::waitForStats(size_t from, std::chrono::seconds bound,
                                                 bool wantZero) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<StatsLine> last;
  size_t seen = from;
  for (;;) {
    refresh();
    for (; seen < lines_.size(); ++seen) {
      if (auto s = parseStats(lines_[seen])) {
        last = s;
        if (!wantZero || (s->tunnels == 0 && s->sessions == 0)) return last;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace vexa::stress
