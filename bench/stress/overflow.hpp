// More SOCKS5 clients at once than the server has connection slots.
//
// Every client connects, sends its greeting and waits for the method
// selection. A client the server takes in (it has a slot) goes on with
// CONNECT to the echo target and one echoed byte, then holds its relay
// until released. A client beyond the slots is not answered while it waits;
// the server is expected to close it after its slot wait, with nothing
// written. The clients run on one io thread; the caller drives the phase
// from another thread through the steps below, in order.
#pragma once

#include "common/asio.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::stress {

using tcp = asio::ip::tcp;

struct OverflowOptions {
  tcp::endpoint socks;
  tcp::endpoint echo;
  int clients = 5000;
  int slots = 500;
  int openers = 64;  // connects in flight at once
};

struct OverflowResult {
  int opened = 0;              // connected and greeted
  int openFailures = 0;
  std::string firstOpenFailure;
  double openSeconds = 0;      // from the first connect to the last greeting
  int servedAtPeak = 0;        // served before any holder was released
  int servedAfterRelease = 0;  // waiting clients served in a released slot
  int rejected = 0;            // closed by the server with nothing written
  int rejectedByReset = 0;     // of which with a reset instead of an orderly close
  std::vector<double> rejectSeconds;  // connect to close, of each rejected client
  int anomalies = 0;           // anything else: a partial answer, a failed CONNECT
  std::string firstAnomaly;
  int heldClosedEarly = 0;     // held relays that ended before their release
  int unresolved = 0;          // still waiting when the phase ended
};

class Overflow {
 public:
  using Clock = std::chrono::steady_clock;

  Overflow(asio::io_context& io, OverflowOptions options);
  ~Overflow();
  Overflow(const Overflow&) = delete;
  Overflow& operator=(const Overflow&) = delete;

  // Opens every client; returns true once all are open and every slot is
  // held by a served client (the peak), false if `bound` passes first.
  bool openUntilPeak(std::chrono::seconds bound);

  // Releases `count` of the held relays; returns the time until as many
  // waiting clients were served, or a negative value if not within `bound`.
  double releaseAndWaitForServed(int count, std::chrono::seconds bound);

  // Waits until every client is served or closed, at most `bound` after the
  // last client connected.
  void waitForWaiters(std::chrono::seconds bound);

  // Closes every client connection (held relays with a reset) and waits for
  // their tasks to end.
  void releaseAll();

  OverflowResult result();

 private:
  struct Client {
    explicit Client(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    Clock::time_point connected;
    bool released = false;
  };

  awaitable<void> opener();
  awaitable<void> awaitSlot(Client& c);
  void anomaly(const std::string& why);
  int resolved() const;

  asio::io_context& io_;
  OverflowOptions options_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Client*> held_;     // io thread only, in the order served
  bool releaseStarted_ = false;   // io thread only
  bool stopping_ = false;         // io thread only
  int next_ = 0;                  // io thread only
  std::atomic<int> live_{0};      // tasks still running
  std::atomic<int> opened_{0}, openFailures_{0}, servedAtPeak_{0}, servedAfterRelease_{0};
  std::atomic<int> rejected_{0}, rejectedByReset_{0}, anomalies_{0}, heldClosedEarly_{0};
  std::atomic<int64_t> lastConnectNs_{0};
  Clock::time_point firstConnect_;
  std::mutex mutex_;  // guards the three below
  std::vector<double> rejectSeconds_;
  std::string firstAnomaly_, firstOpenFailure_;
};

}  // namespace vexa::stress
