// The client side of the load: opens connections to the targets, through a
// SOCKS5 server (no authentication, CONNECT) or directly, and runs the
// measurements on them.
//
// All client sockets live on one io thread. Every socket a measurement opens
// is registered while it exists, so that a measurement that overruns its time
// bound (a server that stops answering) can be ended by closing them all.
#pragma once

#include "common/asio.hpp"
#include "targets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vexa::load {

struct Route {
  bool raw = true;                      // straight to the target, no SOCKS5
  asio::ip::tcp::endpoint socks;        // the server under measurement
  std::string targetHost = "127.0.0.1"; // what CONNECT names: an address or a name
};

struct BulkResult {
  double megabytesPerSecond = 0;     // 10^6 bytes per second
  uint64_t bytes = 0;
  double seconds = 0;
  std::optional<double> serverCpuSecondsPerGigabyte;  // 10^9 bytes
  int streamsLost = 0;               // streams that ended before the window closed
  std::string error;
};

struct LatencyResult {
  std::vector<double> micros;  // one per successful connection, in order
  int failures = 0;
  std::string firstError;
};

struct CpsResult {
  uint64_t completed = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::string firstError;
};

struct IdleResult {
  int opened = 0;  // tunnels opened by this call
  int failures = 0;
  std::string firstError;
};

struct DriverOptions {
  Route route;
  pid_t serverPid = 0;           // 0: no server process to watch
  size_t chunkBytes = 128 * 1024;
  std::chrono::milliseconds warmup{300};
};

class Driver {
 public:
  Driver(DriverOptions options, Targets& targets);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // `streams` parallel connections to the sink (upload) or from the source
  // (download); after the warm-up, bytes are counted for `window` or until
  // `byteCap` (0: none) bytes have passed, whichever comes first.
  BulkResult bulk(bool upload, int streams, std::chrono::milliseconds window, uint64_t byteCap);

  // `count` connections one after the other: connect, negotiate, one byte to
  // the echo target and back, close. Ends early after `bound`.
  LatencyResult latency(int count, std::chrono::milliseconds bound);

  // `clients` parallel loops of the same cycle as latency() for `window`.
  CpsResult connectionsPerSecond(int clients, std::chrono::milliseconds window);

  // Opens relays to the echo target, `parallel` at a time, until `tunnels`
  // are held open idle (each has carried one byte both ways, so the relay is
  // fully set up). Relays held from earlier calls count toward `tunnels`.
  IdleResult holdIdle(int tunnels, int parallel);

  // The number of idle relays held.
  int idleHeld();

  // Closes every idle relay held; returns how many there were.
  int releaseIdle();

 private:
  using tcp = asio::ip::tcp;
  struct Conn;

  awaitable<error_code> dial(tcp::socket& s, uint16_t port, std::string* why);
  awaitable<error_code> echoByte(tcp::socket& s, std::string* why);
  awaitable<std::string> openStreams(bool upload, int streams);
  awaitable<void> pumpUp(std::unique_ptr<Conn> c);
  awaitable<void> pumpDown(std::unique_ptr<Conn> c);
  awaitable<LatencyResult> latencyLoop(int count, std::chrono::steady_clock::time_point until);
  awaitable<CpsResult> cpsLoop(std::chrono::steady_clock::time_point until);
  awaitable<IdleResult> openIdle(int tunnels, std::shared_ptr<int> next);
  awaitable<int> closeIdle();
  awaitable<int> countIdle();

  // Runs each of `work` on the client thread and waits at most `bound` for
  // all; past it, closes every open client socket and waits a little more.
  template <typename T>
  std::vector<T> runAll(std::vector<awaitable<T>> work, std::chrono::milliseconds bound,
                        const char* what);
  void closeAll();

  DriverOptions options_;
  Targets& targets_;
  std::vector<unsigned char> requestPrefix_;
  std::unordered_set<tcp::socket*> open_;  // client thread only; outlives io_
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Conn>> idle_;  // client thread only
  std::vector<char> upData_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pumps_{0};
  std::atomic<uint64_t> downBytes_{0};
};

}  // namespace vexa::load
