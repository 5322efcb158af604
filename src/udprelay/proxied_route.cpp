// The relay's proxied route: the WebSocket connection of a session to the
// proxy server's /udp endpoint inside the client's own TLS, its opening with
// retries, the read task that brings the answers back, the keepalive pings
// and the reconnect of the proxied branch.
//
// Beast ends a WebSocket read for good when the read is cancelled, so no read
// here is ever cancelled by a time limit. The read task keeps one read
// pending for the life of the session (a silent session stays open), and a
// keepalive task of its own sends the "keepalive" ping every ping period
// beside it; a ping that cannot be written within its limit closes the
// connection, which ends the pending read.
#include "udprelay/udp_websocket_client.hpp"

#include "netutil/dial.hpp"
#include "netutil/dial_tls.hpp"
#include "netutil/network_errors.hpp"
#include "udprelay/run_on.hpp"
#include "udprelay/session_websocket.hpp"
#include "udprelay/strand.hpp"
#include "udprelay/udp_header.hpp"
#include "udprelay/watchdog.hpp"
#include "udprelay/websocket_session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <utility>

namespace vexa::udprelay {

namespace websocket = boost::beast::websocket;

namespace {

constexpr std::string_view kKeepalivePayload = "keepalive";
constexpr int kDialAttempts = 3;

Error timedOut(std::string_view what) {
  return Error(fmt::format("{}: i/o timeout", what), error_code(asio::error::timed_out));
}

}  // namespace

awaitable<Result<std::unique_ptr<WebSocket>>> UDPWebSocketClient::webSocketAttempt(
    const std::string& host, const std::string& path, const std::string& cookie) {
  const auto deadline = Clock::now() + deps_.timeouts.webSocketAttempt;
  const auto executor = co_await asio::this_coro::executor;
  netutil::TlsDialSettings settings = deps_.tls;
  auto dialed = co_await netutil::dialTLSWithFingerprint(
      deps_.resolver, "tcp", fmt::format("{}:{}", serverDomain_, serverPort_),
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.timeouts.webSocketAttempt),
      serverDomain_, config_.Advanced.RandomizeTLS, settings);
  if (!dialed) co_return dialed.error();
  auto ws = std::make_unique<WebSocket>(std::move(*dialed));
  if (Clock::now() >= deadline) {
    closeConnection(*ws);
    co_return timedOut("websocket: opening handshake");
  }
  applySessionOptions(*ws, cookie);
  // The handshake must be done by the attempt's mark; the connection is
  // closed then, never the handshake cancelled.
  Watchdog watchdog(executor, deadline, [&stream = *ws] { closeConnection(stream); });
  auto [ec] = co_await ws->async_handshake(host, path, useTuple);
  if (watchdog.fired()) co_return timedOut("websocket: opening handshake");
  if (ec) {
    closeConnection(*ws);
    co_return Error(fmt::format("websocket: bad handshake: {}", ec.message()), ec);
  }
  co_return ws;
}

awaitable<Result<std::unique_ptr<WebSocket>>> UDPWebSocketClient::newWebSocketConnection(
    std::string target) {
  const auto cookie = "__Secure-session=" + generateCookie();
  const auto encoded = encodeTargetForQuery(target);
  logger_.Debug("Dialing WebSocket: {}", serverURL_ + "?target=" + encoded);
  const auto host = fmt::format("{}:{}", serverDomain_, serverPort_);
  const auto path = "/udp?target=" + encoded;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Error last("websocket: not dialed");
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    auto ws = co_await webSocketAttempt(host, path, cookie);
    if (ws) {
      netutil::setSocketBufferOptions((*ws)->next_layer());
      logger_.Debug("WebSocket connected to {}", target);
      co_return ws;
    }
    logger_.Debug("WebSocket dial attempt {} failed: {}", attempt, ws.error());
    last = ws.error();
    if (attempt < kDialAttempts) {
      pause.expires_after(deps_.timeouts.retryWaits[static_cast<std::size_t>(attempt - 1)]);
      co_await pause.async_wait(useTuple);
    }
  }
  co_return Error::wrap(
      fmt::format("websocket dial failed after {} attempts: {}", kDialAttempts, last.message()),
      last);
}

awaitable<Result<std::shared_ptr<UDPSession>>> UDPWebSocketClient::createSession(
    const std::string& key, const std::string& target, const asio::ip::udp::endpoint& clientAddr) {
  (void)key;
  logger_.Debug("Creating new UDP proxy session: {} -> {}", endpointText(clientAddr), target);
  auto header = encodeUdpAnswerHeader(target);
  if (!header) co_return Error(fmt::format("invalid UDP target {}", target));
  auto strand = newStrand(deps_.executor);
  // The connection is made on the session's strand, where all its
  // operations will run. The attempts are bound to no scope: Stop waits for
  // them through the worker.
  auto ws = co_await runOn(strand, newWebSocketConnection(target));
  if (!ws) co_return ws.error();
  auto session = std::make_shared<UDPSession>(strand, target, clientAddr, std::move(*header));
  session->WSConn = std::move(*ws);
  session->Ctx = ctx_.child();
  co_return session;
}

