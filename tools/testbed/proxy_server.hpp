// The testbed's proxy server: one port, TLS or plain TCP told apart by the
// first byte (0x16 opens a TLS handshake), then an HTTP/1.1 request head up
// to its empty line. A CONNECT request with a known user key in its session
// cookie, for a target on loopback, is answered with
// "HTTP/1.1 200 Connection Established" and the bytes are then relayed both
// ways, an end of stream on one side becoming a shutdown of the write side
// on the other. Misbehaviour switches make it drop, refuse, delay, split,
// pad or reset on purpose. Inside TLS, a GET request for /udp?target=HOST:PORT
// with a known user key opens the WebSocket UDP endpoint (udp_endpoint.hpp).
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "testbed/certificate_authority.hpp"
#include "testbed/misbehaviour.hpp"
#include "testbed/request_log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::testbed {

struct ProxyCounters {
  uint64_t connections = 0;      // TCP connections accepted
  uint64_t tlsConnections = 0;   // connections whose first byte opened a TLS handshake
  uint64_t handshakes = 0;       // TLS handshakes completed
  uint64_t requests = 0;         // request heads read in full, of any method
  uint64_t connectRequests = 0;  // CONNECT requests among them
  uint64_t tunnels = 0;          // tunnels opened: target reached, a 2xx answer on its way
};

struct ProxyLimits {
  // From accept to the end of the request head, TLS handshake included.
  std::chrono::milliseconds head{30'000};
  std::size_t headBytes = 8 * 1024;  // the head, its empty line included
  std::chrono::milliseconds targetConnect{10'000};
};

// What the server asks its owner. Each is called on the io thread.
struct ProxyHooks {
  // The misbehaviour for a connection just accepted; asked once per
  // connection. Unset: none.
  std::function<ProxyMisbehaviour()> takeMisbehaviour;
  // Whether a user key may open tunnels.
  std::function<bool(const std::string& userKey)> knowsUserKey;
  // The IPv4 addresses of a host name (lower-case), empty when the name is
  // unknown. IP literals are not asked for.
  std::function<std::vector<std::string>(const std::string& name)> resolve;
  // Every request head read in full, before the server acts on it.
  std::function<void(LoggedRequest)> onRequest;
  // What the WebSocket /udp endpoint saw: "upgrade <target>", "ping
  // <payload>", "pong <payload>", "close <code>", "message <size>", "end".
  std::function<void(std::string event)> onWebSocketEvent;
  // A connection to a target opened (true) or closed (false), by the local
  // port it has on loopback.
  std::function<void(uint16_t localPort, bool open)> onTargetConnection;
  // Every ClientHello a TLS handshake received, the handshake message
  // whole (type, length and body), as it came.
  std::function<void(std::vector<uint8_t> clientHello)> onClientHello;
};

class ProxyServer {
 public:
  // Binds and listens on `endpoint` (port 0: an ephemeral port) with
  // `identity` as the TLS certificate. Serving starts with start().
  static Result<std::unique_ptr<ProxyServer>> listen(asio::io_context& io,
                                                     const Certificate& identity,
                                                     const asio::ip::tcp::endpoint& endpoint,
                                                     ProxyHooks hooks, ProxyLimits limits = {},
                                                     bool prefersAes128Gcm = false);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  void start();
  // Closes the listening socket (from any thread); tunnels already open run
  // to their end.
  void stop();
  // The server going away: closes the listening socket and cuts every open
  // connection, the client's side (with a reset when `reset`, else an
  // ordinary close) and the target's. Returns once done. Call it from a
  // thread other than the io thread.
  void goAway(bool reset);
  // Listens again on the same address and port and serves as before. Fails
  // when the port cannot be bound again. Same thread rule as goAway().
  Result<void> comeBack();

  uint16_t port() const;
  // Safe to read from any thread.
  ProxyCounters counters() const;

  struct Impl;

 private:
  explicit ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexa::testbed
