#include "testbed/proxy_server.hpp"
#include "testbed/listen.hpp"

#include "testbed/client_stream.hpp"
#include "testbed/proxy_request.hpp"
#include "testbed/udp_endpoint.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <iostream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <variant>

namespace vexa::testbed {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What a live connection holds open, so that the server going away can cut
// it: the client's side and, once there is one, the target's.
struct LiveConnection {
  ClientStream* client = nullptr;
  tcp::socket* target = nullptr;
};

struct ProxyServer::Impl {
  Impl(asio::io_context& io, ProxyHooks h, ProxyLimits l)
      : acceptor(io), hooks(std::move(h)), limits(l) {}

  SslCtxPtr tls;
  tcp::acceptor acceptor;
  tcp::endpoint bound;  // where the acceptor listens, kept for a restart
  // Touched on the io thread only, which serves every connection.
  std::map<uint64_t, LiveConnection> live;
  uint64_t nextLiveId = 0;
  ProxyHooks hooks;
  ProxyLimits limits;
  uint16_t port = 0;
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> tlsConnections{0};
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> connectRequests{0};
  std::atomic<uint64_t> tunnels{0};
};

namespace {

// The first byte of a TLS record carrying a handshake message, as every
// ClientHello begins; an HTTP request begins with a letter.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::chrono::milliseconds kDrainLimit{2000};

// With `prefersAes128Gcm` the server's order decides: AES-128-GCM first,
// then OpenSSL's defaults (what DEFAULT names, which OpenSSL takes only at
// the head of a list), so every hello that was served still is; groups
// X25519, P-256, P-384, P-521.
Result<SslCtxPtr> serverContext(const Certificate& identity, bool prefersAes128Gcm) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error(openSslError("SSL_CTX_new failed"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (prefersAes128Gcm) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx.get(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "AES128-GCM-SHA256:ALL:!COMPLEMENTOFDEFAULT:!eNULL") != 1 ||
        SSL_CTX_set_ciphersuites(ctx.get(),
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                 "TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        // The server's order picks the group too, and OpenSSL's own puts
        // P-384 ahead of P-256 for TLS 1.2: every such handshake would pay
        // P-384's slow arithmetic on both sides. This is the order web
        // servers commonly ship.
        SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384:P-521") != 1) {
      return Error(openSslError("setting the proxy's cipher order failed"));
    }
  }
  if (SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error(openSslError("loading the proxy certificate failed"));
  }
  return ctx;
}

// OpenSSL's message callback: hands each ClientHello received to the
// owner's hook (`arg` is the server's Impl).
void passClientHelloOn(int writing, int /*version*/, int contentType, const void* message,
                       std::size_t length, SSL* /*ssl*/, void* arg) {
  const auto* bytes = static_cast<const uint8_t*>(message);
  if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0 ||
      bytes[0] != SSL3_MT_CLIENT_HELLO) {
    return;
  }
  const auto& hooks = static_cast<ProxyServer::Impl*>(arg)->hooks;
  if (hooks.onClientHello) hooks.onClientHello(std::vector<uint8_t>(bytes, bytes + length));
}

// `op`, or nullopt when `limit` passes first (`op` is then cancelled).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::milliseconds limit, awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

awaitable<void> pause(std::chrono::milliseconds length) {
  if (length.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(useTuple);
}

// A refusal: status line, a short text body naming the reason, and the end
// of the connection.
std::string refusal(unsigned status, std::string_view reason, std::string_view why) {
  const std::string body = std::string(why) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// Whether a status line of an answer lets the tunnel open: its code, the
// second word (the first of a line without the "HTTP/" version in front),
// is a 2xx code.
bool opensTunnel(std::string_view statusLine) {
  std::string_view code = statusLine.substr(0, 3);
  if (statusLine.starts_with("HTTP/")) {
    const auto blank = statusLine.find(' ');
    if (blank == std::string_view::npos) return false;
    code = statusLine.substr(blank + 1, 3);
  }
  return code.size() == 3 && code[0] == '2' &&
         std::all_of(code.begin(), code.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string lowercaseHost(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

struct IncomingHead {
  std::string raw;       // the head, up to and including its empty line
  std::string leftover;  // bytes that came behind it, for the target
  bool tooLarge = false; // no empty line within the limit
};

// Sniffs the first byte, runs the TLS handshake when it opens one, and reads
// up to the head's empty line. nullopt when the connection ends or fails
// first.
awaitable<std::optional<IncomingHead>> receiveHead(ProxyServer::Impl& self, ClientStream& client) {
  unsigned char first = 0;
  auto [ec, n] = co_await client.socket().async_receive(
      asio::buffer(&first, 1), tcp::socket::message_peek, useTuple);
  if (ec || n == 0) co_return std::nullopt;
  if (first == kTlsHandshakeRecord) {
    ++self.tlsConnections;
    if (co_await client.acceptTls(self.tls.get())) co_return std::nullopt;
    ++self.handshakes;
  }
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const auto end = requestHeadEnd(bytes);
    if (end != std::string::npos && end <= self.limits.headBytes) {
      co_return IncomingHead{bytes.substr(0, end), bytes.substr(end), false};
    }
    if (bytes.size() >= self.limits.headBytes) co_return IncomingHead{std::move(bytes), {}, true};
    auto [rec, got] = co_await client.readSome(asio::buffer(chunk));
    if (rec) co_return std::nullopt;
    bytes.append(chunk.data(), got);
  }
}

awaitable<bool> readToEnd(ClientStream& client) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await client.readSome(asio::buffer(chunk));
    if (ec) co_return true;
  }
}

// Ends a connection that carries no tunnel: the write side first, then what
// the client still sends is read and dropped until it ends (for a bounded
// time), so that closing with unread bytes does not become a reset that
// could overtake the answer.
awaitable<void> endWithoutTunnel(ClientStream& client) {
  co_await client.closeWrite();
  co_await within(kDrainLimit, readToEnd(client));
}

LoggedRequest logEntry(const IncomingHead& in, const Result<ProxyRequestHead>& head, bool tls) {
  LoggedRequest e;
  e.service = "proxy";
  e.transport = tls ? "tls" : "tcp";
  e.raw = in.raw;
  std::string_view line(in.raw);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  e.requestLine = line;
  if (head) {
    e.method = head->method;
    e.target = head->target;
    e.host = head->header("Host");
    e.cookie = head->header("Cookie");
    e.userAgent = head->header("User-Agent");
    if (e.cookie) e.userKey = sessionUserKey(*e.cookie);
  }
  return e;
}

struct Target {
  std::optional<tcp::socket> socket;
  std::string refusal;  // the answer when there is no socket
};

// Resolves `target` (an IP literal, or a name through the hooks), keeps the
// loopback addresses and connects to the first that answers.
awaitable<Target> openTarget(ProxyServer::Impl& self, const std::string& target) {
  const auto hostPort = splitHostPort(target);
  if (!hostPort) co_return Target{std::nullopt, refusal(400, "Bad Request", hostPort.error().message())};
  std::vector<asio::ip::address> addresses;
  error_code ec;
  const auto literal = asio::ip::make_address(hostPort->host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else if (self.hooks.resolve) {
    for (const auto& text : self.hooks.resolve(lowercaseHost(hostPort->host))) {
      const auto a = asio::ip::make_address(text, ec);
      if (!ec) addresses.push_back(a);
    }
  }
  if (addresses.empty()) {
    co_return Target{std::nullopt,
                     refusal(502, "Bad Gateway", fmt::format("unknown host {}", hostPort->host))};
  }
  std::erase_if(addresses, [](const auto& a) { return !isLoopback(a); });
  if (addresses.empty()) {
    co_return Target{std::nullopt,
                     refusal(403, "Forbidden", "the testbed's proxy reaches loopback targets only")};
  }
  std::string failure = "timed out";
  for (const auto& address : addresses) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint(address, hostPort->port);
    const auto connected =
        co_await within(self.limits.targetConnect, socket.async_connect(endpoint, useTuple));
    if (connected && !std::get<0>(*connected)) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return Target{std::move(socket), {}};
    }
    failure = connected ? std::get<0>(*connected).message() : "timed out";
  }
  co_return Target{std::nullopt,
                   refusal(502, "Bad Gateway", fmt::format("cannot reach {}: {}", target, failure))};
}

// Tells the owner which local port a target connection has, while it lives.
class TargetPortNotice {
 public:
  TargetPortNotice(const ProxyHooks& hooks, tcp::socket& socket) : hooks_(hooks) {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec && hooks_.onTargetConnection) {
      port_ = local.port();
      hooks_.onTargetConnection(port_, true);
    }
  }
  ~TargetPortNotice() {
    if (port_ != 0) hooks_.onTargetConnection(port_, false);
  }
  TargetPortNotice(const TargetPortNotice&) = delete;
  TargetPortNotice& operator=(const TargetPortNotice&) = delete;

 private:
  const ProxyHooks& hooks_;
  uint16_t port_ = 0;
};

// Keeps a connection in the server's list while it lives.
class LiveRegistration {
 public:
  LiveRegistration(ProxyServer::Impl& self, ClientStream& client) : self_(self), id_(self.nextLiveId++) {
    self_.live[id_] = LiveConnection{&client, nullptr};
  }
  ~LiveRegistration() { self_.live.erase(id_); }
  LiveRegistration(const LiveRegistration&) = delete;
  LiveRegistration& operator=(const LiveRegistration&) = delete;
  void setTarget(tcp::socket& target) { self_.live[id_].target = &target; }

