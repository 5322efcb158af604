// vexa-socks-stress: load past the client's bounds, then a check that it
// gave everything back.
//
// Against a running client (its SOCKS5 port, control port, UDP relay port,
// process id and log file), each round runs three phases:
//
//   overflow    --clients SOCKS5 clients at once against --slots connection
//               slots: the first --slots are served (CONNECT to a loopback
//               echo, one byte echoed) and held; the rest wait unanswered.
//               At the peak the control endpoint and a UDP datagram through
//               the relay are probed, then --probe-release holders are
//               released and as many waiting clients must get their slots
//               and be served. The others must be closed by the client after
//               its slot wait, with nothing written, one error line each.
//   sequential  --sequential cycles one after the other: connect, greeting,
//               CONNECT, one byte echoed, close. Rate, p50, p99.
//   udp flood   UDP ASSOCIATE, then --udp-datagrams datagrams blasted through
//               the relay to a loopback UDP echo; loss and memory reported.
//
// and then waits for the client to settle: a statistics line with no TCP
// tunnel and no UDP session (after the UDP idle limit, --udp-idle, and the
// cleanup pass), descriptors not above and threads back to the baseline
// taken before the first round. Resident memory is compared round to round: memory the
// allocator keeps after the first round is reused by the next, a leak grows
// again. Exit status 1 when a check fails, 3 when a phase hangs.
#include "client_watch.hpp"
#include "overflow.hpp"
#include "socks_client.hpp"
#include "targets.hpp"
#include "udp_flood.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vexa;
using namespace vexa::stress;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUsage =
    R"(usage: vexa-socks-stress --socks PORT --control PORT --udp-relay PORT --pid PID --log FILE [options]

  --socks PORT          the client's SOCKS5 port on 127.0.0.1
  --control PORT        its control endpoint
  --udp-relay PORT      its UDP relay socket (probed at the peak without an association)
  --pid PID             its process, read from /proc
  --log FILE            the file its standard output goes to
  --rounds N            rounds of all phases (default 2)
  --clients N           concurrent clients of the overflow (default 5000)
  --slots N             the client's connection slots (default 500)
  --probe-release N     holders released at the peak (default 5)
  --sequential N        sequential CONNECT cycles (default 10000)
  --udp-datagrams N     datagrams of the flood (default 200000)
  --udp-payload BYTES   payload of each (default 1200)
  --udp-seconds S       bound on the sending (default 15)
  --udp-idle S          the client's UDP idle limit (default 120)
  --rss-growth-kib N    allowed growth of resident memory from one round to
                        the next (default 4096)
)";

[[noreturn]] void usageError(const std::string& why) {
  fmt::print(stderr, "vexa-socks-stress: {}\n{}", why, kUsage);
  std::exit(2);
}

long number(const std::string& option, const std::string& text, long min, long max) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) {
    usageError(fmt::format("{} wants a whole number from {} to {}", option, min, max));
  }
  return v;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Figures by round, in the order first reported, and the checks.
struct Report {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::string> units;
  std::vector<std::pair<std::string, bool>> checks;

  void figure(size_t round, const std::string& name, const std::string& value,
              const std::string& unit = "") {
    if (!values.count(name)) order.push_back(name);
    auto& v = values[name];
    if (v.size() <= round) v.resize(round + 1);
    v[round] = value;
    units[name] = unit;
    fmt::print("metric={} round={} value={} unit={}\n", name, round, value, unit);
    std::fflush(stdout);
  }
  void check(const std::string& what, bool ok) {
    checks.emplace_back(what, ok);
    fmt::print("check {}: {}\n", ok ? "ok" : "FAILED", what);
    std::fflush(stdout);
  }
  bool allOk() const {
    return std::all_of(checks.begin(), checks.end(), [](auto& c) { return c.second; });
  }
  void print() const {
    size_t rounds = 0;
    for (auto& [k, v] : values) rounds = std::max(rounds, v.size());
    fmt::print("\n{:<34} {:<6}", "figure", "unit");
    for (size_t r = 0; r < rounds; ++r) fmt::print(" {:>16}", r == 0 ? "baseline" : fmt::format("round {}", r));
    fmt::print("\n");
    for (auto& name : order) {
      auto& v = values.at(name);
      fmt::print("{:<34} {:<6}", name, units.at(name));
      for (size_t r = 0; r < rounds; ++r) fmt::print(" {:>16}", r < v.size() ? v[r] : "");
      fmt::print("\n");
    }
    size_t failed = 0;
    for (auto& [what, ok] : checks) failed += ok ? 0 : 1;
    fmt::print("\n{} checks, {} failed\n", checks.size(), failed);
    for (auto& [what, ok] : checks) {
      if (!ok) fmt::print("  FAILED: {}\n", what);
    }
  }
};

