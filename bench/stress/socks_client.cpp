/*
 * Speaks the client side of SOCKS5 over a socket the caller owns, and probes an HTTP endpoint
 * separately. openTunnel connects, then runs the greeting, the method selection and the request in
 * that order, since each step reads or writes the next bytes of one stream; echoByte needs the
 * finished tunnel. The SOCKS steps return an error code and leave `why` untouched on success, so
 * test the code, not the text. controlAnswers returns a bool and overwrites `why` either way.
 */
#include "socks_client.hpp"

#include <fmt/format.h>

namespace vexa::stress {
namespace {

error_code protocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

}  // namespace

void closeWithReset(tcp::socket& s) {
  error_code ec;
  // A linger time of zero makes the close drop unsent data and send RST, so the option must be set
  // first. Errors of both calls are discarded.
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

awaitable<error_code> sendGreeting(tcp::socket& s, std::string* why) {
  static constexpr unsigned char greeting[] = {5, 1, 0};
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(greeting), useTuple);
  if (ec) *why = "greeting: " + ec.message();
  co_return ec;
}

awaitable<error_code> readMethod(tcp::socket& s, size_t* received, std::string* why) {
  unsigned char reply[2];
  // Completes only with both bytes or an error, so on failure n is 0 or 1.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), useTuple);
  *received = n;
  if (ec) {
    *why = "method selection: " + ec.message();
    co_return ec;
  }
  // Only 05 00 passes; a server refusing the offered method with 05 ff ends up in the text as "05
  // ff".
  if (reply[0] != 5 || reply[1] != 0) {
    *why = fmt::format("method selection {:02x} {:02x}", reply[0], reply[1]);
    co_return protocolError();
  }
  co_return error_code{};
}

awaitable<error_code> request(tcp::socket& s, uint8_t command, const tcp::endpoint& target,
                              tcp::endpoint* bound, std::string* why) {
  unsigned char req[10] = {5, command, 0, 1};
  // to_v4 throws for an IPv6 endpoint, so `target` must be IPv4.
  auto addr = target.address().to_v4().to_bytes();
  std::copy(addr.begin(), addr.end(), req + 4);
  // The port goes high byte first: 8080 is 0x1f90, sent as 1f 90.
  req[8] = static_cast<unsigned char>(target.port() >> 8);
  req[9] = static_cast<unsigned char>(target.port() & 0xff);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), useTuple);
  unsigned char reply[10];
  // Skipped when the write failed, so the one check below covers both directions.
  if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(reply), useTuple);
  if (ec) {
    *why = "request: " + ec.message();
    co_return ec;
  }
  // Every reply of this server is 10 bytes with an IPv4 address.
  if (reply[0] != 5 || reply[1] != 0 || reply[3] != 1) {
    *why = fmt::format("request: reply {:02x} {:02x} atyp {}", reply[0], reply[1], reply[3]);
    co_return protocolError();
  }
  if (bound) {
    asio::ip::address_v4::bytes_type b{reply[4], reply[5], reply[6], reply[7]};
    *bound = {asio::ip::address_v4(b), static_cast<uint16_t>(reply[8] << 8 | reply[9])};
  }
  co_return error_code{};
}

awaitable<error_code> echoByte(tcp::socket& s, std::string* why) {
  // `in` starts different from `out`, so only a byte really read can match.
  unsigned char out = 'e', in = 0;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(&out, 1), useTuple);
  if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(&in, 1), useTuple);
  if (ec) {
    *why = "echo: " + ec.message();
    co_return ec;
  }
  if (in != out) {
    *why = "echo: a different byte came back";
    co_return protocolError();
  }
  co_return error_code{};
}

awaitable<error_code> openTunnel(tcp::socket& s, const tcp::endpoint& socks,
                                 const tcp::endpoint& target, std::string* why) {
  auto [ec] = co_await s.async_connect(socks, useTuple);
  if (ec) {
    *why = "connect: " + ec.message();
    co_return ec;
  }
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  size_t received = 0;
  // Each assignment yields false on success; the first failure stops the chain and stays in ec.
  if (!(ec = co_await sendGreeting(s, why)) && !(ec = co_await readMethod(s, &received, why))) {
    ec = co_await request(s, 1, target, nullptr, why);
  }
  co_return ec;
}

awaitable<bool> controlAnswers(tcp::endpoint control, std::chrono::milliseconds bound,
                               std::string* why) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  // The time runs from here, so one bound covers connect, write and read together.
  asio::steady_timer timer(executor, bound);
  auto exchange = [&]() -> awaitable<std::string> {
    auto [ec] = co_await s.async_connect(control, useTuple);
    if (ec) co_return "connect: " + ec.message();
    static constexpr std::string_view req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t n = 0;
    std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(req), useTuple);
    if (ec) co_return "write: " + ec.message();
    std::string answer;
    std::tie(ec, n) = co_await asio::async_read(s, asio::dynamic_buffer(answer, 4096), useTuple);
    // The request asks for a close, so end of file is the expected end. An answer that fills the
    // 4096 bytes completes without an error and is rejected here too.
    if (ec != asio::error::eof) co_return "read: " + ec.message();
    // The size test comes before the subtraction, which would wrap around for an answer shorter
    // than 6 bytes.
    bool ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= 6 &&
              answer.compare(answer.size() - 6, 6, "\r\n\r\nOK") == 0;
    co_return ok ? std::string() : "unexpected answer: " + answer.substr(0, 40);
  };
  // The first to finish cancels the other. The exchange returns its errors as text instead of
  // throwing, so a refused connection wins at once rather than waiting for the timer.
  auto result = co_await (exchange() || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    *why = "no answer within the bound";
    co_return false;
  }
  *why = std::get<0>(result);
  co_return why->empty();
}

}  // namespace vexa::stress
