// vexa-udp-load: UDP round trips through a SOCKS5 server's UDP ASSOCIATE on
// loopback, or straight to the target as the baseline.
//
// The program starts its own echo target on 127.0.0.1 and measures, for
// datagrams of one size (1,200 bytes unless told otherwise):
//
//   rate_N       round trips per second with N datagrams in flight (each
//                answer sends the next one), counted over a fixed window
//   loss_N       per cent of the datagrams sent in that window that never came
//                back (waited for up to a second after the window)
//   cpu_N        CPU milliseconds the server process (and its children) used
//                per 1,000 round trips of that run
//   rtt_p50/p99  one datagram in flight: send, wait for its answer; µs
//   rtt_loss     per cent of those that got no answer within a second
//
// Every answer is checked byte for byte: the header the server puts in front
// (the SOCKS5 UDP request header naming the target) and the payload. One
// line per figure, `metric=NAME value=V unit=U`, as each is measured; a table
// at the end. Bounded in count and time; loopback only.
#include "udp_route.hpp"

#include "../socks_load/proc_stats.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vexa::udpload;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUsage = R"(usage: vexa-udp-load (--socks 127.0.0.1:PORT | --raw) [options]

  --socks HOST:PORT     the SOCKS5 server (no authentication, UDP ASSOCIATE)
  --raw                 no SOCKS5: straight to the echo target (the baseline)
  --target-host HOST    what the datagrams' header names (default 127.0.0.1): an
                        IPv4 address or a name; the echo target listens on
                        127.0.0.1, so a name must lead there
  --server-pid PID      the server's process, for CPU per 1,000 round trips
  --size BYTES          payload of each datagram (default 1200)
  --inflight LIST       datagrams in flight of the rate runs (default 32)
  --rate-seconds S      measured window of each rate run (default 3)
  --warmup-ms MS        each rate run runs this long before counting (default 300)
  --rtt-count N         round trips one at a time (default 2000)
  --rtt-seconds S       bound on that run (default 20)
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
  fmt::print(stderr, "vexa-udp-load: {}\n{}", why, kUsage);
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

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The client's datagrams: the route's header, then a payload whose first
// eight bytes carry the sequence number and whose rest is a fixed pattern.
class Traffic {
 public:
  Traffic(const Socket& socket, const Route& route, std::size_t size)
      : socket_(socket), route_(route), size_(size) {
    if (size_ < 8) throw std::runtime_error("--size must be at least 8");
    datagram_ = route_.header;
    for (std::size_t i = 0; i < size_; ++i) datagram_.push_back(static_cast<char>(i * 31 + 7));
    buffer_.resize(70'000);
  }

  bool send(uint64_t seq) {
    std::memcpy(datagram_.data() + route_.header.size(), &seq, sizeof seq);
    const ssize_t n = ::sendto(socket_.fd(), datagram_.data(), datagram_.size(), 0,
                               reinterpret_cast<const sockaddr*>(&route_.sendTo),
                               sizeof route_.sendTo);
    return n == static_cast<ssize_t>(datagram_.size());
  }

  // The next answer waiting now: its sequence number, or nullopt when
  // nothing waits. A malformed answer counts in `bad` and is skipped.
  std::optional<uint64_t> receiveNow() {
    for (;;) {
      const ssize_t n = ::recv(socket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      const auto h = route_.header.size();
      uint64_t seq = 0;
      if (static_cast<std::size_t>(n) == datagram_.size() &&
          std::memcmp(buffer_.data(), datagram_.data(), h) == 0 &&
          std::memcmp(buffer_.data() + h + 8, datagram_.data() + h + 8, size_ - 8) == 0) {
        std::memcpy(&seq, buffer_.data() + h, sizeof seq);
        return seq;
      }
      ++bad;
    }
  }

  // Waits up to `limit` for something to read.
  bool wait(milliseconds limit) {
    pollfd p{socket_.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  uint64_t bad = 0;

 private:
  const Socket& socket_;
  const Route& route_;
  std::size_t size_;
  std::string datagram_;
  std::vector<char> buffer_;
};

// One round trip before any measurement, so that a server that opens
// something per flow (a socket, a WebSocket) has done so. Returns the error.
std::string prime(Traffic& t, uint64_t& seq) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t mine = seq++;
    if (!t.send(mine)) return "send failed";
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
      if (!t.wait(milliseconds(100))) continue;
      while (auto got = t.receiveNow()) {
        if (*got == mine) return {};
      }
    }
  }
  return "no answer to the first datagram within 3 x 15 s";
}

struct RateResult {
  uint64_t answered = 0;  // answers that came within the window
  uint64_t sent = 0;      // datagrams sent within the window
  uint64_t lost = 0;      // of those, never answered
  double seconds = 0;
};

// `inflight` datagrams out at any time: each answer sends the next. When
// nothing comes back for 200 ms the datagrams out are taken for lost (a late
// answer still counts) and the window is filled again.
RateResult rate(Traffic& t, uint64_t& seq, int inflight, milliseconds warmup, milliseconds window) {
  enum : uint8_t { none, out, answered, presumedLost };
  struct Entry {
    uint8_t state = none;
    bool measured = false;
  };
  std::vector<Entry> entries;
  const uint64_t base = seq;
  auto entry = [&](uint64_t s) -> Entry* {
    if (s < base || s - base >= entries.size()) return nullptr;
    return &entries[s - base];
  };
  RateResult r;
  const auto start = Clock::now();
  const auto windowStart = start + warmup;
  const auto windowEnd = windowStart + window;
  int outstanding = 0;
  auto lastAnswer = Clock::now();
  auto now = start;
  while (now < windowEnd) {
    const bool measuring = now >= windowStart;
    while (outstanding < inflight) {
      entries.push_back({out, measuring});
      if (!t.send(seq++)) entries.back().state = presumedLost;
      else ++outstanding;
      if (measuring) ++r.sent;
    }
    if (t.wait(milliseconds(20))) {
      now = Clock::now();
      while (auto got = t.receiveNow()) {
        Entry* e = entry(*got);
        if (!e || e->state == answered || e->state == none) continue;
        if (e->state == out) --outstanding;
        e->state = answered;
        if (now >= windowStart) ++r.answered;
        lastAnswer = now;
      }
    } else {
      now = Clock::now();
    }
    if (now - lastAnswer > milliseconds(200) && outstanding > 0) {
      for (auto& e : entries) {
        if (e.state == out) e.state = presumedLost;
      }
      outstanding = 0;
      lastAnswer = now;
    }
  }
  r.seconds = std::chrono::duration<double>(windowEnd - windowStart).count();
  // Late answers of the window's datagrams, up to a second.
  const auto drainEnd = Clock::now() + std::chrono::seconds(1);
  auto missing = [&] {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& e) { return e.measured && e.state != answered; });
  };
  while (Clock::now() < drainEnd && missing()) {
    if (!t.wait(milliseconds(20))) continue;
    while (auto got = t.receiveNow()) {
      if (Entry* e = entry(*got)) e->state = answered;
    }
  }
  for (const auto& e : entries) {
    if (e.measured && e.state != answered) ++r.lost;
  }
  return r;
}

