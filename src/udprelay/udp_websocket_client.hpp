// The UDP relay of one session of the program: the local relay socket that
// SOCKS5 clients send their datagrams to, the worker tasks that route each
// datagram, the flows' sessions (a WebSocket through the proxy server, or a
// UDP socket of their own straight to the target), and the cleanup of idle
// sessions.
//
//   auto client = NewUDPWebSocketClient(config, logger, domain, port, key, deps);
//   co_spawn(strand, client->StartUDPRelay(), ...);   // runs until Stop
//   ...
//   client->Stop();                                    // from a thread that is
//                                                      // not one of the io threads
#pragma once

#include "common/asio.hpp"
#include "common/cancellation_scope.hpp"
#include "common/error.hpp"
#include "common/one_shot_signal.hpp"
#include "common/task_counter.hpp"
#include "common/timed_semaphore.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "netutil/dial_tls.hpp"
#include "netutil/doh.hpp"
#include "netutil/own_endpoints.hpp"
#include "platform/datagram_batch.hpp"
#include "udprelay/session_map.hpp"
#include "udprelay/websocket_session.hpp"
#include "udprelay/worker_slot.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::udprelay {

using Clock = std::chrono::steady_clock;

// The waits of the relay: the system's real values unless a test shortens
// them. The idle limit of the sessions comes from the configuration.
struct UdpRelayTimeouts {
  Clock::duration cleanupPeriod = std::chrono::seconds(30);
  Clock::duration directDial = std::chrono::seconds(5);
  // Proxied sessions: one attempt to open the WebSocket (TLS dial and
  // opening handshake), the waits after the first and second failed attempt,
  // the keepalive period and the write limit of a ping.
  Clock::duration webSocketAttempt = std::chrono::seconds(10);
  std::array<Clock::duration, 2> retryWaits{std::chrono::seconds(1), std::chrono::seconds(2)};
  Clock::duration pingPeriod = std::chrono::seconds(30);
  Clock::duration pingWrite = std::chrono::seconds(5);
};

// What the relay takes from the rest of the process.
struct UdpRelayDeps {
  asio::any_io_executor executor;  // every task of the relay runs on a strand of it
  std::function<bool(std::string_view target)> shouldProxy;
  netutil::DohResolver resolver;
  // What the WebSocket sessions' TLS dials take (certificate pin, verifier,
  // seed source of the randomized ClientHello); the program's: the defaults.
  netutil::TlsDialSettings tls{};
  UdpRelayTimeouts timeouts{};
};

class DirectUDPSession;
class UDPSession;

class UDPWebSocketClient : public std::enable_shared_from_this<UDPWebSocketClient> {
 public:
  UDPWebSocketClient(const Config& config, const Logger& logger, std::string serverDomain,
                     int64_t serverPort, std::string userKey, UdpRelayDeps deps);
  ~UDPWebSocketClient();
  UDPWebSocketClient(const UDPWebSocketClient&) = delete;
  UDPWebSocketClient& operator=(const UDPWebSocketClient&) = delete;

  // Binds the relay socket to Local.BindAddr:Local.UDPPort and relays until
  // Stop. Returns the bind error unchanged (nothing logged, no task started),
  // or success once Stop ended the relay. Once per client.
  awaitable<Result<void>> StartUDPRelay();

  // Ends the relay: cancels the relay's scope, ends the cleanup task, closes
  // every session and the relay socket, and returns when every worker task
  // and every session's read task has ended. Blocks the calling thread, so
  // never call it on one of the io threads. Once per client.
  void Stop();

  // Routes one datagram's payload to its flow's session: through the proxy
  // server when shouldProxy says so, else directly.
  awaitable<Result<void>> sendUDPPacket(std::string target, asio::ip::udp::endpoint clientAddr,
                                        std::vector<uint8_t> payload);

  const std::string& userKey() const { return userKey_; }
  const std::string& serverURL() const { return serverURL_; }
  // The relay socket's address once it is bound (tests bind port 0).
  std::optional<asio::ip::udp::endpoint> relayEndpoint() const;
  std::size_t proxiedSessionCount() const { return sessions_.size(); }
  std::size_t directSessionCount() const { return directSessions_.size(); }
  std::shared_ptr<UDPSession> findSession(const std::string& key) const { return sessions_.find(key); }
  std::shared_ptr<DirectUDPSession> findDirectSession(const std::string& key) const {
    return directSessions_.find(key);
  }
  // Free slots of the worker bound (none without a bound), and the tasks
  // Stop waits for: workers, sessions' read tasks, the relay's read loop.
  std::optional<int64_t> freeWorkerSlots() const {
    return workerSem_ ? std::optional<int64_t>(workerSem_->available()) : std::nullopt;
  }
  int64_t runningTasks() const { return wg_.count(); }
  // The session idle limit: Advanced.Timeout seconds, 120 s below 1.
  Clock::duration idleLimit() const;

  // Sends `datagram` to `to` through the relay socket, from any thread; an
  // error when the socket is closed or the send fails.
  Result<void> sendToClient(const asio::ip::udp::endpoint& to, std::span<const uint8_t> datagram);
  // The same for a run of datagrams, each to its slot's address: the whole
  // run in one call where the system allows. A datagram that cannot be sent
  // (too long, say) costs none behind it: from the first failure on, each
  // one is sent on its own. Returns the error of every datagram that could
  // not be sent, in order; empty when all went out. Once a full send buffer
  // was waited out in vain, the rest are tried without a wait of their own.
  std::vector<Error> sendToClient(std::span<const platform::DatagramSlot> datagrams);

