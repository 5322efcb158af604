// vexa-socks-load: whole-process load on a SOCKS5 server (no authentication,
// CONNECT) on loopback, or on plain loopback TCP as the baseline.
//
// The program starts its own targets on 127.0.0.1 (a sink, a source and a
// one-byte echo) and measures, through the server:
//
//   bulk_{up,down}_N   throughput of N parallel streams, client to target (up)
//                      or target to client (down), MB/s (10^6 bytes/s)
//   cpu_{up,down}_N    CPU seconds the server process (and its children) used
//                      per GB (10^9 bytes) relayed in those runs
//   connect_p50_idleK / connect_p99_idleK
//                      one connection after the other, with K idle relays
//                      held open through the same server meanwhile: TCP
//                      connect, greeting, CONNECT, one byte to the echo
//                      target and back; µs
//   cps_N              connections per second of that same cycle, closed
//                      after the echo, from N parallel clients
//   idle_*_per_tunnel  what the server holds per idle relay, with K relays
//                      open (each after one echoed byte), K the largest of
//                      the idle levels; see printMemory() for each figure
//
// One line per figure, `metric=NAME value=V unit=U`, as each is measured; a
// table at the end. Client connections close with a reset (linger 0), as the
// targets do, so that long runs leave no TIME_WAIT behind on either side.
#include "load_driver.hpp"
#include "proc_stats.hpp"
#include "socket_memory.hpp"
#include "targets.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vexa;
using namespace vexa::load;
using std::chrono::milliseconds;

constexpr const char* kUsage = R"(usage: vexa-socks-load (--socks 127.0.0.1:PORT | --raw) [options]

  --socks HOST:PORT     the SOCKS5 server to load (no authentication, CONNECT)
  --raw                 no SOCKS5: straight to the targets (the baseline)
  --server-pid PID      the server's process: CPU per GB and memory per idle
                        relay are read from /proc for it and its children
  --phases LIST         which of idle,latency,cps,bulk to run (default: all);
                        idle is the memory held per idle relay, latency the
                        connect latency at each idle level
  --target-host HOST    address or name to put in CONNECT (default 127.0.0.1);
                        the targets listen on 127.0.0.1 only
  --bulk-seconds S      measured window of each bulk run (default 2)
  --bulk-mib N          also end a bulk run after N MiB (default 0: no cap)
  --warmup-ms MS        bulk streams run this long before counting (default 300)
  --streams LIST        parallel streams of the bulk runs (default 1,8,64)
  --chunk-kib N         read and write size of the bulk runs (default 128)
  --latency-count N     sequential connections per latency run (default 1000)
  --latency-seconds S   bound on each latency run (default 30)
  --idle-levels LIST    idle relays held open during the latency runs, one
                        run per level (default 0,100,400); the memory per
                        idle relay is read at the largest
  --idle-tunnels K      the largest idle level: replaces it, and drops the
                        levels above K
  --idle-parallel N     idle relays opened N at a time (default 8)
  --settle-ms MS        pause before each memory reading (default 500)
  --cps-seconds S       length of each connections-per-second run (default 2)
  --cps-clients LIST    parallel clients, one run per count (default 1,32)
  --target-threads N    io threads of the targets (default 1)
)";

struct Metric {
  std::string name;
  double value;
  std::string unit;
  std::string what;
};

std::vector<Metric> metrics;

void report(std::string name, double value, std::string unit, std::string what) {
  fmt::print("metric={} value={:.{}f} unit={}\n", name, value, value < 10 ? 3 : 1, unit);
  std::fflush(stdout);
  metrics.push_back({std::move(name), value, std::move(unit), std::move(what)});
}

[[noreturn]] void usageError(const std::string& why) {
  fmt::print(stderr, "vexa-socks-load: {}\n{}", why, kUsage);
  std::exit(2);
}

double number(const std::string& option, const std::string& text, double min, double max) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= min && v <= max)) {
    usageError(fmt::format("{} wants a number from {} to {}, not \"{}\"", option, min, max, text));
  }
  return v;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

asio::ip::tcp::endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) usageError("--socks wants HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) usageError("--socks wants a numeric address, not \"" + host + "\"");
  if (!addr.is_loopback()) usageError("--socks must be a loopback address");
  auto port = static_cast<uint16_t>(number("--socks port", text.substr(colon + 1), 1, 65535));
  return {addr, port};
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void printTable(const std::string& server) {
  fmt::print("\n{:<22} {:>12} {:<6}  {}\n", "metric", "value", "unit", "(" + server + ")");
  for (const auto& m : metrics) {
    fmt::print("{:<22} {:>12.{}f} {:<6}  {}\n", m.name, m.value, m.value < 10 ? 3 : 1, m.unit,
               m.what);
  }
}

