// The relay's direct route: one connected socket per flow, opened through
// the DNS-over-HTTPS dialer (one lookup when the session is made), a read
// task that sends the target's answers back to the client.
#include "udprelay/udp_websocket_client.hpp"

#include "netutil/dial.hpp"
#include "netutil/network_errors.hpp"
#include "udprelay/datagram_batch.hpp"
#include "udprelay/direct_session.hpp"
#include "udprelay/run_on.hpp"
#include "udprelay/strand.hpp"
#include "udprelay/udp_header.hpp"

#include <exception>
#include <utility>

namespace vexa::udprelay {

namespace {

constexpr std::size_t kAnswerBufferBytes = 65'536;
constexpr std::size_t kAnswerBatch = 8;

}  // namespace

std::string directSessionKey(std::string_view target, const asio::ip::udp::endpoint& clientAddr) {
  return fmt::format("direct:{}:{}", target, endpointText(clientAddr));
}

awaitable<Result<std::shared_ptr<DirectUDPSession>>> UDPWebSocketClient::getOrCreateDirectSession(
    const std::string& target, const asio::ip::udp::endpoint& clientAddr) {
  const auto key = directSessionKey(target, clientAddr);
  auto claim = directSessions_.claim(key);
  if (claim.existing) {
    claim.existing->touch();
    co_return claim.existing;
  }
  if (claim.waitFor) {
    // Another worker is making this flow's session: share its outcome.
    co_await claim.waitFor->done.wait();
    auto outcome = *claim.waitFor->outcome;
    if (outcome) (*outcome)->touch();
    co_return outcome;
  }
  Result<std::shared_ptr<DirectUDPSession>> made(Error("direct session not made"));
  try {
    made = co_await createDirectSession(key, target, clientAddr);
  } catch (...) {
    directSessions_.finish(key, claim.owned, Error("direct session not made"));
    throw;
  }
  if (!made) {
    directSessions_.finish(key, claim.owned, made);
    co_return made;
  }
  auto session = *made;
  // Counted, then stored and given its read task. The count comes first:
  // from the moment the map holds the session, any task (the cleanup, Stop,
  // a worker whose write failed) may close it, and that Close must find the
  // count it lowers.
  session->countAsActive();
  directSessions_.finish(key, claim.owned, session);
  wg_.add();
  asio::co_spawn(session->strand, readLoopDirect(session, key), asio::detached);
  co_return session;
}

awaitable<Result<std::shared_ptr<DirectUDPSession>>> UDPWebSocketClient::createDirectSession(
    const std::string& key, const std::string& target, const asio::ip::udp::endpoint& clientAddr) {
  (void)key;
  logger_.Debug("Creating new direct UDP session: {} -> {}", endpointText(clientAddr), target);
  auto header = encodeUdpAnswerHeader(target);
  if (!header) co_return Error(fmt::format("invalid UDP target {}", target));
  auto strand = newStrand(deps_.executor);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.timeouts.directDial);
  // The socket is made on the session's strand, where its reads will run.
  auto dialed = co_await runOn(strand, netutil::dialUDPWithDoH(deps_.resolver, target, limit));
  if (!dialed) co_return dialed.error();
  // A name may resolve to this machine: the relay refuses targets that are
  // its own endpoints as named, and the address the name gave as well. The
  // socket is only connected so far; nothing has been sent.
  error_code peerError;
  const auto peer = dialed->remote_endpoint(peerError);
  if (!peerError && ownEndpoints_.isOwnAddress(peer.address(), peer.port())) {
    error_code ignored;
    dialed->close(ignored);
    co_return Error(fmt::format("{} resolved to {}, one of this proxy's own endpoints", target,
                                endpointText(peer)));
  }
  auto session = std::make_shared<DirectUDPSession>(strand, target, clientAddr, std::move(*header));
  session->RemoteConn = std::move(*dialed);
  session->Ctx = ctx_.child();
  co_return session;
}