// The client side's io thread.
class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `work` there; a phase that overruns `bound` means a client that no
  // longer answers: the run ends at once.
  template <typename T>
  T run(awaitable<T> work, Clock::duration bound, const char* what) {
    auto f = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) {
      fmt::print(stderr, "vexa-socks-stress: {} did not end within {} s: the client hangs\n", what,
                 std::chrono::duration_cast<seconds>(bound).count());
      std::fflush(nullptr);
      std::_Exit(3);
    }
    return f.get();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct SequentialResult {
  std::vector<double> micros;
  int failures = 0;
  std::string firstError;
  double seconds = 0;
};

awaitable<SequentialResult> sequential(tcp::endpoint socks, tcp::endpoint echo, int count,
                                       Clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  SequentialResult r;
  r.micros.reserve(static_cast<size_t>(count));
  auto begin = Clock::now();
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    tcp::socket s(executor);
    std::string why;
    auto start = Clock::now();
    auto ec = co_await openTunnel(s, socks, echo, &why);
    if (!ec) ec = co_await echoByte(s, &why);
    auto done = Clock::now();
    closeWithReset(s);
    if (ec) {
      if (r.failures++ == 0) r.firstError = why;
      continue;
    }
    r.micros.push_back(std::chrono::duration<double, std::micro>(done - start).count());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  co_return r;
}

// UDP ASSOCIATE on `s`, which stays open for the caller; the relay's
// address, or an error text.
awaitable<std::string> associate(tcp::socket& s, tcp::endpoint socks, udp::endpoint* relay) {
  std::string why;
  auto [ec] = co_await s.async_connect(socks, useTuple);
  if (ec) co_return "connect: " + ec.message();
  size_t received = 0;
  tcp::endpoint bound;
  if (!(ec = co_await sendGreeting(s, &why)) && !(ec = co_await readMethod(s, &received, &why))) {
    ec = co_await request(s, 3, tcp::endpoint(asio::ip::address_v4::any(), 0), &bound, &why);
  }
  if (ec) co_return why;
  *relay = udp::endpoint(bound.address(), bound.port());
  co_return std::string();
}

std::string kib(uint64_t v) { return std::to_string(v); }
std::string fixed(double v, int digits = 1) { return fmt::format("{:.{}f}", v, digits); }

}  // namespace

