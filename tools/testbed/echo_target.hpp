// A TCP peer on loopback, with an io thread of its own, for tests of tunnels
// and relays: it echoes, swallows or sends bytes, optionally after a banner
// of its own, and records what each connection brought and how it ended.
//
//   auto target = EchoTarget::start({});           // echo on an ephemeral port
//   … tunnel to 127.0.0.1:target->port() …
//   target->waitForFinished(1, 5s);
//   target->sessions()[0].received …
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testbed {

class EchoTarget {
 public:
  enum class Mode {
    echo,    // writes back every byte read; at the end of the input, ends its output
    sink,    // reads to the end, writes nothing, then closes
    source,  // writes `sourceBytes` of pattern() and ends its output, reading to the end meanwhile
  };
  struct Options {
    Mode mode = Mode::echo;
    std::size_t sourceBytes = 0;
    // Written as soon as a connection is accepted, before the mode's work:
    // a target that speaks first (a mail or SSH server's greeting).
    std::string banner{};
  };
  // What one connection brought.
  struct Session {
    std::string received;  // every byte read, in order
    std::size_t sent = 0;  // bytes written
    bool sawEnd = false;   // the peer ended its output (FIN)
    bool failed = false;   // a read or write failed (a reset, for one)
    bool finished = false; // both directions are over and the socket closed
  };

  // Listens on 127.0.0.1 (port 0: ephemeral) and serves on a thread of its own.
  static Result<std::unique_ptr<EchoTarget>> start(Options options, uint16_t port = 0);
  // Stops serving: open connections are cut.
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  uint16_t port() const { return port_; }
  // The sessions of the connections accepted so far, in order of arrival.
  std::vector<Session> sessions() const;
  // Waits until `count` connections in all have finished, at most `bound`.
  bool waitForFinished(std::size_t count, std::chrono::milliseconds bound) const;

  // `size` bytes of the pattern a source sends: byte i is i mod 251, a
  // period that no power-of-two buffer size lines up with.
  static std::string pattern(std::size_t size);

 private:
  explicit EchoTarget(Options options);
  awaitable<void> acceptLoop();
  awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t index);
  awaitable<void> readInto(asio::ip::tcp::socket& socket, std::size_t index, bool echo);
  awaitable<void> writeSource(asio::ip::tcp::socket& socket, std::size_t index);
  void update(std::size_t index, const std::function<void(Session&)>& change);

  Options options_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Session> sessions_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace vexa::testbed