// What the server holds at one moment, for the memory per idle relay: the
// process tree's memory and descriptors, its TCP sockets' buffer memory, and
// the TCP memory of the whole machine (which also covers the load's own ends
// of the connections: compare with the raw run).
struct Holding {
  std::optional<TreeMemory> memory;
  std::optional<TreeDescriptors> descriptors;
  std::optional<SocketMemory> socketMemory;
  std::optional<uint64_t> tcpPages;
};

Holding holding(pid_t server) {
  Holding h;
  h.tcpPages = tcpMemoryPages();
  if (server == 0) return h;
  h.memory = treeMemory(server);
  h.descriptors = treeDescriptors(server);
  if (h.descriptors) h.socketMemory = tcpSocketMemory(h.descriptors->sockets);
  return h;
}

// The growth from `before` to `after` per idle relay:
//
//   idle_rss_per_tunnel    VmRSS, KiB (resident pages, shared ones included)
//   idle_pss_per_tunnel    Pss from smaps_rollup, KiB
//   idle_anon_per_tunnel   Anonymous from smaps_rollup, KiB: heap, stacks and
//                          anonymous mappings, what relays allocate
//   idle_dirty_per_tunnel  Private_Dirty from smaps_rollup, KiB
//   idle_sockets_per_tunnel / idle_pipes_per_tunnel
//                          socket and pipe objects the tree's descriptors
//                          refer to (a relay that splices holds pipes; their
//                          pages are taken only while data sits in them)
//   idle_sockbuf_per_tunnel
//                          the tree's TCP sockets' buffer memory (receive and
//                          write queues, reserve, option memory) as the
//                          kernel's socket diagnostics report it, KiB
//   idle_sockslab_per_tunnel
//                          the kernel objects of those sockets, estimated:
//                          the growth in sockets times the object sizes of
//                          a socket, its inode, file and dentry from
//                          /proc/slabinfo, KiB
//   idle_tcpmem_per_tunnel the machine's TCP memory (/proc/net/sockstat),
//                          KiB: every TCP socket, the load's own included,
//                          and whatever else runs on the machine
void printMemory(const Holding& before, const Holding& after, int tunnels) {
  auto per = [&](double grown) { return grown / tunnels; };
  auto diff = [](uint64_t b, uint64_t a) {
    return static_cast<double>(a) - static_cast<double>(b);
  };
  if (before.memory && after.memory) {
    const auto &b = *before.memory, &a = *after.memory;
    report("idle_rss_per_tunnel", per(diff(b.rssKiB, a.rssKiB)), "KiB",
           fmt::format("VmRSS {} -> {} KiB with {} idle relays, {} process(es)", b.rssKiB, a.rssKiB,
                       tunnels, a.processes));
    if (b.pssKiB && a.pssKiB) {
      report("idle_pss_per_tunnel", per(diff(*b.pssKiB, *a.pssKiB)), "KiB",
             fmt::format("Pss {} -> {} KiB", *b.pssKiB, *a.pssKiB));
      report("idle_anon_per_tunnel", per(diff(*b.anonymousKiB, *a.anonymousKiB)), "KiB",
             fmt::format("Anonymous {} -> {} KiB", *b.anonymousKiB, *a.anonymousKiB));
      report("idle_dirty_per_tunnel", per(diff(*b.privateDirtyKiB, *a.privateDirtyKiB)), "KiB",
             fmt::format("Private_Dirty {} -> {} KiB", *b.privateDirtyKiB, *a.privateDirtyKiB));
    }
  }
  if (before.descriptors && after.descriptors) {
    const auto &b = *before.descriptors, &a = *after.descriptors;
    report("idle_sockets_per_tunnel", per(diff(b.sockets.size(), a.sockets.size())), "count",
           fmt::format("sockets {} -> {}, descriptors {} -> {}", b.sockets.size(), a.sockets.size(),
                       b.descriptors, a.descriptors));
    report("idle_pipes_per_tunnel", per(diff(b.pipes.size(), a.pipes.size())), "count",
           fmt::format("pipes {} -> {}", b.pipes.size(), a.pipes.size()));
    if (auto bytes = tcpSocketObjectBytes()) {
      report("idle_sockslab_per_tunnel",
             per(diff(b.sockets.size(), a.sockets.size())) * static_cast<double>(*bytes) / 1024,
             "KiB", fmt::format("{} B of slab objects per socket", *bytes));
    }
  }
  if (before.socketMemory && after.socketMemory) {
    const auto &b = *before.socketMemory, &a = *after.socketMemory;
    report("idle_sockbuf_per_tunnel", per(diff(b.total(), a.total())) / 1024, "KiB",
           fmt::format("{} TCP sockets: rmem {} B, wmem_queued {} B, fwd_alloc {} B, optmem {} B",
                       a.sockets, a.receiveQueued, a.sendQueued, a.reserved, a.options));
  }
  if (before.tcpPages && after.tcpPages) {
    static const double pageKiB = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
    report("idle_tcpmem_per_tunnel", per(diff(*before.tcpPages, *after.tcpPages)) * pageKiB, "KiB",
           fmt::format("sockstat TCP mem {} -> {} pages, the whole machine", *before.tcpPages,
                       *after.tcpPages));
  }
}

}  // namespace

