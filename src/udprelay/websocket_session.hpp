// A proxied UDP flow: one WebSocket connection to the proxy server's /udp
// endpoint, inside the client's own TLS, for one target and one client
// address. Each datagram payload goes out as one binary message; each data
// message that comes back is one datagram for the client.
#pragma once

#include "common/asio.hpp"
#include "common/cancellation_scope.hpp"
#include "common/error.hpp"
#include "common/timed_semaphore.hpp"
#include "tls/tls_stream.hpp"

#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vexa::udprelay {

using WebSocket = boost::beast::websocket::stream<tls::TlsStream>;

// Closes the TCP connection beneath the WebSocket; pending operations end.
inline void closeConnection(WebSocket& ws) {
  error_code ignored;
  ws.next_layer().close(ignored);
}

class UDPSession : public std::enable_shared_from_this<UDPSession> {
 public:
  UDPSession(asio::any_io_executor strand, std::string target, asio::ip::udp::endpoint clientAddr,
             std::vector<uint8_t> answerHeader);

  // Sends `payload` as one binary message, one writer at a time; the write
  // has no time limit of its own.
  // `payload` must stay valid until the write completed.
  awaitable<Result<void>> WriteData(std::span<const uint8_t> payload);

  // Closes the connection beneath the WebSocket at once (no close frame),
  // cancels the session's scope and lowers activeUDPSessions, the first time
  // only; later calls change nothing.
  void Close();
  bool closed() const;

  // Raises activeUDPSessions for the session, once; its first Close lowers
  // it again. Called before the session is published in the map, so that a
  // Close from any task that finds it there lowers what was raised.
  void countAsActive();

  void touch();
  std::chrono::steady_clock::time_point lastSeen() const;

  std::string ID;
  std::string Target;
  asio::ip::udp::endpoint ClientAddr;
  asio::any_io_executor strand;        // every operation on WSConn runs here
  std::unique_ptr<WebSocket> WSConn;   // set once, before the session is shared
  CancellationScope Ctx;               // set once, before the session is shared
  std::vector<uint8_t> answerHeader;   // the SOCKS5 UDP header naming Target

 private:
  awaitable<error_code> writeOnStrand(std::span<const uint8_t> payload);

  std::atomic<int64_t> lastSeen_;
  mutable std::mutex mu_;
  bool closed_ = false;   // under mu_
  bool counted_ = false;  // under mu_: activeUDPSessions was raised for it
  TimedSemaphore writer_{1};
};

}  // namespace vexa::udprelay
