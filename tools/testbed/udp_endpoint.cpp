/*
 * Checks the upgrade request, connects a loopback UDP socket, answers 101 and then runs two
 * coroutines over one shared Session. clientToTarget turns frames into datagrams, targetToClient
 * turns datagrams into frames, and whichever returns first ends the other. Both write to the same
 * client stream, so frames go out through Session::send, whose semaphore keeps them whole. The
 * socket is set up before the 101 is written, because a failure can be reported as an HTTP status
 * only until then.
 */
#include "testbed/udp_endpoint.hpp"

#include "common/base64.hpp"
#include "common/timed_semaphore.hpp"
#include "testbed/query_text.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <memory>

namespace vexa::testbed {

namespace {

using udp = asio::ip::udp;

// Largest payload accepted in one frame, 1,048,576 bytes.
constexpr std::size_t kMaxMessage = 1 << 20;

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Builds one unfragmented, unmasked frame, as a server must send it. A length of 126 or more moves
// into 2 or 8 big-endian bytes behind a marker, so 300 bytes are announced as 126, 1, 44.
std::string frame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
    }
  }
  out.append(payload);
  return out;
}

// Big-endian, so 1000 (0x03E8) becomes the bytes 03 E8. The braces make a two-character string;
// parentheses would select the count-and-character constructor.
std::string closePayload(uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

struct Frame {
  bool fin = true;
  uint8_t opcode = 0;
  std::string payload;
};

// The state of one WebSocket: the client stream, one writer at a time, the
// target's socket.
struct Session {
  Session(ClientStream& c, udp::socket s) : client(c), target(std::move(s)) {}
  // Only a reference: the stream must outlive both loops, which holds because serveUdpEndpoint
  // waits for them before it returns.
  ClientStream& client;
  udp::socket target;
  TimedSemaphore writer{1};
  std::string in;  // bytes read and not yet parsed
  bool closed = false;

  // Takes the bytes by value so that they stay alive in the coroutine while it waits for its turn
  // and writes. A result that tests true means the frame was not sent.
  awaitable<error_code> send(std::string bytes) {
    auto [ec] = co_await writer.asyncAcquire(useTuple);
    if (ec) co_return ec;
    auto written = co_await client.writeAll(asio::buffer(bytes));
    writer.release();
    co_return written;
  }

  // The next frame from the client; nullopt when the stream ended or a frame
  // broke the rules (unmasked, too long).
  awaitable<std::optional<Frame>> readFrame() {
    // Reads until `in` holds at least n bytes, counted from the start of the frame. A read may
    // bring more than that; the surplus stays in `in` for the next call.
    auto need = [this](std::size_t n) -> awaitable<bool> {
      std::array<char, 16 * 1024> chunk;
      while (in.size() < n) {
        auto [ec, got] = co_await client.readSome(asio::buffer(chunk));
        if (ec) co_return false;
        in.append(chunk.data(), got);
      }
      co_return true;
    };
    if (!co_await need(2)) co_return std::nullopt;
    Frame f;
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0f;
    if ((b1 & 0x80) == 0) co_return std::nullopt;  // a client's frames are masked
    uint64_t length = b1 & 0x7f;
    std::size_t at = 2;
    if (length == 126) {
      if (!co_await need(4)) co_return std::nullopt;
      length = static_cast<uint64_t>(static_cast<uint8_t>(in[2])) << 8 | static_cast<uint8_t>(in[3]);
      at = 4;
    } else if (length == 127) {
      if (!co_await need(10)) co_return std::nullopt;
      // Clears the marker 127, which would otherwise be shifted into the 64-bit length.
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | static_cast<uint8_t>(in[static_cast<std::size_t>(i)]);
      at = 10;
    }
    // Must come before the wait for the payload: it keeps the sum below from overflowing and `in`
    // from growing to whatever length the client announced.
    if (length > kMaxMessage) co_return std::nullopt;
    if (!co_await need(at + 4 + length)) co_return std::nullopt;
    const std::string mask = in.substr(at, 4);
    f.payload = in.substr(at + 4, length);
    // The four mask bytes repeat over the payload, so byte 5 is XORed with mask[1].
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    in.erase(0, at + 4 + length);
    co_return f;
  }
};

void emit(const UdpEndpointHooks& hooks, std::string event) {
  if (hooks.onEvent) hooks.onEvent(std::move(event));
}

awaitable<void> targetToClient(std::shared_ptr<Session> s, bool text) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<char> buffer(65'536);
  for (;;) {
    auto [ec, n] = co_await s->target.async_receive(asio::buffer(buffer), useTuple);
    if (ec) co_return;
    if (co_await s->send(frame(text ? kText : kBinary, std::string_view(buffer.data(), n)))) {
      co_return;
    }
  }
}

// Inside the switch, `continue` goes on to the next frame, while `break` reaches the `break` after
// the switch and so closes the target socket.
awaitable<void> clientToTarget(std::shared_ptr<Session> s, ProxyMisbehaviour m,
                               UdpEndpointHooks hooks) {
  std::string message;
  for (;;) {
    auto f = co_await s->readFrame();
    if (!f) break;
    switch (f->opcode) {
      case kPing:
        emit(hooks, "ping " + f->payload);
        if (co_await s->send(frame(kPong, f->payload))) co_return;
        continue;
      case kPong:
        emit(hooks, "pong " + f->payload);
        continue;
      case kClose: {
        // Reported when the close frame carries no code; with the payload 03 E8 the code becomes
        // 1000.
        uint16_t code = 1005;
        if (f->payload.size() >= 2) {
          code = static_cast<uint16_t>(static_cast<uint8_t>(f->payload[0]) << 8 |
                                       static_cast<uint8_t>(f->payload[1]));
        }
        emit(hooks, fmt::format("close {}", code));
        // If this side sent its close first, the client's close is the answer to it and gets no
        // second one.
        if (!s->closed) co_await s->send(frame(kClose, closePayload(code)));
        s->closed = true;
        break;
      }
      default:
        // Fragments collect here until one has FIN set. Control frames arriving between them are
        // handled above and leave `message` untouched.
        message += f->payload;
        if (!f->fin) continue;
        emit(hooks, fmt::format("message {}", message.size()));
        if (m.wsReset) {
          // Cut mid-session: the message goes nowhere, the client gets RST.
          s->client.reset();
          break;
        }
        // The event has already been emitted, so a dropped message still shows up in it. A send
        // error is discarded and the session goes on.
        if (!m.wsDrop) {
          error_code ignored;
          s->target.send(asio::buffer(message), 0, ignored);
        }
        message.clear();
        if (m.wsClose && !s->closed) {
          // Set before the send, so the client's answering close is not answered again; the loop
          // keeps reading until that close arrives or the stream ends.
          s->closed = true;
          co_await s->send(frame(kClose, closePayload(*m.wsClose)));
        }
        continue;
    }
    break;
  }
  error_code ignored;
  s->target.close(ignored);
}

}  // namespace

