// A direct UDP session: the connected socket of one flow, its writes from
// any thread, and its end (Close), which may come from any task.
#include "udprelay/direct_session.hpp"

#include "common/traffic_counters.hpp"
#include "udprelay/datagram_send.hpp"

#include <chrono>
#include <utility>

namespace vexa::udprelay {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string wallClockNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

DirectUDPSession::DirectUDPSession(asio::any_io_executor s, std::string target,
                                   asio::ip::udp::endpoint clientAddr,
                                   std::vector<uint8_t> header)
    : ID("direct-" + wallClockNanos()),
      Target(std::move(target)),
      ClientAddr(clientAddr),
      strand(s),
      RemoteConn(s),
      answerHeader(std::move(header)),
      lastSeen_(nowNanos()) {}

void DirectUDPSession::touch() { lastSeen_.store(nowNanos()); }

Clock::time_point DirectUDPSession::lastSeen() const {
  return Clock::time_point(std::chrono::nanoseconds(lastSeen_.load()));
}

error_code DirectUDPSession::write(std::span<const uint8_t> payload) {
  std::shared_lock lock(ioMutex_);
  if (!RemoteConn.is_open()) return asio::error::bad_descriptor;
  return sendDatagram(RemoteConn.native_handle(), payload.data(), payload.size());
}

error_code DirectUDPSession::tryWrite(std::span<const uint8_t> payload) {
  std::shared_lock lock(ioMutex_);
  if (!RemoteConn.is_open()) return asio::error::bad_descriptor;
  return trySendDatagram(RemoteConn.native_handle(), payload.data(), payload.size());
}

void DirectUDPSession::countAsActive() {
  std::lock_guard lock(mu_);
  if (closed_ || counted_) return;
  counted_ = true;
  activeUDPSessions.fetch_add(1);
}

void DirectUDPSession::Close() {
  bool wasCounted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wasCounted = std::exchange(counted_, false);
  }
  Ctx.cancel();
  if (wasCounted) activeUDPSessions.fetch_sub(1);
  // The socket is closed where its reads run, never under a pending read on
  // another thread; writers hold the shared side of ioMutex_.
  asio::post(strand, [self = shared_from_this()] {
    std::unique_lock lock(self->ioMutex_);
    error_code ignored;
    self->RemoteConn.close(ignored);
  });
}

}  // namespace vexa::udprelay