int main(int argc, char** argv) {
  uint16_t socksPort = 0, controlPort = 0, relayPort = 0;
  pid_t pid = 0;
  std::string logPath;
  int rounds = 2, clients = 5000, slots = 500, probeRelease = 5, sequentialCount = 10000;
  long udpDatagrams = 200000, udpPayload = 1200, udpSeconds = 15, udpIdle = 120;
  long rssGrowthKiB = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= argc) usageError(opt + " wants a value");
    std::string val = argv[++i];
    if (opt == "--socks") socksPort = static_cast<uint16_t>(number(opt, val, 1, 65535));
    else if (opt == "--control") controlPort = static_cast<uint16_t>(number(opt, val, 1, 65535));
    else if (opt == "--udp-relay") relayPort = static_cast<uint16_t>(number(opt, val, 1, 65535));
    else if (opt == "--pid") pid = static_cast<pid_t>(number(opt, val, 1, 1 << 30));
    else if (opt == "--log") logPath = val;
    else if (opt == "--rounds") rounds = static_cast<int>(number(opt, val, 1, 10));
    else if (opt == "--clients") clients = static_cast<int>(number(opt, val, 1, 20000));
    else if (opt == "--slots") slots = static_cast<int>(number(opt, val, 1, 20000));
    else if (opt == "--probe-release") probeRelease = static_cast<int>(number(opt, val, 0, 100));
    else if (opt == "--sequential") sequentialCount = static_cast<int>(number(opt, val, 0, 1000000));
    else if (opt == "--udp-datagrams") udpDatagrams = number(opt, val, 0, 10000000);
    else if (opt == "--udp-payload") udpPayload = number(opt, val, 0, 65000);
    else if (opt == "--udp-seconds") udpSeconds = number(opt, val, 1, 300);
    else if (opt == "--udp-idle") udpIdle = number(opt, val, 1, 3600);
    else if (opt == "--rss-growth-kib") rssGrowthKiB = number(opt, val, 0, 1 << 30);
    else usageError("unknown option " + opt);
  }
  if (!socksPort || !controlPort || !relayPort || !pid || logPath.empty()) {
    usageError("--socks, --control, --udp-relay, --pid and --log are all needed");
  }
  if (clients < slots + probeRelease) usageError("--clients must exceed --slots + --probe-release");

  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  const auto loopback = asio::ip::address_v4::loopback();
  const tcp::endpoint socks(loopback, socksPort), control(loopback, controlPort);
  const udp::endpoint relayProbe(loopback, relayPort);
  const std::string rejectLine = "Timeout waiting for connection slot, rejecting";

  Report report;
  IoThread io;
  load::Targets targets(1, 16 * 1024);
  UdpEcho udpEcho;
  const tcp::endpoint echo(loopback, targets.echoPort());
  ClientLog log(logPath);

  auto sample = [&]() {
    auto s = sampleProcess(pid);
    if (!s) {
      fmt::print(stderr, "vexa-socks-stress: the client process {} is gone\n", pid);
      report.check("the client process is alive", false);
      report.print();
      std::exit(1);
    }
    return *s;
  };
  auto recordProcess = [&](size_t round, const std::string& when, const ProcessSample& s) {
    report.figure(round, "descriptors_" + when, std::to_string(s.descriptors));
    report.figure(round, "threads_" + when, std::to_string(s.threads));
    report.figure(round, "rss_" + when, kib(s.rssKiB), "KiB");
    if (s.pssKiB) report.figure(round, "pss_" + when, kib(*s.pssKiB), "KiB");
  };

  // ---- baseline --------------------------------------------------------------
  // A few cycles first, so one-time costs of the first connections are in
  // the baseline; then the first statistics line, a minute after the start.
  {
    auto warm = io.run(sequential(socks, echo, 100, Clock::now() + 30s), 60s, "warm-up");
    report.check(fmt::format("warm-up: 100 CONNECTs succeed ({} failed{}{})", warm.failures,
                             warm.failures ? ": " : "", warm.firstError),
                 warm.failures == 0);
    auto stats = log.waitForStats(0, 75s, false);
    report.check("baseline: a statistics line within 75 s of the start",
                 stats.has_value());
    if (stats) {
      report.figure(0, "stats_tcp_tunnels", std::to_string(stats->tunnels));
      report.figure(0, "stats_udp_sessions", std::to_string(stats->sessions));
    }
    std::this_thread::sleep_for(1s);
  }
  const ProcessSample baseline = sample();
  recordProcess(0, "settled", baseline);
  std::optional<ProcessSample> previousSettled;

  for (int round = 1; round <= rounds; ++round) {
    const size_t r = static_cast<size_t>(round);
    fmt::print("== round {}\n", round);

    // ---- overflow ------------------------------------------------------------
    size_t mark = log.refresh();
    {
      Overflow overflow(io.io(), {socks, echo, clients, slots, 64});
      bool peak = overflow.openUntilPeak(120s);
      report.check(fmt::format("round {}: peak reached: {} clients open, {} slots served", round,
                               clients, slots),
                   peak);
      recordProcess(r, "peak", sample());

      auto t0 = Clock::now();
      std::string why;
      bool controlOk = io.run(controlAnswers(control, 5000ms, &why), 10s, "control probe");
      report.figure(r, "peak_control_answer", fixed(std::chrono::duration<double, std::milli>(
                                                       Clock::now() - t0).count()), "ms");
      report.check(fmt::format("round {}: the control endpoint answers at the peak{}", round,
                               controlOk ? "" : " (" + why + ")"),
                   controlOk);
      t0 = Clock::now();
      bool udpOk = udpRoundTrip(relayProbe, udpEcho.endpoint(), 2000ms);
      report.figure(r, "peak_udp_round_trip", fixed(std::chrono::duration<double, std::milli>(
                                                       Clock::now() - t0).count()), "ms");
      report.check(fmt::format("round {}: a datagram through the relay is answered at the peak",
                               round),
                   udpOk);

      double releaseMs = probeRelease ? overflow.releaseAndWaitForServed(probeRelease, 15s) : 0;
      report.figure(r, "peak_release_to_served", fixed(releaseMs), "ms");
      report.check(fmt::format("round {}: {} holders released at the peak, as many waiting "
                               "CONNECTs served",
                               round, probeRelease),
                   releaseMs >= 0);

      overflow.waitForWaiters(60s);
      recordProcess(r, "after_waiters", sample());
      overflow.releaseAll();
      auto o = overflow.result();
      const int expectRejected = clients - slots - probeRelease;
      report.figure(r, "overflow_open_seconds", fixed(o.openSeconds, 2), "s");
      report.figure(r, "overflow_served_at_peak", std::to_string(o.servedAtPeak));
      report.figure(r, "overflow_served_after_release", std::to_string(o.servedAfterRelease));
      report.figure(r, "overflow_rejected", std::to_string(o.rejected));
      report.figure(r, "overflow_rejected_by_reset", std::to_string(o.rejectedByReset));
      report.figure(r, "overflow_reject_s_min", fixed(percentile(o.rejectSeconds, 0), 2), "s");
      report.figure(r, "overflow_reject_s_p50", fixed(percentile(o.rejectSeconds, 0.5), 2), "s");
      report.figure(r, "overflow_reject_s_max", fixed(percentile(o.rejectSeconds, 1), 2), "s");
      report.check(fmt::format("round {}: all {} clients opened ({} failed{}{})", round, clients,
                               o.openFailures, o.openFailures ? ": " : "", o.firstOpenFailure),
                   o.opened == clients);
      report.check(fmt::format("round {}: served {} + {}, rejected {} (expected {} + {}, {})",
                               round, o.servedAtPeak, o.servedAfterRelease, o.rejected, slots,
                               probeRelease, expectRejected),
                   o.servedAtPeak == slots && o.servedAfterRelease == probeRelease &&
                       o.rejected == expectRejected);
      report.check(fmt::format("round {}: no other outcome ({} anomalies{}{}, {} unresolved)",
                               round, o.anomalies, o.anomalies ? ": " : "", o.firstAnomaly,
                               o.unresolved),
                   o.anomalies == 0 && o.unresolved == 0);
      report.check(fmt::format("round {}: no held relay closed before its release ({})", round,
                               o.heldClosedEarly),
                   o.heldClosedEarly == 0);
      report.check(fmt::format("round {}: no client rejected before 30 s", round),
                   o.rejectSeconds.empty() || percentile(o.rejectSeconds, 0) >= 29.9);
    }
    std::this_thread::sleep_for(1s);
    log.refresh();
    size_t rejectLines = log.count(mark, rejectLine);
    report.figure(r, "overflow_reject_log_lines", std::to_string(rejectLines));
    report.check(fmt::format("round {}: one \"{}\" line per rejected client", round, rejectLine),
                 static_cast<int>(rejectLines) == clients - slots - probeRelease);

    // ---- sequential ----------------------------------------------------------
    if (sequentialCount > 0) {
      auto s = io.run(sequential(socks, echo, sequentialCount, Clock::now() + 600s), 620s,
                      "sequential CONNECTs");
      report.figure(r, "sequential_completed", std::to_string(s.micros.size()));
      report.figure(r, "sequential_rate", fixed(static_cast<double>(s.micros.size()) / s.seconds),
                    "conn/s");
      report.figure(r, "sequential_p50", fixed(percentile(s.micros, 0.5)), "us");
      report.figure(r, "sequential_p99", fixed(percentile(s.micros, 0.99)), "us");
      report.check(fmt::format("round {}: {} sequential CONNECTs all succeed ({} failed{}{})",
                               round, sequentialCount, s.failures, s.failures ? ": " : "",
                               s.firstError),
                   s.failures == 0 && static_cast<int>(s.micros.size()) == sequentialCount);
      recordProcess(r, "after_sequential", sample());
    }

    // ---- UDP flood -------------------------------------------------------------
    if (udpDatagrams > 0) {
      tcp::socket association(io.io());
      udp::endpoint relay;
      auto why = io.run(associate(association, socks, &relay), 40s, "UDP ASSOCIATE");
      report.check(fmt::format("round {}: UDP ASSOCIATE answered{}", round,
                               why.empty() ? "" : " (" + why + ")"),
                   why.empty());
      if (why.empty()) {
        FloodOptions options;
        options.relay = relay;
        options.target = udpEcho.endpoint();
        options.datagrams = static_cast<uint64_t>(udpDatagrams);
        options.payloadBytes = static_cast<size_t>(udpPayload);
        options.bound = seconds(udpSeconds);
        options.clientPid = pid;
        auto f = flood(options, udpEcho);
        report.figure(r, "udp_sent", std::to_string(f.sent));
        report.figure(r, "udp_send_rate", fixed(static_cast<double>(f.sent) / f.sendSeconds),
                      "dgram/s");
        report.figure(r, "udp_reached_target", std::to_string(f.targetReceived));
        report.figure(r, "udp_answered", std::to_string(f.answered));
        report.figure(r, "udp_loss", fixed(f.sent ? 100.0 * static_cast<double>(f.sent - std::min(f.sent, f.answered)) /
                                                        static_cast<double>(f.sent)
                                                  : 0),
                      "%");
        report.figure(r, "udp_rss_before", kib(f.rssBeforeKiB), "KiB");
        report.figure(r, "udp_rss_peak", kib(f.rssPeakKiB), "KiB");
        report.figure(r, "udp_descriptors_peak", std::to_string(f.descriptorsPeak));
        report.check(fmt::format("round {}: the relay answers during the flood ({} answers, {} "
                                 "malformed, {} send errors)",
                                 round, f.answered, f.malformed, f.sendErrors),
                     f.answered > 0 && f.malformed == 0);
      }
      asio::post(io.io(), [&] { closeWithReset(association); });
      std::this_thread::sleep_for(2s);
      auto idle = sample();
      recordProcess(r, "after_flood", idle);
    }

    // ---- settle ----------------------------------------------------------------
    // The UDP sessions go at the first cleanup pass (every 30 s) after the
    // idle limit; a statistics line follows within a minute.
    size_t settleMark = log.refresh();
    auto stats = log.waitForStats(settleMark, seconds(udpIdle + 30 + 60 + 30), true);
    if (stats) {
      report.figure(r, "stats_tcp_tunnels", std::to_string(stats->tunnels));
      report.figure(r, "stats_udp_sessions", std::to_string(stats->sessions));
    }
    report.check(fmt::format("round {}: a statistics line shows 0 tunnels and 0 sessions{}", round,
                             stats ? " (last: " + stats->text + ")" : " (none seen)"),
                 stats && stats->tunnels == 0 && stats->sessions == 0);
    ProcessSample settled = sample();
    for (int i = 0; i < 50 && settled.descriptors > baseline.descriptors; ++i) {
      std::this_thread::sleep_for(200ms);
      settled = sample();
    }
    recordProcess(r, "settled", settled);
    // Fewer than at the baseline is no leak: a connection the client kept
    // to the testbed's central server may have ended meanwhile. Both
    // differences are listed.
    std::string gone, added;
    for (auto& [fd, link] : baseline.links) {
      auto it = settled.links.find(fd);
      if (it == settled.links.end() || it->second != link) gone += fmt::format(" {}:{}", fd, link);
    }
    for (auto& [fd, link] : settled.links) {
      auto it = baseline.links.find(fd);
      if (it == baseline.links.end() || it->second != link) added += fmt::format(" {}:{}", fd, link);
    }
    if (!gone.empty()) fmt::print("round {}: descriptors of the baseline now closed:{}\n", round, gone);
    if (!added.empty()) fmt::print("round {}: descriptors not open at the baseline:{}\n", round, added);
    report.check(fmt::format("round {}: descriptors not above the baseline ({} vs {})", round,
                             settled.descriptors, baseline.descriptors),
                 settled.descriptors <= baseline.descriptors);
    report.check(fmt::format("round {}: threads back to the baseline ({} vs {})", round,
                             settled.threads, baseline.threads),
                 settled.threads == baseline.threads);
    report.figure(r, "rss_settled_minus_baseline",
                  std::to_string(static_cast<int64_t>(settled.rssKiB) -
                                 static_cast<int64_t>(baseline.rssKiB)),
                  "KiB");
    if (previousSettled) {
      auto growth = static_cast<int64_t>(settled.rssKiB) -
                    static_cast<int64_t>(previousSettled->rssKiB);
      report.figure(r, "rss_settled_minus_previous", std::to_string(growth), "KiB");
      report.check(fmt::format("round {}: resident memory grows no more than {} KiB over the "
                               "previous round ({} KiB)",
                               round, rssGrowthKiB, growth),
                   growth <= rssGrowthKiB);
    }
    previousSettled = settled;
  }

  log.refresh();
  auto others = log.errorsAndWarnings(0, rejectLine);
  report.check(fmt::format("no ERROR or WARN line in the client's log but the slot rejections "
                           "({}{}{})",
                           others.size(), others.empty() ? "" : ", first: ",
                           others.empty() ? "" : others.front()),
               others.empty());
  report.print();
  return report.allOk() ? 0 : 1;
}