awaitable<Result<std::shared_ptr<UDPSession>>> UDPWebSocketClient::getOrCreateSession(
    const std::string& target, const asio::ip::udp::endpoint& clientAddr) {
  const auto key = fmt::format("{}:{}", target, endpointText(clientAddr));
  auto claim = sessions_.claim(key);
  if (claim.existing) {
    claim.existing->touch();
    co_return claim.existing;
  }
  if (claim.waitFor) {
    co_await claim.waitFor->done.wait();
    auto outcome = *claim.waitFor->outcome;
    if (outcome) (*outcome)->touch();
    co_return outcome;
  }
  Result<std::shared_ptr<UDPSession>> made(Error("proxy session not made"));
  try {
    made = co_await createSession(key, target, clientAddr);
  } catch (...) {
    sessions_.finish(key, claim.owned, Error("proxy session not made"));
    throw;
  }
  if (!made) {
    sessions_.finish(key, claim.owned, made);
    co_return made;
  }
  auto session = *made;
  // Counted before it is published: from the moment the map holds it, any
  // task (the cleanup, Stop, a worker whose write failed) may close it, and
  // that Close must find the count it lowers.
  session->countAsActive();
  sessions_.finish(key, claim.owned, session);
  wg_.add();
  asio::co_spawn(session->strand, readLoop(session, key), asio::detached);
  co_return session;
}

awaitable<void> UDPWebSocketClient::keepalive(std::shared_ptr<UDPSession> session) {
  auto self = shared_from_this();
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto& ws = *session->WSConn;
  for (;;) {
    ticker.expires_after(deps_.timeouts.pingPeriod);
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (ticker.async_wait(useTuple) || session->Ctx.signal().asyncWait(useTuple));
    if (woke.index() == 1 || session->Ctx.isCancelled()) break;
    Watchdog watchdog(co_await asio::this_coro::executor, Clock::now() + deps_.timeouts.pingWrite,
                      [&ws] { closeConnection(ws); });
    auto [ec] = co_await ws.async_ping(
        websocket::ping_data(kKeepalivePayload.data(), kKeepalivePayload.size()), useTuple);
    if (watchdog.fired() || ec) {
      if (!session->Ctx.isCancelled()) {
        logger_.Debug("Ping error, closing session: {}",
                      watchdog.fired() ? timedOut("websocket: ping") : Error::fromCode(ec));
      }
      session->Close();
      break;
    }
  }
  wg_.done();
}

awaitable<void> UDPWebSocketClient::readLoop(std::shared_ptr<UDPSession> session, std::string key) {
  auto self = shared_from_this();
  std::string fault;
  try {
    wg_.add();
    asio::co_spawn(session->strand, keepalive(session), asio::detached);
    auto& ws = *session->WSConn;
    boost::beast::flat_buffer message;
    std::vector<uint8_t> datagram(session->answerHeader);
    while (!session->Ctx.isCancelled()) {
      auto [ec, n] = co_await ws.async_read(message, useTuple);
      if (ec) {
        const auto end = describeReadEnd(ws, ec, netutil::isExpectedNetworkError(ec));
        if (!end.quiet && !session->closed()) logger_.Debug("WebSocket read error: {}", end.error);
        break;
      }
      logger_.Debug("Received {} bytes from {} via proxy", n, session->Target);
      datagramFromMessage(datagram, session->answerHeader.size(), message);
      auto sent = sendToClient(session->ClientAddr, datagram);
      if (!sent) logger_.Debug("Failed to write UDP: {}", sent.error());
      releaseGrownBuffers(datagram, session->answerHeader.size(), message);
      session->touch();
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault.empty()) logger_.Error("Panic in UDP readLoop: {}", fault);
  session->Close();
  sessions_.eraseIf(key, session);
  logger_.Debug("UDP proxy session closed: {}", key);
  wg_.done();
}

awaitable<Result<void>> UDPWebSocketClient::sendProxied(const std::string& target,
                                                        const asio::ip::udp::endpoint& clientAddr,
                                                        std::vector<uint8_t> payload) {
  auto session = co_await getOrCreateSession(target, clientAddr);
  if (!session) co_return session.error();
  auto written = co_await (*session)->WriteData(payload);
  if (written) {
    (*session)->touch();
    co_return Result<void>();
  }
  logger_.Debug("Write error, reconnecting: {}", written.error());
  (*session)->Close();
  sessions_.eraseIf(fmt::format("{}:{}", target, endpointText(clientAddr)), *session);
  // One new connection; there is no third try.
  auto fresh = co_await getOrCreateSession(target, clientAddr);
  if (!fresh) co_return fresh.error();
  co_return co_await (*fresh)->WriteData(payload);
}

}  // namespace vexa::udprelay
