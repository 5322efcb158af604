// Running an io_context in tests of the asynchronous primitives: until it runs
// out of work, with a bound on the wall time, on one thread or several.
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace vexa::test {

// Runs `io` on `threads` threads until it has no work left or `bound` passes.
// True when it ran out of work: every handler completed and no wait is still
// parked (a parked wait keeps its executor busy).
inline bool runUntilIdle(asio::io_context& io, int threads = 1,
                         std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(bound); });
  io.run_for(bound);
  for (auto& t : pool) t.join();
  return io.stopped();
}

// Runs `io` on this thread until `done()` holds or `bound` passes; the final
// value of `done()`. Unlike poll(), this keeps going through handlers queued
// behind the reactor, so the event has really happened when it returns true.
template <typename Predicate>
bool runUntil(asio::io_context& io, Predicate done,
              std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  return done();
}

}  // namespace vexa::test