 private:
  ProxyServer::Impl& self_;
  uint64_t id_;
};

// After a failure in one direction neither side can be trusted to end the
// other: both connections close.
void abortTunnel(ClientStream& client, tcp::socket& target) {
  client.close();
  error_code ignored;
  target.close(ignored);
}

// Resets the client's connection and closes the target's: a tunnel cut on
// purpose.
void resetTunnel(ClientStream& client, tcp::socket& target) {
  client.reset();
  error_code ignored;
  target.close(ignored);
}

// `resetAfter`: the bytes to pass to the target before resetting the
// client; `stall`: how long to hold the first bytes read.
awaitable<void> clientToTarget(ClientStream& client, tcp::socket& target,
                               std::optional<uint64_t> resetAfter,
                               std::chrono::milliseconds stall) {
  std::vector<char> buffer(kRelayChunk);
  uint64_t budget = resetAfter.value_or(std::numeric_limits<uint64_t>::max());
  for (;;) {
    auto [ec, n] = co_await client.readSome(asio::buffer(buffer));
    if (ec == asio::error::eof) {
      error_code ignored;
      target.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    if (ec) co_return abortTunnel(client, target);
    co_await pause(std::exchange(stall, std::chrono::milliseconds{0}));
    const auto pass = static_cast<std::size_t>(std::min<uint64_t>(n, budget));
    auto [wec, written] = co_await asio::async_write(target, asio::buffer(buffer.data(), pass), useTuple);
    if (wec) co_return abortTunnel(client, target);
    budget -= pass;
    if (resetAfter && budget == 0) co_return resetTunnel(client, target);
  }
}

// `resetAfter`: the bytes to pass to the client before resetting it;
// `end`: how the target's end is passed on.
awaitable<void> targetToClient(ClientStream& client, tcp::socket& target,
                               std::optional<uint64_t> resetAfter,
                               std::chrono::milliseconds stall, ProxyMisbehaviour::TlsEnd end) {
  std::vector<char> buffer(kRelayChunk);
  uint64_t budget = resetAfter.value_or(std::numeric_limits<uint64_t>::max());
  for (;;) {
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buffer), useTuple);
    if (ec == asio::error::eof) {
      if (end == ProxyMisbehaviour::TlsEnd::closeNotify) co_return co_await client.closeWrite();
      co_return co_await client.closeWriteWithoutCloseNotify(end == ProxyMisbehaviour::TlsEnd::torn);
    }
    if (ec) co_return abortTunnel(client, target);
    co_await pause(std::exchange(stall, std::chrono::milliseconds{0}));
    const auto pass = static_cast<std::size_t>(std::min<uint64_t>(n, budget));
    if (co_await client.writeAll(asio::buffer(buffer.data(), pass))) {
      co_return abortTunnel(client, target);
    }
    budget -= pass;
    if (resetAfter && budget == 0) co_return resetTunnel(client, target);
  }
}