struct RttResult {
  std::vector<double> micros;
  int lost = 0;
};

RttResult roundTrips(Traffic& t, uint64_t& seq, int count, milliseconds bound) {
  RttResult r;
  const auto until = Clock::now() + bound;
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    const uint64_t mine = seq++;
    const auto t0 = Clock::now();
    if (!t.send(mine)) {
      ++r.lost;
      continue;
    }
    const auto giveUp = t0 + std::chrono::seconds(1);
    bool done = false;
    while (!done && Clock::now() < giveUp) {
      if (!t.wait(milliseconds(50))) continue;
      while (auto got = t.receiveNow()) {
        if (*got != mine) continue;  // a late answer of an earlier one
        r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        done = true;
        break;
      }
    }
    if (!done) ++r.lost;
  }
  return r;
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
  bool raw = false;
  std::optional<uint16_t> socksPort;
  std::string targetHost = "127.0.0.1";
  pid_t serverPid = 0;
  std::size_t size = 1200;
  std::vector<int> inflights{32};
  double rateSeconds = 3, rttSeconds = 20;
  int warmupMs = 300, rttCount = 2000;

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
      const auto colon = val.rfind(':');
      if (colon == std::string::npos || val.substr(0, colon) != "127.0.0.1") {
        usageError("--socks wants 127.0.0.1:PORT");
      }
      socksPort = static_cast<uint16_t>(number(opt, val.substr(colon + 1), 1, 65535));
    } else if (opt == "--target-host") {
      targetHost = val;
    } else if (opt == "--server-pid") {
      serverPid = static_cast<pid_t>(number(opt, val, 1, 1 << 30));
    } else if (opt == "--size") {
      size = static_cast<std::size_t>(number(opt, val, 8, 65'000));
    } else if (opt == "--inflight") {
      inflights.clear();
      std::stringstream in(val);
      for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) inflights.push_back(static_cast<int>(number(opt, item, 1, 4096)));
      }
    } else if (opt == "--rate-seconds") {
      rateSeconds = number(opt, val, 0.1, 600);
    } else if (opt == "--warmup-ms") {
      warmupMs = static_cast<int>(number(opt, val, 0, 60'000));
    } else if (opt == "--rtt-count") {
      rttCount = static_cast<int>(number(opt, val, 1, 1'000'000));
    } else if (opt == "--rtt-seconds") {
      rttSeconds = number(opt, val, 0.1, 3600);
    } else {
      usageError("unknown option " + opt);
    }
  }
  if (raw == socksPort.has_value()) usageError("give either --socks 127.0.0.1:PORT or --raw");
  const std::string server = raw ? std::string("raw loopback")
                                 : fmt::format("SOCKS5 127.0.0.1:{}, target {}", *socksPort,
                                               targetHost);

  int failed = 0;
  try {
    EchoTarget echo;
    Socket client;
    Route route = raw ? rawRoute(echo.port())
                      : socksRoute(*socksPort, client, targetHost, echo.port());
    Traffic traffic(client, route, size);
    uint64_t seq = 1;
    if (auto why = prime(traffic, seq); !why.empty()) throw std::runtime_error(why);

    for (const int n : inflights) {
      const auto cpuBefore = serverPid ? vexa::load::treeCpuSeconds(serverPid) : std::nullopt;
      auto r = rate(traffic, seq, n, milliseconds(warmupMs),
                    milliseconds(static_cast<int>(rateSeconds * 1000)));
      const auto cpuAfter = serverPid ? vexa::load::treeCpuSeconds(serverPid) : std::nullopt;
      const auto what = fmt::format("{} in flight, {} B, {} answered in {:.2f} s", n, size,
                                    r.answered, r.seconds);
      report(fmt::format("rate_{}", n), static_cast<double>(r.answered) / r.seconds, "dgram/s", what);
      report(fmt::format("loss_{}", n),
             r.sent ? 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.sent) : 0, "%",
             fmt::format("{} of {} sent in the window never came back", r.lost, r.sent));
      if (cpuBefore && cpuAfter && r.answered > 0) {
        report(fmt::format("cpu_{}", n),
               1000.0 * (*cpuAfter - *cpuBefore) / (static_cast<double>(r.answered) / 1000.0),
               "ms/kdg", "server CPU (user+system) per 1,000 round trips, warm-up included");
      }
    }

    auto r = roundTrips(traffic, seq, rttCount, milliseconds(static_cast<int>(rttSeconds * 1000)));
    if (!r.micros.empty()) {
      auto sorted = r.micros;
      std::sort(sorted.begin(), sorted.end());
      const auto what = fmt::format("{} round trips one at a time, {} B", sorted.size(), size);
      report("rtt_p50", percentile(sorted, 0.50), "us", what);
      report("rtt_p99", percentile(sorted, 0.99), "us", what);
    }
    const auto tried = r.micros.size() + static_cast<std::size_t>(r.lost);
    report("rtt_loss", tried ? 100.0 * r.lost / static_cast<double>(tried) : 0, "%",
           fmt::format("{} of {} without an answer within 1 s", r.lost, tried));
    if (traffic.bad) {
      fmt::print(stderr, "vexa-udp-load: {} answers were not what was sent\n", traffic.bad);
      ++failed;
    }
    closeRoute(route);
  } catch (const std::exception& e) {
    fmt::print(stderr, "vexa-udp-load: {}\n", e.what());
    return 1;
  }

  printTable(server);
  return failed ? 1 : 0;
}
