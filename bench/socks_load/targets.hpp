// The far ends of the measured connections, on 127.0.0.1 and ephemeral ports:
//
//   sink    reads and discards everything, counting the bytes it received
//   source  writes without pause until the peer goes away
//   echo    writes back every byte it reads
//
// When its peer closes or fails, a target closes with a reset (linger 0): the
// side that closed first then never waits in TIME_WAIT, so a long run of short
// connections does not use up the relay's local ports.
#pragma once

#include "common/asio.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vexa::load {

class Targets {
 public:
  Targets(int threads, size_t chunkBytes);
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  uint16_t sinkPort() const { return sinkPort_; }
  uint16_t sourcePort() const { return sourcePort_; }
  uint16_t echoPort() const { return echoPort_; }
  uint64_t sinkBytes() const { return sinkBytes_.load(std::memory_order_relaxed); }

 private:
  using tcp = asio::ip::tcp;
  enum class Kind { sink, source, echo };

  awaitable<void> acceptLoop(tcp::acceptor& acceptor, Kind kind);
  awaitable<void> sink(tcp::socket s);
  awaitable<void> source(tcp::socket s);
  awaitable<void> echo(tcp::socket s);

  asio::io_context io_;
  tcp::acceptor sinkAcceptor_, sourceAcceptor_, echoAcceptor_;
  uint16_t sinkPort_ = 0, sourcePort_ = 0, echoPort_ = 0;
  std::vector<char> sourceData_;
  size_t chunkBytes_;
  std::atomic<uint64_t> sinkBytes_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vexa::load