awaitable<void> UDPWebSocketClient::readLoopDirect(std::shared_ptr<DirectUDPSession> session,
                                                   std::string key) {
  auto self = shared_from_this();
  std::string fault;
  try {
    // Each answer is read right behind a copy of the header, and both go out
    // as one datagram without a copy. What the socket has queued is taken,
    // and sent on to the client, a batch at a time.
    const auto headerSize = session->answerHeader.size();
    DatagramBatch answers(kAnswerBatch, headerSize + kAnswerBufferBytes);
    std::vector<platform::DatagramSlot> reads(kAnswerBatch);
    for (std::size_t i = 0; i < kAnswerBatch; ++i) {
      auto& slot = answers.slots()[i];
      std::copy(session->answerHeader.begin(), session->answerHeader.end(), slot.buffer.begin());
      slot.address = session->ClientAddr;
      reads[i].buffer = slot.buffer.subspan(headerSize);
    }
    bool open = true;
    while (open && !session->Ctx.isCancelled()) {
      // One plain wait per batch, with no time limit racing it: a flow that
      // stays silent keeps its session until the cleanup closes it, and
      // every end of a session closes its socket, which ends this wait
      // (Close, and Stop, which cancels the scope and then closes every
      // session in the map; a session stored after that walk finds its
      // scope cancelled before its first wait). The close runs on this
      // strand, never between a wait's end and the reads behind it.
      auto [ec] = co_await session->RemoteConn.async_wait(asio::socket_base::wait_read, useTuple);
      for (;;) {
        std::size_t n = 0;
        if (!ec && !session->RemoteConn.is_open()) ec = asio::error::bad_descriptor;
        if (!ec) ec = platform::receiveDatagrams(session->RemoteConn.native_handle(), reads, n);
        if (ec == asio::error::would_block) break;
        if (ec) {
          if (!netutil::isExpectedNetworkError(ec) && ec != asio::error::operation_aborted) {
            logger_.Debug("Direct UDP read error: {}", Error::fromCode(ec));
          }
          open = false;
          break;
        }
        for (std::size_t i = 0; i < n; ++i) {
          logger_.Debug("Received {} bytes from direct target {}", reads[i].size, session->Target);
          answers.slots()[i].size = headerSize + reads[i].size;
        }
        for (const auto& failure : sendToClient(answers.slots().first(n))) {
          logger_.Debug("Failed to write UDP to client: {}", failure);
        }
        session->touch();
        if (n < reads.size()) break;
      }
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault.empty()) logger_.Error("Panic in direct UDP readLoop: {}", fault);
  session->Close();
  directSessions_.eraseIf(key, session);
  // The line goes out before the count ends, so that nothing of the session
  // is left to happen once Stop returned.
  logger_.Debug("Direct UDP session closed: {}", key);
  wg_.done();
}

Result<void> UDPWebSocketClient::endDirectWrite(const std::shared_ptr<DirectUDPSession>& session,
                                                const std::string& target,
                                                const asio::ip::udp::endpoint& clientAddr,
                                                error_code ec) {
  if (ec == asio::error::timed_out) {
    // The target left its socket's buffer full past the wait: this datagram
    // is dropped, as a busy network would drop it; the flow goes on.
    return Error::fromCode(ec);
  }
  if (ec) {
    const auto error = Error::fromCode(ec);
    logger_.Debug("Direct write error: {}", error);
    session->Close();
    directSessions_.eraseIf(directSessionKey(target, clientAddr), session);
    return error;
  }
  session->touch();
  return Result<void>();
}

awaitable<Result<void>> UDPWebSocketClient::sendDirect(const std::string& target,
                                                       const asio::ip::udp::endpoint& clientAddr,
                                                       std::vector<uint8_t> payload) {
  auto session = co_await getOrCreateDirectSession(target, clientAddr);
  if (!session) {
    logger_.Debug("Failed to create direct session: {}", session.error());
    co_return session.error();
  }
  co_return endDirectWrite(*session, target, clientAddr, (*session)->write(payload));
}

bool UDPWebSocketClient::sendOnExistingDirectFlow(const std::string& target,
                                                  const asio::ip::udp::endpoint& clientAddr,
                                                  std::span<const uint8_t> payload) {
  if (deps_.shouldProxy && deps_.shouldProxy(target)) return false;
  const auto key = directSessionKey(target, clientAddr);
  auto session = directSessions_.find(key);
  if (!session) return false;
  // A full send buffer is waited out by a worker, never by the relay loop:
  // the answers that would drain it may need this very thread.
  const auto ec = session->tryWrite(payload);
  if (ec == asio::error::would_block) return false;
  logSending(target, clientAddr, payload.size());
  auto sent = endDirectWrite(session, target, clientAddr, ec);
  if (!sent) logger_.Debug("Failed to send UDP packet: {}", sent.error());
  return true;
}

}  // namespace vexa::udprelay