  // The cookie value of the proxy server's session cookie.
  std::string generateCookie() const;

 private:
  friend class DirectUDPSession;
  friend class UDPSession;

  // Parses one datagram of the relay socket and sends it on its way: from
  // the loop itself, or through a worker. False once the relay ended while
  // it waited for a worker slot.
  awaitable<bool> routeDatagram(std::span<const uint8_t> datagram,
                                const asio::ip::udp::endpoint& sender);
  awaitable<void> worker(WorkerTicket ticket, std::string target,
                         asio::ip::udp::endpoint clientAddr, std::vector<uint8_t> payload);
  awaitable<void> cleanupLoop(Clock::duration idleLimit);
  void closeRelaySocket();

  // Direct sessions.
  awaitable<Result<std::shared_ptr<DirectUDPSession>>> getOrCreateDirectSession(
      const std::string& target, const asio::ip::udp::endpoint& clientAddr);
  awaitable<Result<std::shared_ptr<DirectUDPSession>>> createDirectSession(
      const std::string& key, const std::string& target, const asio::ip::udp::endpoint& clientAddr);
  awaitable<void> readLoopDirect(std::shared_ptr<DirectUDPSession> session, std::string key);
  awaitable<Result<void>> sendDirect(const std::string& target,
                                     const asio::ip::udp::endpoint& clientAddr,
                                     std::vector<uint8_t> payload);
  // The outcome `ec` of a write on the session of the flow (target,
  // clientAddr): a failed write closes the session and takes it out of the
  // map (the key is built only then).
  Result<void> endDirectWrite(const std::shared_ptr<DirectUDPSession>& session,
                              const std::string& target, const asio::ip::udp::endpoint& clientAddr,
                              error_code ec);
  // The relay loop's own path for a datagram of a direct flow whose session
  // exists: written from the loop, with no worker task, no copy and no hop
  // to another thread. False (nothing done) for a proxied target or a flow
  // without a session; such datagrams go to a worker.
  bool sendOnExistingDirectFlow(const std::string& target, const asio::ip::udp::endpoint& clientAddr,
                                std::span<const uint8_t> payload);
  // The debug line of every datagram routed, formatted only with debug on.
  void logSending(const std::string& target, const asio::ip::udp::endpoint& clientAddr,
                  std::size_t bytes) const;

  // Proxied sessions.
  awaitable<Result<std::shared_ptr<UDPSession>>> getOrCreateSession(
      const std::string& target, const asio::ip::udp::endpoint& clientAddr);
  awaitable<Result<std::shared_ptr<UDPSession>>> createSession(
      const std::string& key, const std::string& target, const asio::ip::udp::endpoint& clientAddr);
  awaitable<Result<std::unique_ptr<WebSocket>>> newWebSocketConnection(std::string target);
  awaitable<Result<std::unique_ptr<WebSocket>>> webSocketAttempt(const std::string& host,
                                                                 const std::string& path,
                                                                 const std::string& cookie);
  awaitable<void> readLoop(std::shared_ptr<UDPSession> session, std::string key);
  awaitable<void> keepalive(std::shared_ptr<UDPSession> session);
  awaitable<Result<void>> sendProxied(const std::string& target,
                                      const asio::ip::udp::endpoint& clientAddr,
                                      std::vector<uint8_t> payload);

  const Config& config_;
  const Logger& logger_;
  std::string serverDomain_;
  int64_t serverPort_;
  std::string serverURL_;
  std::string userKey_;
  UdpRelayDeps deps_;
  SessionMap<UDPSession> sessions_;
  SessionMap<DirectUDPSession> directSessions_;
  OneShotSignal cleanupStop_;
  // The relay socket: bound and closed under the exclusive lock, used by
  // senders under the shared one. Its reads run on relayExecutor_.
  mutable std::shared_mutex localMutex_;
  std::optional<asio::ip::udp::socket> localConn_;
  std::optional<asio::any_io_executor> relayExecutor_;
  TaskCounter wg_;
  std::optional<TimedSemaphore> workerSem_;
  CancellationScope ctx_;
  // The client's own listening endpoints, which no datagram may target.
  // Completed with the relay socket's port once it is bound, before the
  // first worker starts; read-only afterwards.
  netutil::OwnEndpoints ownEndpoints_;
};

// Makes a client; no network activity.
std::shared_ptr<UDPWebSocketClient> NewUDPWebSocketClient(const Config& config,
                                                          const Logger& logger,
                                                          std::string serverDomain,
                                                          int64_t serverPort, std::string userKey,
                                                          UdpRelayDeps deps);

// The WebSocket endpoint of a proxy server: "wss://domain:443/udp" on port
// 443, "ws://domain:port/udp" on every other port.
std::string webSocketServerURL(std::string_view domain, int64_t port);

// A target text for the query of the WebSocket address: every byte other
// than ASCII letters, digits, "-", ".", "_", "~" and ":" percent-encoded.
std::string encodeTargetForQuery(std::string_view target);

// The session cookie: standard base64 of {"k":"<user key>"}, the key a JSON
// string with quotes, backslashes and control characters escaped and "<",
// ">" and "&" written as \u003c, \u003e and \u0026.
std::string sessionCookieValue(std::string_view userKey);

// "address:port" of a client address, an IPv6 address in brackets.
std::string endpointText(const asio::ip::udp::endpoint& endpoint);

// The direct session map's key of a flow: "direct:<target>:<client address>".
std::string directSessionKey(std::string_view target, const asio::ip::udp::endpoint& clientAddr);

}  // namespace vexa::udprelay
