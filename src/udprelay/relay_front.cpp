// The relay front: the relay socket's read loop, the worker tasks and their
// bound, the route of each datagram, and the end of it all in Stop.
#include "udprelay/datagram_batch.hpp"
#include "udprelay/datagram_send.hpp"
#include "udprelay/direct_session.hpp"
#include "udprelay/strand.hpp"
#include "udprelay/udp_header.hpp"
#include "udprelay/udp_websocket_client.hpp"
#include "udprelay/websocket_session.hpp"
#include "udprelay/worker_slot.hpp"

#include "common/base64.hpp"
#include "common/target_address.hpp"
#include "netutil/address_text.hpp"
#include "platform/socket_options.hpp"

#include <future>

namespace vexa::udprelay {

namespace {

constexpr std::size_t kReceiveBufferBytes = 65'536;
constexpr std::size_t kReceiveBatch = 16;

// The errors of a read on a relay socket that this side closed.
bool isClosedSocket(error_code ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

std::string webSocketServerURL(std::string_view domain, int64_t port) {
  return fmt::format("{}://{}:{}/udp", port == 443 ? "wss" : "ws", domain, port);
}

std::string encodeTargetForQuery(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~' || b == ':';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

std::string sessionCookieValue(std::string_view userKey) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string json = "{\"k\":\"";
  for (const char c : userKey) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        if (b < 0x20 || c == '<' || c == '>' || c == '&') {
          json += "\\u00";
          json.push_back(kHex[b >> 4]);
          json.push_back(kHex[b & 0xf]);
        } else {
          json.push_back(c);
        }
    }
  }
  json += "\"}";
  return encodeBase64(json);
}

std::string endpointText(const asio::ip::udp::endpoint& endpoint) {
  return joinHostPort(netutil::ipText(endpoint.address()), endpoint.port());
}

UDPWebSocketClient::UDPWebSocketClient(const Config& config, const Logger& logger,
                                       std::string serverDomain, int64_t serverPort,
                                       std::string userKey, UdpRelayDeps deps)
    : config_(config),
      logger_(logger),
      serverDomain_(std::move(serverDomain)),
      serverPort_(serverPort),
      serverURL_(webSocketServerURL(serverDomain_, serverPort_)),
      userKey_(std::move(userKey)),
      deps_(std::move(deps)),
      ownEndpoints_(config_.Local.BindAddr, {config_.Local.SOCKS5Port, config_.Local.UDPPort,
                                             config_.Advanced.ControlPort}) {
  if (config_.Advanced.MaxUDPWorkers > 0) workerSem_.emplace(config_.Advanced.MaxUDPWorkers);
}

UDPWebSocketClient::~UDPWebSocketClient() = default;

std::shared_ptr<UDPWebSocketClient> NewUDPWebSocketClient(const Config& config,
                                                          const Logger& logger,
                                                          std::string serverDomain,
                                                          int64_t serverPort, std::string userKey,
                                                          UdpRelayDeps deps) {
  return std::make_shared<UDPWebSocketClient>(config, logger, std::move(serverDomain), serverPort,
                                              std::move(userKey), std::move(deps));
}

std::string UDPWebSocketClient::generateCookie() const { return sessionCookieValue(userKey_); }

Clock::duration UDPWebSocketClient::idleLimit() const {
  if (config_.Advanced.Timeout >= 1) return std::chrono::seconds(config_.Advanced.Timeout);
  return std::chrono::seconds(120);
}

std::optional<asio::ip::udp::endpoint> UDPWebSocketClient::relayEndpoint() const {
  std::shared_lock lock(localMutex_);
  if (!localConn_ || !localConn_->is_open()) return std::nullopt;
  error_code ec;
  auto at = localConn_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return at;
}

namespace {

Result<asio::ip::udp::socket> bindRelaySocket(const asio::any_io_executor& executor,
                                              const std::string& bindAddr, int64_t port) {
  const auto text = joinHostPort(bindAddr, static_cast<uint16_t>(port & 0xffff));
  auto fail = [&](error_code ec) {
    return Error(fmt::format("listen udp {}: {}", text, ec.message()), ec);
  };
  if (port < 0 || port > 65535) return fail(asio::error::invalid_argument);
  error_code ec;
  const auto address = asio::ip::make_address(bindAddr, ec);
  if (ec) return fail(ec);
  const asio::ip::udp::endpoint at(address, static_cast<uint16_t>(port));
  asio::ip::udp::socket socket(executor);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return fail(ec);
  // The relay answers many local clients from this one socket; one that
  // went away must not fail the reads for all the others.
  platform::keepReceivingAfterPortUnreachable(socket);
  return socket;
}

}  // namespace

awaitable<Result<void>> UDPWebSocketClient::StartUDPRelay() {
  // The read loop's frame holds the client until the loop ended: Stop closes
  // the socket and returns, and the loop ends only afterwards, when it wakes
  // to the failed read and finds the relay cancelled; the owner may have let
  // go of the client by then.
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bindRelaySocket(executor, config_.Local.BindAddr, config_.Local.UDPPort);
  if (!bound) co_return bound.error();
  std::optional<TaskCounter::Guard> loopCounted;
  {
    std::unique_lock lock(localMutex_);
    if (ctx_.isCancelled()) {
      // Stop came first: there is nothing to relay for.
      error_code ignored;
      bound->close(ignored);
      co_return Result<void>();
    }
    localConn_.emplace(std::move(*bound));
    relayExecutor_ = executor;
    // The port as bound, also when the system chose it.
    error_code ignored;
    ownEndpoints_ = ownEndpoints_.withPort(localConn_->local_endpoint(ignored).port());
    // The read loop counts as a task of the relay, from before Stop can
    // see the socket: Stop returns only once the loop has left, so no worker
    // is started behind Stop's back.
    loopCounted.emplace(wg_);
  }
  logger_.Debug("UDP relay started");
  asio::co_spawn(
      newStrand(deps_.executor),
      [self = shared_from_this(), idle = idleLimit()] { return self->cleanupLoop(idle); },
      asio::detached);

  // The datagrams already queued are taken in batches, each into a slot of
  // its own (pages of a slot that no datagram reached are never touched);
  // each worker gets a copy of its payload.
  DatagramBatch batch(kReceiveBatch, kReceiveBufferBytes);
  auto& socket = *localConn_;
  while (!ctx_.isCancelled()) {
    auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
    if (waitError) {
      if (!isClosedSocket(waitError)) logger_.Error("UDP read error: {}", Error::fromCode(waitError));
      continue;
    }
    // Until the queue is empty: the readiness of the socket is reported
    // once for what came in since the last report.
    for (;;) {
      std::size_t received = 0;
      error_code ec;
      {
        std::shared_lock lock(localMutex_);
        if (!socket.is_open()) break;
        ec = platform::receiveDatagrams(socket.native_handle(), batch.slots(), received);
      }
      if (ec == asio::error::would_block) break;
      if (ec) {
        logger_.Error("UDP read error: {}", Error::fromCode(ec));
        break;
      }
      for (std::size_t i = 0; i < received; ++i) {
        const auto& slot = batch.slots()[i];
        if (!co_await routeDatagram(std::span<const uint8_t>(slot.buffer.data(), slot.size),
                                    slot.address)) {
          co_return Result<void>();
        }
      }
      if (received < batch.slots().size()) break;
    }
  }
  co_return Result<void>();
}

awaitable<bool> UDPWebSocketClient::routeDatagram(std::span<const uint8_t> datagram,
                                                  const asio::ip::udp::endpoint& sender) {
  auto header = parseUdpRequestHeader(datagram);
  switch (header.verdict) {
    case HeaderVerdict::forward: break;
    case HeaderVerdict::ignore: co_return true;
    case HeaderVerdict::fragment:
      logger_.Debug("UDP fragment not supported, dropping");
      co_return true;
    case HeaderVerdict::unknownAddressType:
      logger_.Debug("Unknown address type {}, dropping", header.addressType);
      co_return true;
  }
  // A datagram for the relay itself, or another listener of this client,
  // would come straight back in: its payload one more header, and so on
  // for as many levels as one datagram holds, each a session of its own.
  if (ownEndpoints_.isOwnTarget(header.target)) {
    logger_.Debug("UDP target {} is one of this proxy's own endpoints, dropping", header.target);
    co_return true;
  }
  const auto payloadBytes = datagram.subspan(header.headerSize);
  // Most datagrams belong to a direct flow that already has its socket:
  // one send that cannot wait, from here. The rest (new flows, proxied
  // flows, a full send buffer) go to a worker.
  if (sendOnExistingDirectFlow(header.target, sender, payloadBytes)) co_return true;
  std::vector<uint8_t> payload(payloadBytes.begin(), payloadBytes.end());

  // A free worker slot, or the end of the relay. While every slot is
  // taken nothing is read: datagrams wait in the socket's buffer.
  if (workerSem_ && !co_await acquireWorkerSlot(*workerSem_, ctx_.signal())) co_return false;
  WorkerTicket ticket(workerSem_, wg_);
  asio::co_spawn(newStrand(deps_.executor),
                 worker(std::move(ticket), std::move(header.target), sender, std::move(payload)),
                 asio::detached);
  co_return true;
}

awaitable<void> UDPWebSocketClient::worker(WorkerTicket ticket, std::string target,
                                           asio::ip::udp::endpoint clientAddr,
                                           std::vector<uint8_t> payload) {
  // The worker's frame holds the client until the worker ended, and its
  // ticket (slot and count) until the frame goes.
  (void)ticket;
  auto self = shared_from_this();
  auto sent = co_await sendUDPPacket(std::move(target), clientAddr, std::move(payload));
  if (!sent) logger_.Debug("Failed to send UDP packet: {}", sent.error());
}

awaitable<Result<void>> UDPWebSocketClient::sendUDPPacket(std::string target,
                                                          asio::ip::udp::endpoint clientAddr,
                                                          std::vector<uint8_t> payload) {
  logSending(target, clientAddr, payload.size());
  if (deps_.shouldProxy && deps_.shouldProxy(target)) {
    co_return co_await sendProxied(target, clientAddr, std::move(payload));
  }
  co_return co_await sendDirect(target, clientAddr, std::move(payload));
}

void UDPWebSocketClient::logSending(const std::string& target,
                                    const asio::ip::udp::endpoint& clientAddr,
                                    std::size_t bytes) const {
  if (!logger_.debugEnabled()) return;
  logger_.Debug("Sending UDP packet to {} from {} ({} bytes)", target, endpointText(clientAddr),
                bytes);
}

std::vector<Error> UDPWebSocketClient::sendToClient(
    std::span<const platform::DatagramSlot> datagrams) {
  std::vector<Error> failures;
  std::shared_lock lock(localMutex_);
  if (!localConn_ || !localConn_->is_open()) {
    failures.assign(datagrams.size(), Error::fromCode(error_code(asio::error::bad_descriptor)));
    return failures;
  }
  const auto socket = localConn_->native_handle();
  std::size_t sent = 0;
  const auto ec = platform::sendDatagrams(socket, datagrams, false, sent);
  if (!ec) return failures;
  // datagrams[sent] failed; the batch call stopped there. Each one behind it
  // goes on its own, so that every failure is its own and no other's.
  failures.push_back(Error::fromCode(ec));
  bool mayWait = ec != asio::error::timed_out;
  for (std::size_t i = sent + 1; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    const auto one =
        mayWait ? sendDatagram(socket, d.buffer.data(), d.size, d.address.data(), d.address.size())
                : platform::trySendDatagram(socket, d.buffer.data(), d.size, d.address.data(),
                                            d.address.size());
    if (!one) continue;
    failures.push_back(Error::fromCode(one));
    if (one == asio::error::timed_out) mayWait = false;
  }
  return failures;
}

Result<void> UDPWebSocketClient::sendToClient(const asio::ip::udp::endpoint& to,
                                              std::span<const uint8_t> datagram) {
  std::shared_lock lock(localMutex_);
  if (!localConn_ || !localConn_->is_open()) {
    return Error::fromCode(error_code(asio::error::bad_descriptor));
  }
  if (auto ec = sendDatagram(localConn_->native_handle(), datagram.data(), datagram.size(),
                             to.data(), static_cast<socklen_t>(to.size()))) {
    return Error::fromCode(ec);
  }
  return Result<void>();
}

void UDPWebSocketClient::closeRelaySocket() {
  std::optional<asio::any_io_executor> executor;
  {
    std::shared_lock lock(localMutex_);
    executor = relayExecutor_;
  }
  if (!executor) return;
  // The close runs where the relay's read runs, so the two never overlap.
  std::promise<void> closed;
  asio::post(*executor, [this, &closed] {
    {
      std::unique_lock lock(localMutex_);
      error_code ignored;
      localConn_->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait();
}

void UDPWebSocketClient::Stop() {
  ctx_.cancel();
  cleanupStop_.close();
  for (auto& [key, session] : sessions_.snapshot()) {
    session->Close();
    sessions_.eraseIf(key, session);
  }
  for (auto& [key, session] : directSessions_.snapshot()) {
    session->Close();
    directSessions_.eraseIf(key, session);
  }
  closeRelaySocket();
  std::promise<void> idle;
  wg_.asyncWait([&idle](error_code) { idle.set_value(); });
  idle.get_future().wait();
}

awaitable<void> UDPWebSocketClient::cleanupLoop(Clock::duration idleLimit) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = Clock::now() + deps_.timeouts.cleanupPeriod;
  for (;;) {
    ticker.expires_at(next);
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (ticker.async_wait(useTuple) || cleanupStop_.asyncWait(useTuple));
    if (woke.index() == 1 || cleanupStop_.isClosed()) co_return;
    next += deps_.timeouts.cleanupPeriod;
    const auto now = Clock::now();
    for (auto& [key, session] : sessions_.snapshot()) {
      if (now - session->lastSeen() > idleLimit) {
        logger_.Debug("Cleaning inactive proxy session: {}", key);
        session->Close();
        sessions_.eraseIf(key, session);
      }
    }
    for (auto& [key, session] : directSessions_.snapshot()) {
      if (now - session->lastSeen() > idleLimit) {
        logger_.Debug("Cleaning inactive direct session: {}", key);
        session->Close();
        directSessions_.eraseIf(key, session);
      }
    }
  }
}

}  // namespace vexa::udprelay