int main(int argc, char** argv) {
  DriverOptions driverOptions;
  bool raw = false, socksGiven = false;
  std::set<std::string> phases{"idle", "latency", "cps", "bulk"};
  double bulkSeconds = 2, bulkMib = 0, latencySeconds = 30, cpsSeconds = 2;
  int latencyCount = 1000, idleParallel = 8, settleMs = 500;
  std::optional<int> idleTunnels;
  int targetThreads = 1;
  std::vector<int> streams{1, 8, 64}, cpsClients{1, 32}, idleLevels{0, 100, 400};

  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (opt == "--raw") {
      raw = true;
      continue;
    }
    if (i + 1 >= argc) usageError(opt + " wants a value");
    std::string val = argv[++i];
    if (opt == "--socks") {
      driverOptions.route.socks = parseEndpoint(val);
      socksGiven = true;
    } else if (opt == "--server-pid") {
      driverOptions.serverPid = static_cast<pid_t>(number(opt, val, 1, 1 << 30));
    } else if (opt == "--phases") {
      phases.clear();
      for (auto& p : splitList(val)) {
        if (p != "idle" && p != "latency" && p != "cps" && p != "bulk") {
          usageError("unknown phase \"" + p + "\"");
        }
        phases.insert(p);
      }
    } else if (opt == "--target-host") {
      driverOptions.route.targetHost = val;
    } else if (opt == "--bulk-seconds") {
      bulkSeconds = number(opt, val, 0.05, 600);
    } else if (opt == "--bulk-mib") {
      bulkMib = number(opt, val, 0, 1 << 20);
    } else if (opt == "--warmup-ms") {
      driverOptions.warmup = milliseconds(static_cast<int>(number(opt, val, 0, 60000)));
    } else if (opt == "--streams") {
      streams.clear();
      for (auto& s : splitList(val)) streams.push_back(static_cast<int>(number(opt, s, 1, 256)));
    } else if (opt == "--chunk-kib") {
      driverOptions.chunkBytes = static_cast<size_t>(number(opt, val, 1, 16384)) * 1024;
    } else if (opt == "--latency-count") {
      latencyCount = static_cast<int>(number(opt, val, 1, 1000000));
    } else if (opt == "--latency-seconds") {
      latencySeconds = number(opt, val, 0.1, 3600);
    } else if (opt == "--cps-seconds") {
      cpsSeconds = number(opt, val, 0.1, 600);
    } else if (opt == "--cps-clients") {
      cpsClients.clear();
      for (auto& c : splitList(val)) cpsClients.push_back(static_cast<int>(number(opt, c, 1, 256)));
    } else if (opt == "--idle-levels") {
      idleLevels.clear();
      for (auto& k : splitList(val))
        idleLevels.push_back(static_cast<int>(number(opt, k, 0, 100000)));
    } else if (opt == "--idle-tunnels") {
      idleTunnels = static_cast<int>(number(opt, val, 1, 100000));
    } else if (opt == "--settle-ms") {
      settleMs = static_cast<int>(number(opt, val, 0, 60000));
    } else if (opt == "--idle-parallel") {
      idleParallel = static_cast<int>(number(opt, val, 1, 256));
    } else if (opt == "--target-threads") {
      targetThreads = static_cast<int>(number(opt, val, 1, 64));
    } else {
      usageError("unknown option " + opt);
    }
  }
  if (raw == socksGiven) usageError("give either --socks HOST:PORT or --raw");
  if (streams.empty()) usageError("--streams wants at least one count");
  if (cpsClients.empty()) usageError("--cps-clients wants at least one count");
  if (idleLevels.empty()) usageError("--idle-levels wants at least one level");
  std::sort(idleLevels.begin(), idleLevels.end());
  idleLevels.erase(std::unique(idleLevels.begin(), idleLevels.end()), idleLevels.end());
  if (idleTunnels) {
    idleLevels.pop_back();
    while (!idleLevels.empty() && idleLevels.back() >= *idleTunnels) idleLevels.pop_back();
    idleLevels.push_back(*idleTunnels);
  }
  driverOptions.route.raw = raw;
  if (raw) driverOptions.serverPid = 0;  // no server in between
  const std::string server = raw ? std::string("raw loopback")
                                 : "SOCKS5 " + driverOptions.route.socks.address().to_string() +
                                       ":" + std::to_string(driverOptions.route.socks.port());

  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  int failed = 0;
  auto problem = [&](const std::string& what, const std::string& why) {
    fmt::print(stderr, "{}: {}\n", what, why);
    ++failed;
  };

  try {
    Targets targets(targetThreads, driverOptions.chunkBytes);
    Driver driver(driverOptions, targets);

    // Latency at each idle level and the memory at the largest, in one pass
    // that opens more idle relays from level to level.
    const bool memory = phases.count("idle") > 0, timing = phases.count("latency") > 0;
    if (memory || timing) {
      const auto settle = milliseconds(settleMs);
      const int top = idleLevels.back();
      if (memory && top == 0) problem("idle", "the largest idle level is 0: no memory per relay");
      // One-time costs of the first connections (pools, children) are not
      // per relay.
      driver.latency(8, std::chrono::seconds(10));
      sleepFor(settle);
      const Holding before = holding(driverOptions.serverPid);
      for (int level : idleLevels) {
        auto r = driver.holdIdle(level, idleParallel);
        if (r.failures) {
          problem(fmt::format("idle {}", level),
                  fmt::format("{} tunnels failed: {}", r.failures, r.firstError));
        }
        const int held = driver.idleHeld();
        if (memory && level == top && held > 0) {
          sleepFor(settle);
          printMemory(before, holding(driverOptions.serverPid), held);
        }
        if (!timing) continue;
        auto l =
            driver.latency(latencyCount, milliseconds(static_cast<int>(latencySeconds * 1000)));
        if (l.failures) {
          problem(fmt::format("latency with {} idle", level),
                  fmt::format("{} connections failed: {}", l.failures, l.firstError));
        }
        if (!l.micros.empty()) {
          auto sorted = l.micros;
          std::sort(sorted.begin(), sorted.end());
          auto what = fmt::format("{} connections, connect+negotiate+echo, {} idle relays open",
                                  sorted.size(), held);
          report(fmt::format("connect_p50_idle{}", level), percentile(sorted, 0.50), "us", what);
          report(fmt::format("connect_p99_idle{}", level), percentile(sorted, 0.99), "us", what);
        }
      }
      driver.releaseIdle();
      sleepFor(settle);  // let the server take the relays down before what comes next
    }

    if (phases.count("cps")) {
      for (int clients : cpsClients) {
        auto r =
            driver.connectionsPerSecond(clients, milliseconds(static_cast<int>(cpsSeconds * 1000)));
        auto name = fmt::format("cps_{}", clients);
        if (r.failures)
          problem(name, fmt::format("{} connections failed: {}", r.failures, r.firstError));
        if (r.completed > 0 && r.seconds > 0) {
          report(
              name, static_cast<double>(r.completed) / r.seconds, "conn/s",
              fmt::format("{} client(s), {} cycles in {:.2f} s", clients, r.completed, r.seconds));
        }
      }
    }

    if (phases.count("bulk")) {
      auto window = milliseconds(static_cast<int>(bulkSeconds * 1000));
      auto cap = static_cast<uint64_t>(bulkMib * 1024 * 1024);
      for (bool upload : {true, false}) {
        for (int n : streams) {
          auto dir = upload ? "up" : "down";
          auto r = driver.bulk(upload, n, window, cap);
          auto name = fmt::format("bulk_{}_{}", dir, n);
          if (!r.error.empty()) problem(name, r.error);
          if (r.bytes == 0) continue;
          report(name, r.megabytesPerSecond, "MB/s",
                 fmt::format("{}, {} stream(s), {:.0f} MB in {:.2f} s",
                             upload ? "client->target" : "target->client", n,
                             static_cast<double>(r.bytes) / 1e6, r.seconds));
          if (r.serverCpuSecondsPerGigabyte) {
            report(fmt::format("cpu_{}_{}", dir, n), *r.serverCpuSecondsPerGigabyte, "s/GB",
                   "server CPU (user+system) per GB relayed");
          }
        }
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "vexa-socks-load: {}\n", e.what());
    return 1;
  }

  printTable(server);
  if (failed) fmt::print(stderr, "vexa-socks-load: {} measurement(s) had failures\n", failed);
  return failed ? 1 : 0;
}
