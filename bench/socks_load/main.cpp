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
//   connect_p50/p99    one connection after the other: TCP connect, greeting,
//                      CONNECT, one byte to the echo target and back; µs
//   cps                connections per second of that same cycle, closed after
//                      the echo, from a few parallel clients
//   idle_rss_per_tunnel / idle_pss_per_tunnel
//                      growth of the server's resident memory per idle relay,
//                      with K relays open (each after one echoed byte); KiB
//
// One line per figure, `metric=NAME value=V unit=U`, as each is measured; a
// table at the end. Client connections close with a reset (linger 0), as the
// targets do, so that long runs leave no TIME_WAIT behind on either side.
#include "load_driver.hpp"
#include "targets.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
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
  --phases LIST         which of idle,latency,cps,bulk to run (default: all)
  --target-host HOST    address or name to put in CONNECT (default 127.0.0.1);
                        the targets listen on 127.0.0.1 only
  --bulk-seconds S      measured window of each bulk run (default 2)
  --bulk-mib N          also end a bulk run after N MiB (default 0: no cap)
  --warmup-ms MS        bulk streams run this long before counting (default 300)
  --streams LIST        parallel streams of the bulk runs (default 1,8)
  --chunk-kib N         read and write size of the bulk runs (default 128)
  --latency-count N     sequential connections for the latency (default 1000)
  --latency-seconds S   bound on the latency run (default 30)
  --cps-seconds S       length of the connections-per-second run (default 2)
  --cps-clients N       parallel clients of that run (default 4)
  --idle-tunnels K      idle relays to hold open (default 500)
  --idle-parallel N     opened N at a time (default 8)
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

}  // namespace

int main(int argc, char** argv) {
  DriverOptions driverOptions;
  bool raw = false, socksGiven = false;
  std::set<std::string> phases{"idle", "latency", "cps", "bulk"};
  double bulkSeconds = 2, bulkMib = 0, latencySeconds = 30, cpsSeconds = 2;
  int latencyCount = 1000, cpsClients = 4, idleTunnels = 500, idleParallel = 8;
  int targetThreads = 1;
  std::vector<int> streams{1, 8};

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
      cpsClients = static_cast<int>(number(opt, val, 1, 256));
    } else if (opt == "--idle-tunnels") {
      idleTunnels = static_cast<int>(number(opt, val, 1, 100000));
    } else if (opt == "--idle-parallel") {
      idleParallel = static_cast<int>(number(opt, val, 1, 256));
    } else if (opt == "--target-threads") {
      targetThreads = static_cast<int>(number(opt, val, 1, 64));
    } else {
      usageError("unknown option " + opt);
    }
  }
  if (raw == socksGiven) usageError("give either --socks HOST:PORT or --raw");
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

    if (phases.count("idle") && driverOptions.serverPid == 0) {
      fmt::print(stderr, "idle: skipped, there is no --server-pid to read memory from\n");
    } else if (phases.count("idle")) {
      auto r = driver.idleMemory(idleTunnels, idleParallel, milliseconds(500));
      if (r.failures) problem("idle", fmt::format("{} tunnels failed: {}", r.failures, r.firstError));
      if (r.opened > 0 && r.rssBeforeKiB && r.rssAfterKiB) {
        double perTunnel = (static_cast<double>(*r.rssAfterKiB) - static_cast<double>(*r.rssBeforeKiB)) / r.opened;
        report("idle_rss_per_tunnel", perTunnel, "KiB",
               fmt::format("VmRSS {} -> {} KiB with {} idle relays", *r.rssBeforeKiB,
                           *r.rssAfterKiB, r.opened));
        if (r.pssBeforeKiB && r.pssAfterKiB) {
          double pss = (static_cast<double>(*r.pssAfterKiB) - static_cast<double>(*r.pssBeforeKiB)) / r.opened;
          report("idle_pss_per_tunnel", pss, "KiB",
                 fmt::format("Pss {} -> {} KiB, {} process(es)", *r.pssBeforeKiB,
                             *r.pssAfterKiB, r.processesAfter));
        }
      } else if (r.opened > 0) {
        problem("idle", "the server process could not be read");
      }
    }

    if (phases.count("latency")) {
      auto r = driver.latency(latencyCount, milliseconds(static_cast<int>(latencySeconds * 1000)));
      if (r.failures) problem("latency", fmt::format("{} connections failed: {}", r.failures, r.firstError));
      if (!r.micros.empty()) {
        auto sorted = r.micros;
        std::sort(sorted.begin(), sorted.end());
        auto what = fmt::format("{} connections, connect+negotiate+echo", sorted.size());
        report("connect_p50", percentile(sorted, 0.50), "us", what);
        report("connect_p99", percentile(sorted, 0.99), "us", what);
      }
    }

    if (phases.count("cps")) {
      auto r = driver.connectionsPerSecond(cpsClients,
                                           milliseconds(static_cast<int>(cpsSeconds * 1000)));
      if (r.failures) problem("cps", fmt::format("{} connections failed: {}", r.failures, r.firstError));
      if (r.completed > 0 && r.seconds > 0) {
        report("cps", static_cast<double>(r.completed) / r.seconds, "conn/s",
               fmt::format("{} clients, {} cycles in {:.2f} s", cpsClients, r.completed, r.seconds));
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