awaitable<void> relay(ClientStream& client, tcp::socket& target, std::string leftover,
                      const ProxyMisbehaviour& m) {
  if (m.resetAfter == 0u || m.resetUpstreamAfter == 0u) co_return resetTunnel(client, target);
  std::optional<uint64_t> upstream = m.resetUpstreamAfter;
  if (!leftover.empty()) {
    // Bytes that came behind the request head count toward the upstream
    // budget like any other.
    const auto pass = static_cast<std::size_t>(
        std::min<uint64_t>(leftover.size(), upstream.value_or(leftover.size())));
    auto [ec, n] = co_await asio::async_write(target, asio::buffer(leftover.data(), pass), useTuple);
    if (ec) co_return;
    if (upstream) {
      *upstream -= pass;
      if (*upstream == 0) co_return resetTunnel(client, target);
    }
  }
  co_await (clientToTarget(client, target, upstream, m.stallUp) &&
            targetToClient(client, target, m.resetAfter, m.stallDown, m.tlsEnd));
}

awaitable<void> serveConnection(std::shared_ptr<ProxyServer::Impl> self, tcp::socket socket) {
  const ProxyMisbehaviour m =
      self->hooks.takeMisbehaviour ? self->hooks.takeMisbehaviour() : ProxyMisbehaviour{};
  if (m.drop) co_return;  // the socket closes with this frame
  error_code ignored;
  // Small answers go out at once, each write of a split answer on its own.
  socket.set_option(tcp::no_delay(true), ignored);
  ClientStream client(std::move(socket));
  LiveRegistration registration(*self, client);
  co_await pause(m.stallAccept);

  auto received = co_await within(self->limits.head, receiveHead(*self, client));
  if (!received || !*received) co_return;
  IncomingHead& in = **received;
  if (in.tooLarge) {
    const std::string answer =
        refusal(431, "Request Header Fields Too Large",
                fmt::format("no empty line within {} bytes", self->limits.headBytes));
    co_await client.writeAll(asio::buffer(answer));
    co_return co_await endWithoutTunnel(client);
  }
  ++self->requests;
  const auto head = parseRequestHead(in.raw);
  LoggedRequest entry = logEntry(in, head, client.isTls());
  const auto userKey = entry.userKey;
  if (self->hooks.onRequest) self->hooks.onRequest(std::move(entry));

  std::string answer;
  if (!head) {
    answer = refusal(400, "Bad Request", head.error().message());
  } else if (head->method == "GET" && client.isTls() &&
             (head->target == "/udp" || head->target.starts_with("/udp?"))) {
    // The WebSocket UDP endpoint, inside TLS on any port.
    if (!userKey || !self->hooks.knowsUserKey || !self->hooks.knowsUserKey(*userKey)) {
      answer = refusal(403, "Forbidden",
                       userKey ? "unknown user key" : "no session cookie with a user key");
    } else {
      co_return co_await serveUdpEndpoint(client, *head, m,
                                          {self->hooks.resolve, self->hooks.onWebSocketEvent});
    }
  } else if (head->method != "CONNECT") {
    // This port serves tunnels and the /udp WebSocket endpoint only.
    answer = head->method == "GET" ? refusal(404, "Not Found", "no such endpoint")
                                   : refusal(405, "Method Not Allowed", "CONNECT only");
  } else {
    ++self->connectRequests;
    if (m.refuse) co_return co_await endWithoutTunnel(client);
    if (!userKey || !self->hooks.knowsUserKey || !self->hooks.knowsUserKey(*userKey)) {
      answer = refusal(407, "Proxy Authentication Required",
                       userKey ? "unknown user key" : "no session cookie with a user key");
    }
  }
  if (!answer.empty()) {
    co_await client.writeAll(asio::buffer(answer));
    co_return co_await endWithoutTunnel(client);
  }

  Target target = co_await openTarget(*self, head->target);
  if (!target.socket) {
    co_await client.writeAll(asio::buffer(target.refusal));
    co_return co_await endWithoutTunnel(client);
  }
  const TargetPortNotice notice(self->hooks, *target.socket);
  registration.setTarget(*target.socket);

  const std::string statusLine = m.statusLine.value_or(std::string(kConnectEstablished));
  const bool opens = opensTunnel(statusLine);
  // Counted before the answer goes, so that a client that has read it sees
  // the count.
  if (opens) ++self->tunnels;
  answer = statusLine + m.headEnd.value_or("\r\n\r\n") + m.extra;
  co_await pause(m.delay);
  if (m.splitAt && *m.splitAt < answer.size()) {
    if (co_await client.writeAll(asio::buffer(answer.data(), *m.splitAt))) co_return;
    co_await pause(m.splitDelay);
    if (co_await client.writeAll(asio::buffer(answer.data() + *m.splitAt,
                                              answer.size() - *m.splitAt))) {
      co_return;
    }
  } else if (co_await client.writeAll(asio::buffer(answer))) {
    co_return;
  }
  if (!opens) co_return co_await endWithoutTunnel(client);
  co_await relay(client, *target.socket, std::move(in.leftover), m);
}

