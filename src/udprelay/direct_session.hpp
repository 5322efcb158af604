// A direct UDP flow: a socket of its own, connected to the target's address,
// written by the workers and read by the session's read task, which sends
// each answer back to the client under the header naming the target.
#pragma once

#include "common/asio.hpp"
#include "common/cancellation_scope.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace vexa::udprelay {

class DirectUDPSession : public std::enable_shared_from_this<DirectUDPSession> {
 public:
  DirectUDPSession(asio::any_io_executor strand, std::string target,
                   asio::ip::udp::endpoint clientAddr, std::vector<uint8_t> answerHeader);

  // Closes the socket, cancels the session's scope and lowers
  // activeUDPSessions, the first time only; later calls change nothing.
  void Close();

  // Raises activeUDPSessions for the session, once; its first Close lowers
  // it again. Called before the session is published in the map, so that a
  // Close from any task that finds it there lowers what was raised.
  void countAsActive();

  // Writes one datagram to the target (no time limit of its own).
  error_code write(std::span<const uint8_t> payload);
  // The same without waiting: asio::error::would_block while the socket's
  // send buffer is full.
  error_code tryWrite(std::span<const uint8_t> payload);

  void touch();
  std::chrono::steady_clock::time_point lastSeen() const;

  std::string ID;
  std::string Target;
  asio::ip::udp::endpoint ClientAddr;
  asio::any_io_executor strand;         // the socket's reads and its close run here
  asio::ip::udp::socket RemoteConn;     // set once, before the session is shared
  CancellationScope Ctx;                // set once, before the session is shared
  std::vector<uint8_t> answerHeader;    // the SOCKS5 UDP header naming Target

 private:
  std::atomic<int64_t> lastSeen_;  // steady clock, nanoseconds
  std::mutex mu_;
  bool closed_ = false;   // under mu_
  bool counted_ = false;  // under mu_: activeUDPSessions was raised for it
  // Writers share it; the socket's close takes it alone.
  std::shared_mutex ioMutex_;
};

}  // namespace vexa::udprelay
