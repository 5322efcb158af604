// CONNECT through the session's proxy server: route decision, circuit
// breaker, the dial loop, the HTTP/1.1 CONNECT exchange with the session
// cookie, and the relay.
#include "common/base64.hpp"
#include "common/duration_text.hpp"
#include "common/target_address.hpp"
#include "netutil/dial.hpp"
#include "netutil/dial_tls.hpp"
#include "socks5/connect_response.hpp"
#include "socks5/reply.hpp"
#include "socks5/socks5_server.hpp"
#include "socks5/tcp_relay.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

namespace vexa::socks5 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDialAttempts = 5;
constexpr int kConnectAttempts = 5;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// The value of the __Secure-session cookie: base64 of {"k":"<user key>"},
// written by a JSON encoder so that any key gives valid JSON (for keys of
// letters and digits the bytes are those of plain substitution).
std::string sessionCookie(std::string_view userKey) {
  boost::json::object value;
  value["k"] = userKey;
  return encodeBase64(boost::json::serialize(value));
}

std::string connectRequest(std::string_view target, std::string_view serverDomain,
                           std::string_view cookie) {
  return fmt::format(
      "CONNECT {} HTTP/1.1\r\nHost: {}\r\nCookie: __Secure-session={}\r\nUser-Agent: {}\r\n\r\n",
      target, serverDomain, cookie, kUserAgent);
}

// A target goes into the request line as it is: bytes that would end the
// line or split it (CR, LF, other control bytes, space) must not reach the
// proxy server.
bool safeForRequestLine(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string clientText(ClientStream& conn) {
  error_code ec;
  const auto peer = conn.next_layer().remote_endpoint(ec);
  if (ec) return "unknown";
  return joinHostPort(netutil::ipText(peer.address()), peer.port());
}

awaitable<void> wait(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(useTuple);
}

template <typename Stream>
void closeStream(Stream& stream) {
  error_code ignored;
  stream.next_layer().close(ignored);
}

}  // namespace

// A proxy server on one of the routing's TLS ports is reached through the
// browser-like TLS dialer, any other port over plain TCP.
template <typename Stream>
awaitable<Result<Stream>> SOCKS5Server::dialProxy() {
  const std::string address = fmt::format("{}:{}", serverDomain_, serverPort_);
  if constexpr (std::is_same_v<Stream, TlsRemoteStream>) {
    // Named, not a default argument: g++ 12 copies a defaulted class-type
    // argument of a coroutine bitwise, and its strings then free memory
    // they do not own.
    netutil::TlsDialSettings settings = routing_.tls;
    auto dialed = co_await netutil::dialTLSWithFingerprint(
        routing_.resolver, "tcp", address, connectTimeout(), serverDomain_,
        config_.Advanced.RandomizeTLS, std::move(settings));
    if (!dialed) co_return dialed.error();
    co_return Stream(std::move(*dialed));
  } else {
    auto dialed = co_await netutil::dialWithDoH(routing_.resolver, address, connectTimeout());
    if (!dialed) co_return dialed.error();
    co_return Stream(std::move(*dialed));
  }
}

awaitable<void> SOCKS5Server::handleTCP(ClientStream& conn, const std::string& target,
                                        std::span<const uint8_t> early) {
  if (!routing_.shouldProxy(target)) {
    co_await directTCPConnect(conn, target, early);
    co_return;
  }
  if (!safeForRequestLine(target)) {
    logger_.Error("Refusing to send target {} to the proxy: it holds bytes that would change "
                  "the CONNECT request",
                  target);
    co_await writeReply(conn, kFailureReply);
    co_return;
  }
  if (routing_.breaker->isProxyBlocked()) {
    logger_.Error("Proxy is temporarily blocked (circuit breaker), rejecting connection");
    co_await writeReply(conn, kFailureReply);
    co_return;
  }

  if (std::find(routing_.tlsPorts.begin(), routing_.tlsPorts.end(), serverPort_) !=
      routing_.tlsPorts.end()) {
    co_await tunnelViaProxy<TlsRemoteStream>(conn, target, early);
  } else {
    co_await tunnelViaProxy<RemoteStream>(conn, target, early);
  }
}

