// A proxied UDP session: the WebSocket connection of one flow, its one
// writer at a time, and its end (Close), which may come from any task.
#include "udprelay/websocket_session.hpp"

#include "common/traffic_counters.hpp"
#include "udprelay/run_on.hpp"

#include <chrono>
#include <utility>

namespace vexa::udprelay {

namespace {

using Clock = std::chrono::steady_clock;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

UDPSession::UDPSession(asio::any_io_executor s, std::string target,
                       asio::ip::udp::endpoint clientAddr, std::vector<uint8_t> header)
    : ID(std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count())),
      Target(std::move(target)),
      ClientAddr(clientAddr),
      strand(s),
      answerHeader(std::move(header)),
      lastSeen_(steadyNanos()) {}

void UDPSession::touch() { lastSeen_.store(steadyNanos()); }

Clock::time_point UDPSession::lastSeen() const {
  return Clock::time_point(std::chrono::nanoseconds(lastSeen_.load()));
}

bool UDPSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void UDPSession::countAsActive() {
  std::lock_guard lock(mu_);
  if (closed_ || counted_) return;
  counted_ = true;
  activeUDPSessions.fetch_add(1);
}

void UDPSession::Close() {
  bool wasCounted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wasCounted = std::exchange(counted_, false);
  }
  Ctx.cancel();
  if (wasCounted) activeUDPSessions.fetch_sub(1);
  // No close frame: the connection beneath goes at once, on the strand where
  // every operation of the WebSocket runs.
  asio::post(strand, [self = shared_from_this()] {
    if (self->WSConn) closeConnection(*self->WSConn);
  });
}

awaitable<error_code> UDPSession::writeOnStrand(std::span<const uint8_t> payload) {
  if (closed()) co_return error_code(asio::error::bad_descriptor);
  auto [ec, n] = co_await WSConn->async_write(asio::buffer(payload.data(), payload.size()),
                                              useTuple);
  (void)n;
  co_return ec;
}

awaitable<Result<void>> UDPSession::WriteData(std::span<const uint8_t> payload) {
  // One data writer at a time; pings and pongs go out between messages.
  auto [acquired] = co_await writer_.asyncAcquire(useTuple);
  if (acquired) co_return Error::fromCode(acquired);
  struct Release {
    TimedSemaphore& s;
    ~Release() { s.release(); }
  } release{writer_};
  const auto ec = co_await runOn(strand, writeOnStrand(payload));
  if (ec) co_return Error::fromCode(ec);
  co_return Result<void>();
}

}  // namespace vexa::udprelay