std::string webSocketAccept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Encodes the 20 raw digest bytes, not their hex form, which gives 28 characters.
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The order of the checks decides the answer: wsSilent wins over everything, and wsRefuse gives
// 403 even when the target or key is missing, which alone would give 400.
awaitable<void> serveUdpEndpoint(ClientStream& client, const ProxyRequestHead& head,
                                 const ProxyMisbehaviour& m, UdpEndpointHooks hooks) {
  auto refuse = [&](int status, std::string_view reason) -> awaitable<void> {
    const auto answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
    co_await client.writeAll(asio::buffer(answer));
    co_await client.closeWrite();
  };
  if (m.wsSilent) {
    // Holds the connection without an answer until the client goes.
    std::array<char, 1024> sink;
    for (;;) {
      // The bytes are thrown away; reading is how the client's departure is noticed.
      auto [ec, n] = co_await client.readSome(asio::buffer(sink));
      if (ec) co_return;
    }
  }
  const auto query = head.target.find('?');
  const auto target = query == std::string::npos
                          ? std::nullopt
                          : queryValue(std::string_view(head.target).substr(query + 1), "target");
  const auto key = head.header("Sec-WebSocket-Key");
  if (m.wsRefuse) co_return co_await refuse(403, "Forbidden");
  if (!target || !key) co_return co_await refuse(400, "Bad Request");

  // The target: an IP literal or a name the hooks know, on loopback.
  const auto colon = target->rfind(':');
  std::string host = colon == std::string::npos ? *target : target->substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = colon == std::string::npos ? 0 : std::atoi(target->c_str() + colon + 1);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec && hooks.resolve) {
    for (const auto& a : hooks.resolve(host)) {
      // Each try overwrites `ec`, so it ends up clear only if some address parsed; an empty list
      // leaves the first error standing.
      address = asio::ip::make_address(a, ec);
      if (!ec) break;
    }
  }
  // Tested after resolving, so a name that maps to an address outside loopback is refused too.
  if (ec || !address.is_loopback() || port <= 0 || port > 65535) {
    co_return co_await refuse(403, "Forbidden");
  }
  udp::socket socket(co_await asio::this_coro::executor);
  // Opens the socket for the address's family and fixes its peer without sending a packet; from
  // then on only datagrams from that endpoint are received.
  socket.connect(udp::endpoint(address, static_cast<uint16_t>(port)), ec);
  if (ec) co_return co_await refuse(502, "Bad Gateway");

  const auto accept = m.wsBadAccept ? webSocketAccept("wrong key") : webSocketAccept(*key);
  const auto answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept);
  if (co_await client.writeAll(asio::buffer(answer))) co_return;
  emit(hooks, "upgrade " + *target);

  auto session = std::make_shared<Session>(client, std::move(socket));
  // Sent before the loops start, so the ping precedes any relayed datagram.
  if (m.wsPing) co_await session->send(frame(kPing, *m.wsPing));
  using namespace asio::experimental::awaitable_operators;
  // `||` cancels the loop still running and waits for it to finish, so neither touches `client`
  // after this line.
  co_await (clientToTarget(session, m, hooks) || targetToClient(session, m.wsText));
  emit(hooks, "end");
}

}  // namespace vexa::testbed
