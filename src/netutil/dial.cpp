#include "netutil/dial.hpp"

#include "common/target_address.hpp"
#include "netutil/address_text.hpp"
#include "platform/socket_options.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vexa::netutil {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The canonical text of an attempt's address: "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const asio::ip::address& ip, uint16_t port) {
  return joinHostPort(ipText(ip), port);
}

// "dial <network> <address>: <operation>: <reason>", keeping the code.
Error dialError(std::string_view network, std::string_view address, std::string_view operation,
                error_code ec) {
  return Error(fmt::format("dial {} {}: {}: {}", network, address, operation, ec.message()), ec);
}

// What the time limit of one connect shares with its timer's handler, which
// may run after the dial returned, or at the same time on another thread
// when the dial runs on a pool without a strand.
struct ConnectLimit {
  std::mutex mutex;
  tcp::socket* socket = nullptr;  // the connecting socket; none once it completed
  bool expired = false;           // the timer fired and cancelled the connect
};

// One TCP attempt at `address`, with `timeLimit` raced against the connect.
awaitable<Result<tcp::socket>> dialTcpOnce(const asio::ip::address& ip, std::string_view port,
                                           std::chrono::milliseconds timeLimit) {
  auto portNumber = parsePort("tcp", port);
  if (!portNumber) {
    co_return Error::wrap(fmt::format("dial tcp: {}", portNumber.error().message()),
                          portNumber.error());
  }
  const tcp::endpoint endpoint(ip, *portNumber);
  // The address text is for errors only: a connection that opens needs none.
  const auto text = [&] { return endpointText(ip, *portNumber); };
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return dialError("tcp", text(), "socket", ec);

  if (timeLimit <= std::chrono::milliseconds::zero()) {
    auto [connectEc] = co_await socket.async_connect(endpoint, useTuple);
    if (connectEc) co_return dialError("tcp", text(), "connect", connectEc);
    co_return std::move(socket);
  }

  // The connect goes on when it completes, without waiting for the timer's
  // wait to come back cancelled; a timer that fires first cancels it.
  auto limit = std::make_shared<ConnectLimit>();
  limit->socket = &socket;
  asio::steady_timer timer(executor, timeLimit);
  timer.async_wait([limit](error_code ec) {
    if (ec) return;
    std::lock_guard lock(limit->mutex);
    if (!limit->socket) return;
    limit->expired = true;
    error_code ignored;
    limit->socket->cancel(ignored);
  });
  auto [connectEc] = co_await socket.async_connect(endpoint, useTuple);
  bool expired = false;
  {
    std::lock_guard lock(limit->mutex);
    limit->socket = nullptr;
    expired = limit->expired;
  }
  timer.cancel();
  if (connectEc == asio::error::operation_aborted && expired) {
    const error_code timedOut = asio::error::timed_out;
    co_return Error(fmt::format("dial tcp {}: i/o timeout", text()), timedOut);
  }
  if (connectEc) co_return dialError("tcp", text(), "connect", connectEc);
  co_return std::move(socket);
}

// One UDP "dial": a socket connected to the address; nothing is sent.
Result<udp::socket> dialUdpOnce(const asio::any_io_executor& executor, const asio::ip::address& ip,
                                std::string_view port) {
  auto portNumber = parsePort("udp", port);
  if (!portNumber) {
    return Error::wrap(fmt::format("dial udp: {}", portNumber.error().message()),
                       portNumber.error());
  }
  const udp::endpoint endpoint(ip, *portNumber);
  const std::string text = endpointText(ip, *portNumber);
  udp::socket socket(executor);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return dialError("udp", text, "socket", ec);
  socket.connect(endpoint, ec);
  if (ec) return dialError("udp", text, "connect", ec);
  return socket;
}

Error allFailed(const Error& last) {
  return Error(fmt::format("all IPs failed: {}", last.message()), last.code());
}

}  // namespace

awaitable<Result<tcp::socket>> dialWithDoH(DohResolver resolver, std::string address,
                                           std::chrono::milliseconds timeLimit) {
  auto split = splitHostPort(address);
  if (!split) co_return split.error();
  if (auto ip = parseIpLiteral(split->host)) {
    co_return co_await dialTcpOnce(*ip, split->port, timeLimit);
  }
  auto addresses = co_await resolver.lookup(split->host);
  if (!addresses) co_return addresses.error();
  std::optional<Error> last;
  for (const auto& ip : *addresses) {
    auto socket = co_await dialTcpOnce(ip, split->port, timeLimit);
    if (socket) co_return std::move(*socket);
    last = socket.error();
  }
  co_return allFailed(*last);  // a successful lookup holds one address at least
}

awaitable<Result<udp::socket>> dialUDPWithDoH(DohResolver resolver, std::string address,
                                              std::chrono::milliseconds /*timeLimit*/) {
  auto split = splitHostPort(address);
  if (!split) co_return split.error();
  auto executor = co_await asio::this_coro::executor;
  if (auto ip = parseIpLiteral(split->host)) {
    co_return dialUdpOnce(executor, *ip, split->port);
  }
  auto addresses = co_await resolver.lookup(split->host);
  if (!addresses) co_return addresses.error();
  std::optional<Error> last;
  for (const auto& ip : *addresses) {
    auto socket = dialUdpOnce(executor, ip, split->port);
    if (socket) co_return std::move(*socket);
    last = socket.error();
  }
  co_return allFailed(*last);
}

void setSocketBufferOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  platform::setKeepAliveIdle(socket, kKeepAliveIdle);
}

}  // namespace vexa::netutil
