// CONNECT straight to the target: the dial resolves host names through the
// DNS-over-HTTPS resolver, then the bytes are relayed both ways.
#include "common/target_address.hpp"
#include "netutil/address_text.hpp"
#include "netutil/dial.hpp"
#include "socks5/reply.hpp"
#include "socks5/socks5_server.hpp"
#include "socks5/tcp_relay.hpp"

namespace vexa::socks5 {

std::chrono::seconds SOCKS5Server::connectTimeout() const {
  return std::chrono::seconds(std::max<int64_t>(config_.Advanced.ConnectTimeout, 0));
}

std::chrono::seconds SOCKS5Server::idleTimeout() const {
  return std::chrono::seconds(std::max<int64_t>(config_.Advanced.IdleTimeout, 0));
}

awaitable<void> SOCKS5Server::directTCPConnect(ClientStream& conn, const std::string& target,
                                               std::span<const uint8_t> early) {
  logger_.Info("Direct connection to {} (not in allowed list)", target);
  auto dialed = co_await netutil::dialWithDoH(routing_.resolver, target, connectTimeout());
  if (!dialed) {
    logger_.Error("Failed to connect directly to {}: {}", target, dialed.error());
    co_await writeReply(conn, kFailureReply);
    co_return;
  }
  // A name may resolve to this machine: the address it gave must not be one
  // of this client's own listeners either (targets named so were refused
  // before the dial).
  error_code peerError;
  const auto peer = dialed->remote_endpoint(peerError);
  if (!peerError && ownEndpoints(conn).isOwnAddress(peer.address(), peer.port())) {
    logger_.Error("Refusing CONNECT to {}: it resolved to {}, one of this proxy's own endpoints",
                  target, joinHostPort(netutil::ipText(peer.address()), peer.port()));
    error_code ignored;
    dialed->close(ignored);
    co_await writeReply(conn, kFailureReply);
    co_return;
  }
  RemoteStream remote(std::move(*dialed));
  netutil::setSocketBufferOptions(remote);
  if (co_await writeSuccessReply(conn, timeouts_.negotiation)) {
    co_await relayBothWays(conn, remote, idleTimeout(), kDirectRelayTexts, logger_, early);
  }
  logger_.Debug("Direct connection closed for {}", target);
  error_code ignored;
  remote.next_layer().close(ignored);
}

}  // namespace vexa::socks5