template <typename Stream>
awaitable<void> SOCKS5Server::tunnelViaProxy(ClientStream& conn, const std::string& target,
                                             std::span<const uint8_t> early) {
  const auto start = Clock::now();
  logger_.Info("CONNECT {} via proxy", target);
  const std::string request =
      connectRequest(target, serverDomain_, sessionCookie(udpClient_ ? udpClient_->userKey() : ""));
  const std::string address = fmt::format("{}:{}", serverDomain_, serverPort_);
  logger_.Debug("Dialing proxy server {} (timeout {}) with DoH", address,
                formatDuration(connectTimeout()));

  // Dial loop.
  std::optional<Stream> proxy;
  {
    auto waitTime = timeouts_.retryWait;
    std::optional<Error> lastError;
    for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
      auto dialed = co_await dialProxy<Stream>();
      if (dialed) {
        proxy.emplace(std::move(*dialed));
        break;
      }
      logger_.Debug("Connection attempt {} failed: {}", attempt, dialed.error());
      lastError = dialed.error();
      if (attempt < kDialAttempts) {
        co_await wait(waitTime);
        waitTime *= 2;
      }
    }
    if (!proxy) {
      logger_.Error("Failed to connect to proxy after {} attempts: {}", kDialAttempts,
                    *lastError);
      routing_.breaker->recordProxyFailure();
      co_await writeReply(conn, kFailureReply);
      co_return;
    }
  }
  struct CloseOnExit {
    std::optional<Stream>& stream;
    ~CloseOnExit() {
      if (stream) closeStream(*stream);
    }
  } closeOnExit{proxy};
  netutil::setSocketBufferOptions(*proxy);
  logger_.Debug("Connected to proxy server");

  // CONNECT exchange.
  const auto phaseEnd = Clock::now() + timeouts_.connectPhase;
  std::array<char, kResponseReadLimit> response{};
  ConnectAnswer answer;
  auto waitTime = timeouts_.retryWait;
  for (int attempt = 1;; ++attempt) {
    if (Clock::now() > phaseEnd) {
      logger_.Error("Connect timeout after {} attempts", attempt - 1);
      break;
    }
    logger_.Debug("Sending CONNECT request to {} (attempt {})", address, attempt);
    proxy->clearDeadlines();
    auto [writeError, written] =
        co_await asio::async_write(*proxy, asio::buffer(request), useTuple);
    (void)written;
    if (writeError) {
      if (attempt == kConnectAttempts) {
        logger_.Error("Failed to send CONNECT request after {} attempts: {}", kConnectAttempts,
                      Error::fromCode(writeError));
        break;
      }
      logger_.Debug("Write error (attempt {}): {}, retrying in {}", attempt,
                    Error::fromCode(writeError), formatDuration(waitTime));
    } else {
      proxy->setReadDeadline(Clock::now() + timeouts_.responseRead);
      auto [readError, n] =
          co_await proxy->async_read_some(asio::buffer(response), useTuple);
      if (readError) {
        if (attempt == kConnectAttempts) {
          logger_.Error("Failed to read response after {} attempts: {}", kConnectAttempts,
                        Error::fromCode(readError));
          break;
        }
        logger_.Debug("Read error (attempt {}): {}, retrying in {}", attempt,
                      Error::fromCode(readError), formatDuration(waitTime));
      } else {
        answer = readConnectAnswer(std::string_view(response.data(), n));
        logger_.Debug("Proxy response: {}", answer.firstLine);
        if (answer.established) break;
        if (attempt == kConnectAttempts) {
          logger_.Error("Proxy returned non-200 after {} attempts: {}", kConnectAttempts,
                        answer.firstLine);
          break;
        }
        logger_.Debug("Proxy returned non-200, retrying in {}", formatDuration(waitTime));
      }
    }
    // Re-dial: one try on a fresh connection.
    co_await wait(waitTime);
    closeStream(*proxy);
    proxy.reset();
    auto dialed = co_await dialProxy<Stream>();
    if (!dialed) {
      logger_.Error("Failed to reconnect to proxy: {}", dialed.error());
      break;
    }
    proxy.emplace(std::move(*dialed));
    netutil::setSocketBufferOptions(*proxy);
    waitTime *= 2;
  }
  // The breaker hears once per request, of the outcome: a failure here,
  // or the accepted answer below.
  if (!answer.established) {
    routing_.breaker->recordProxyFailure();
    co_return;  // no reply: the client sees its connection closed
  }
  routing_.breaker->resetProxyFailures();

  // The tunnel is open on this read alone; nothing more is read as the
  // answer. What came behind its head belongs to the target's stream and
  // goes to the client right behind the reply.
  proxy->clearDeadlines();
  if (!co_await writeSuccessReply(conn, timeouts_.negotiation, answer.early)) co_return;
  if (logger_.debugEnabled()) {
    logger_.Debug("Tunnel established: {} <-> {} (time: {})", clientText(conn), target,
                  formatDuration(Clock::now() - start));
  }
  co_await relayBothWays(conn, *proxy, idleTimeout(), kProxiedRelayTexts, logger_, early);
  if (const auto elapsed = Clock::now() - start; elapsed > std::chrono::seconds(1)) {
    logger_.Debug("Tunnel closed for {} after {}", target, formatDuration(elapsed));
  }
}

}  // namespace vexa::socks5