awaitable<void> acceptLoop(std::shared_ptr<ProxyServer::Impl> self) {
  asio::steady_timer backoff(self->acceptor.get_executor());
  while (self->acceptor.is_open()) {
    auto [ec, socket] = co_await self->acceptor.async_accept(useTuple);
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(useTuple);
      continue;
    }
    ++self->connections;
    asio::co_spawn(self->acceptor.get_executor(), serveConnection(self, std::move(socket)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& fault) {
                       std::cerr << "vexa-testbed: proxy connection fault: " << fault.what()
                                 << '\n';
                     }
                   });
  }
}

}  // namespace

Result<std::unique_ptr<ProxyServer>> ProxyServer::listen(asio::io_context& io,
                                                         const Certificate& identity,
                                                         const tcp::endpoint& endpoint,
                                                         ProxyHooks hooks, ProxyLimits limits,
                                                         bool prefersAes128Gcm) {
  auto impl = std::make_shared<Impl>(io, std::move(hooks), limits);
  auto ctx = serverContext(identity, prefersAes128Gcm);
  if (!ctx) return ctx.error();
  impl->tls = std::move(*ctx);
  // The Impl outlives the context, which it owns.
  SSL_CTX_set_msg_callback(impl->tls.get(), passClientHelloOn);
  SSL_CTX_set_msg_callback_arg(impl->tls.get(), impl.get());
  if (auto listening = bindAndListen(impl->acceptor, endpoint); !listening) {
    return listening.error();
  }
  impl->bound = impl->acceptor.local_endpoint();
  impl->port = impl->bound.port();
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::~ProxyServer() = default;

void ProxyServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), acceptLoop(impl_), asio::detached);
}

