// The local SOCKS5 server of one session: the accept task and Handle, which
// serves one client connection from its first byte to its close.
#pragma once

#include "common/asio.hpp"
#include "common/deadline_stream.hpp"
#include "common/timed_semaphore.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "netutil/circuit_breaker.hpp"
#include "netutil/dial_tls.hpp"
#include "netutil/doh.hpp"
#include "netutil/own_endpoints.hpp"
#include "socks5/negotiation.hpp"
#include "tls/tls_stream.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::socks5 {

// A client connection: the accepted socket with read and write deadlines.
using ClientStream = DeadlineStream<asio::ip::tcp::socket>;
// A connection the server opened: to a target, or to the proxy server.
using RemoteStream = DeadlineStream<asio::ip::tcp::socket>;
// A connection to a proxy server on port 443, inside the client's own TLS.
using TlsRemoteStream = DeadlineStream<tls::TlsStream>;

// What the CONNECT handling needs from the rest of the process: the route
// decision, the proxy circuit breaker, the resolver for dialing, and how the
// proxy server is reached.
struct TcpRouting {
  std::function<bool(std::string_view target)> shouldProxy;
  netutil::CircuitBreaker* breaker = nullptr;
  netutil::DohResolver resolver;
  // The proxy server ports reached through the browser-like TLS dialer; on
  // every other port the tunnel runs over plain TCP. The program's: 443.
  std::vector<int64_t> tlsPorts{};
  // What those TLS dials take (certificate pin, verifier, seed source of
  // the randomized ClientHello); the program's: the build's pin, the system
  // trust store and fresh system randomness for every dial.
  netutil::TlsDialSettings tls{};
};

// The session's UDP relay client as the SOCKS5 server sees it: the source of
// the session's user key (for the session cookie of proxied tunnels).
class UdpRelayClientView {
 public:
  virtual ~UdpRelayClientView() = default;
  virtual std::string userKey() const = 0;
};

// The waits of the SOCKS5 server: the system's real values unless a test
// shortens them.
struct Socks5Timeouts {
  std::chrono::steady_clock::duration slotWait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration negotiation = std::chrono::seconds(30);
  // Proxied tunnel: the first wait between retries (doubled each time), the
  // limit of the CONNECT exchange, and the deadline of each response read.
  std::chrono::steady_clock::duration retryWait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration connectPhase = std::chrono::seconds(60);
  std::chrono::steady_clock::duration responseRead = std::chrono::seconds(30);
};

// The answer to UDP ASSOCIATE for a relay socket at `bindAddr`:`udpPort`:
// the reply record (the IPv4 form of the address, or 0.0.0.0 when it has
// none; the port's low 16 bits) and the bound address text of the log line
// (the parsed address, or an empty host when the text is no IP literal).
struct UdpAssociateAnswer {
  std::array<uint8_t, 10> reply{};
  std::string boundText;
};
UdpAssociateAnswer udpAssociateAnswer(std::string_view bindAddr, int64_t udpPort);

class SOCKS5Server {
 public:
  using Timeouts = Socks5Timeouts;

  SOCKS5Server(const Config& config, const Logger& logger,
               std::shared_ptr<UdpRelayClientView> udpClient, std::string serverDomain,
               int64_t serverPort, std::optional<TimedSemaphore> semaphore, TcpRouting routing,
               Timeouts timeouts = {});
  virtual ~SOCKS5Server() = default;

  // Serves one accepted connection to its end and closes it, on every way
  // out exactly once. A fault escaping the work is logged and ends only this
  // connection.
  awaitable<void> Handle(asio::ip::tcp::socket socket);

  const Config& config() const { return config_; }
  const Logger& logger() const { return logger_; }
  const std::string& serverDomain() const { return serverDomain_; }
  int64_t serverPort() const { return serverPort_; }

 protected:
  // CONNECT: route and relay the target; writes its own reply, does not
  // close the connection. `early` is what the client sent behind its
  // request and the negotiation already read: the first bytes for the
  // target, sent after the success reply and before the relay reads on.
  virtual awaitable<void> handleTCP(ClientStream& conn, const std::string& target,
                                    std::span<const uint8_t> early);
  // CONNECT straight to the target.
  awaitable<void> directTCPConnect(ClientStream& conn, const std::string& target,
                                   std::span<const uint8_t> early);
  // UDP ASSOCIATE: answer with the relay socket and hold the association
  // while the connection lives; does not close the connection.
  virtual awaitable<void> handleUDP(ClientStream& conn);

 private:
  awaitable<void> serve(ClientStream& conn);
  // The proxied CONNECT over a proxy connection of type `Stream`
  // (RemoteStream or TlsRemoteStream): dial loop, CONNECT exchange, relay.
  template <typename Stream>
  awaitable<void> tunnelViaProxy(ClientStream& conn, const std::string& target,
                                 std::span<const uint8_t> early);
  template <typename Stream>
  awaitable<Result<Stream>> dialProxy();
  std::chrono::seconds connectTimeout() const;
  std::chrono::seconds idleTimeout() const;
  // The client's own listening endpoints, the port `conn` was accepted on
  // included (the system chose it when the configured one was 0).
  netutil::OwnEndpoints ownEndpoints(ClientStream& conn) const;

  const Config& config_;
  const Logger& logger_;
  std::shared_ptr<UdpRelayClientView> udpClient_;
  std::string serverDomain_;
  int64_t serverPort_;
  std::optional<TimedSemaphore> semaphore_;
  TcpRouting routing_;
  Timeouts timeouts_;
  netutil::OwnEndpoints ownEndpoints_;  // from the configuration
};

// Accepts connections until the listener fails for good (closing it causes
// that) and starts Handle for each on a strand of its own. A shortage of
// descriptors, buffers or memory does not end it: the first failure of such
// a burst is logged, and accepting starts again after a short wait (from a
// few milliseconds, doubling, up to a second). Nothing waits for the
// connection tasks: they run to their own end.
awaitable<void> acceptConnections(asio::ip::tcp::acceptor& listener,
                                  std::shared_ptr<SOCKS5Server> server);

}  // namespace vexa::socks5
