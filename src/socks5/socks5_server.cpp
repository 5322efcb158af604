#include "socks5/socks5_server.hpp"

#include "common/target_address.hpp"
#include "netutil/accept_retry.hpp"
#include "socks5/reply.hpp"

#include <exception>

namespace vexa::socks5 {

SOCKS5Server::SOCKS5Server(const Config& config, const Logger& logger,
                           std::shared_ptr<UdpRelayClientView> udpClient, std::string serverDomain,
                           int64_t serverPort, std::optional<TimedSemaphore> semaphore,
                           TcpRouting routing, Timeouts timeouts)
    : config_(config),
      logger_(logger),
      udpClient_(std::move(udpClient)),
      serverDomain_(std::move(serverDomain)),
      serverPort_(serverPort),
      semaphore_(std::move(semaphore)),
      routing_(std::move(routing)),
      timeouts_(timeouts),
      ownEndpoints_(config_.Local.BindAddr, {config_.Local.SOCKS5Port, config_.Local.UDPPort,
                                             config_.Advanced.ControlPort}) {}

netutil::OwnEndpoints SOCKS5Server::ownEndpoints(ClientStream& conn) const {
  error_code ec;
  const auto local = conn.next_layer().local_endpoint(ec);
  return ec ? ownEndpoints_ : ownEndpoints_.withPort(local.port());
}

namespace {

std::string peerText(const asio::ip::tcp::socket& socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return joinHostPort(netutil::ipText(peer.address()), peer.port());
}

// Gives a semaphore slot back when the connection's work ends.
struct SlotRelease {
  TimedSemaphore* semaphore = nullptr;
  ~SlotRelease() {
    if (semaphore) semaphore->release();
  }
};

}  // namespace

awaitable<void> SOCKS5Server::Handle(asio::ip::tcp::socket socket) {
  ClientStream conn(std::move(socket));
  std::string fault;
  try {
    SlotRelease slot;
    if (semaphore_) {
      if (!co_await semaphore_->acquire(timeouts_.slotWait)) {
        logger_.Error("Timeout waiting for connection slot, rejecting");
      } else {
        slot.semaphore = &*semaphore_;
        co_await serve(conn);
      }
    } else {
      co_await serve(conn);
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // A coroutine cannot co_await inside a handler, and logging needs none:
  // the fault is reported here, after the slot went back.
  if (!fault.empty()) logger_.Error("Panic in SOCKS5 handle: {}", fault);
  error_code ignored;
  conn.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  conn.next_layer().close(ignored);
}

awaitable<void> SOCKS5Server::serve(ClientStream& conn) {
  // The peer's address costs a system call: asked only for the line.
  if (logger_.debugEnabled()) {
    logger_.Debug("New SOCKS5 connection from {}", peerText(conn.next_layer()));
  }
  // One deadline governs the negotiation and every reply written before the
  // relay sets deadlines of its own.
  conn.setDeadline(ClientStream::Clock::now() + timeouts_.negotiation);

  auto request = co_await negotiate(conn, logger_);
  if (!request) co_return;
  switch (request->command) {
    case kConnect:
      // A CONNECT to one of this client's own listeners would be served by
      // this client again: a request nested in the relayed bytes would open
      // one more level, and so on, each holding a slot and two descriptors.
      if (ownEndpoints(conn).isOwnTarget(request->target)) {
        logger_.Error("Refusing CONNECT to {}: it is one of this proxy's own endpoints",
                      request->target);
        co_await writeReply(conn, kFailureReply);
        break;
      }
      co_await handleTCP(conn, request->target, request->early);
      break;
    // The association reads and discards whatever the client sends on this
    // connection; bytes that came along with the request are dropped the
    // same way.
    case kUdpAssociate: co_await handleUDP(conn); break;
    default: break;
  }
}

namespace {

// Parameters of a coroutine live in its frame: the server stays alive for
// as long as the connection is served, also after the session dropped it.
awaitable<void> runHandle(std::shared_ptr<SOCKS5Server> server, asio::ip::tcp::socket socket) {
  co_await server->Handle(std::move(socket));
}

}  // namespace

awaitable<void> acceptConnections(asio::ip::tcp::acceptor& listener,
                                  std::shared_ptr<SOCKS5Server> server) {
  netutil::AcceptBackoff backoff;
  const Logger& logger = server->logger();
  const auto reportBurst = [&logger](error_code ec) {
    logger.Error("Failed to accept SOCKS5 connection (retrying): {}", Error::fromCode(ec));
  };
  for (;;) {
    auto [ec, socket] = co_await netutil::acceptPastShortages(
        listener, asio::make_strand(listener.get_executor()), backoff, reportBurst);
    if (ec) co_return;
    // The socket's executor is the connection's own strand.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, runHandle(server, std::move(socket)), asio::detached);
  }
}

}  // namespace vexa::socks5