void ProxyServer::stop() {
  asio::post(impl_->acceptor.get_executor(), [self = impl_] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
}

void ProxyServer::goAway(bool reset) {
  std::promise<void> done;
  asio::post(impl_->acceptor.get_executor(), [self = impl_, reset, &done] {
    error_code ignored;
    self->acceptor.close(ignored);
    // Closing completes the pending operations later, on this thread: the
    // list does not change while it is walked.
    for (auto& [id, c] : self->live) {
      if (reset) {
        c.client->reset();
      } else {
        c.client->close();
      }
      if (c.target) c.target->close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

Result<void> ProxyServer::comeBack() {
  std::promise<Result<void>> done;
  asio::post(impl_->acceptor.get_executor(), [self = impl_, &done] {
    if (self->acceptor.is_open()) return done.set_value(Result<void>());
    auto listening = bindAndListen(self->acceptor, self->bound);
    if (listening) {
      asio::co_spawn(self->acceptor.get_executor(), acceptLoop(self), asio::detached);
    }
    done.set_value(std::move(listening));
  });
  return done.get_future().get();
}

uint16_t ProxyServer::port() const { return impl_->port; }

ProxyCounters ProxyServer::counters() const {
  return {impl_->connections.load(),     impl_->tlsConnections.load(), impl_->handshakes.load(),
          impl_->requests.load(),        impl_->connectRequests.load(), impl_->tunnels.load()};
}

}  // namespace vexa::testbed
