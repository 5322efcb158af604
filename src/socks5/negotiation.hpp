// The SOCKS5 negotiation of one client connection: greeting, method
// selection and request (RFC 1928 sections 3 and 4), as far as the server
// supports them: method 0 is always selected, whatever was offered; the
// commands CONNECT and UDP ASSOCIATE; address types IPv4, domain name, IPv6.
//
// The client's bytes are read as they arrive, as much as has arrived in one
// read, into a small buffer, and parsed there: a greeting or a request that
// comes in one segment costs one read, however many fields it has. A client
// may send what follows its request (the first bytes for the target) without
// waiting for the reply; what one of these reads took beyond the request
// comes out with the request, in order, and belongs to whoever serves it.
// Nothing is read once a message is refused or complete, and nothing is
// written for a refused greeting or request: the caller closes the
// connection.
//
// The parse does no I/O: parseGreeting and parseRequest tell from the bytes
// at hand whether a message is complete, refused or still short of its head
// or of its body; negotiate is the read loop around them.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/target_address.hpp"
#include "core/logger.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::socks5 {

enum Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };
enum AddressType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };

inline constexpr uint8_t kVersion = 5;
inline constexpr std::array<uint8_t, 2> kMethodSelection{kVersion, 0};

// The longest messages a client can send: VER NMETHODS and 255 methods; VER
// CMD RSV ATYP, a length byte and 255 bytes of host name, DST.PORT.
inline constexpr std::size_t kLongestGreeting = 2 + 255;
inline constexpr std::size_t kLongestRequest = 4 + 1 + 255 + 2;

// The command's name in log lines: "CONNECT", "UDP ASSOCIATE", or empty.
std::string_view commandName(uint8_t command);

// Target text of a request's address field and port: dotted IPv4, the host
// name bytes as they are, or RFC 5952 IPv6 (bracketed); then ":port".
std::string targetText(uint8_t addressType, std::span<const uint8_t> address, uint16_t port);

// How far the bytes at the start of the input get through one message.
enum class ParseStep : uint8_t {
  kNeedHead,  // the fixed head (VER NMETHODS; VER CMD RSV ATYP) is not all there
  kNeedBody,  // the head is acceptable, the rest has not all arrived
  kRefused,   // the head holds a value the server refuses
  kComplete,
};

struct GreetingParse {
  ParseStep step = ParseStep::kNeedHead;
  uint8_t version = 0;     // once the head is there
  std::size_t length = 0;  // of the whole greeting, once complete
};

// A greeting is refused when VER is not 5; the methods are not looked at.
GreetingParse parseGreeting(std::span<const uint8_t> in);

struct RequestParse {
  ParseStep step = ParseStep::kNeedHead;
  uint8_t command = 0;
  uint8_t addressType = 0;
  std::span<const uint8_t> address;  // into `in`, once complete
  uint16_t port = 0;
  std::size_t length = 0;  // of the whole request, once complete
};

// A request is refused when VER is not 5 or ATYP is none of 1, 3 and 4; RSV
// is ignored and any command comes out (the caller dispatches on it).
RequestParse parseRequest(std::span<const uint8_t> in);

struct Request {
  uint8_t command = 0;
  std::string target;
  // What the client sent after the request and the negotiation's last read
  // took along: the first bytes of the client's stream, to go to the target
  // before anything read later. Empty for a client that waits for replies.
  std::vector<uint8_t> early;
};

// The client's bytes read so far and not yet taken by a message. Each
// message fits whole, so an incomplete one always leaves room to read into.
class NegotiationInput {
 public:
  static constexpr std::size_t kCapacity = 512;
  static_assert(kCapacity >= kLongestGreeting && kCapacity >= kLongestRequest);

  std::span<const uint8_t> bytes() const { return std::span(data_).first(size_); }
  std::span<uint8_t> space() { return std::span(data_).subspan(size_); }
  void added(std::size_t n) { size_ += n; }
  // Drops the first `n` bytes (a parsed message); the rest moves to the front.
  void consume(std::size_t n) {
    std::memmove(data_.data(), data_.data() + n, size_ - n);
    size_ -= n;
  }

 private:
  std::array<uint8_t, kCapacity> data_;
  std::size_t size_ = 0;
};

// Runs the negotiation on `stream`, logging each refusal as the server's log
// lines say. Returns the request, or nothing when the connection is to be
// closed. Read and write errors (time-outs among them) are refusals too.
template <typename Stream>
awaitable<std::optional<Request>> negotiate(Stream& stream, const Logger& logger) {
  NegotiationInput input;
  // A read that brought bytes and an error together leaves the error here,
  // for when those bytes are not enough.
  error_code readError;
  // Reads once into the free space. False when the client's input ended or
  // failed before the message at hand was whole.
  auto readMore = [&stream, &input, &readError]() -> awaitable<bool> {
    if (readError) co_return false;
    const auto space = input.space();
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(space.data(), space.size()), useTuple);
    input.added(n);
    readError = ec;
    co_return n > 0 || !ec;
  };

  // Greeting: VER, NMETHODS, METHODS.
  GreetingParse greeting;
  for (;;) {
    greeting = parseGreeting(input.bytes());
    if (greeting.step == ParseStep::kRefused || greeting.step == ParseStep::kComplete) break;
    if (!co_await readMore()) {
      if (logger.debugEnabled()) {
        if (greeting.step == ParseStep::kNeedHead) {
          logger.Debug("Failed to read SOCKS5 handshake: {}", Error::fromCode(readError));
        } else {
          logger.Debug("Failed to read methods: {}", Error::fromCode(readError));
        }
      }
      co_return std::nullopt;
    }
  }
  if (greeting.step == ParseStep::kRefused) {
    logger.Debug("Invalid SOCKS5 version: {}", greeting.version);
    co_return std::nullopt;
  }
  input.consume(greeting.length);
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kMethodSelection), useTuple);
    (void)ec;
    (void)n;
  }
  logger.Debug("SOCKS5 handshake completed");

  // Request: VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT. Only an unreadable
  // head is logged; every other refusal closes silently.
  RequestParse parsed;
  for (;;) {
    parsed = parseRequest(input.bytes());
    if (parsed.step == ParseStep::kRefused) co_return std::nullopt;
    if (parsed.step == ParseStep::kComplete) break;
    if (!co_await readMore()) {
      if (parsed.step == ParseStep::kNeedHead && logger.debugEnabled()) {
        logger.Debug("Failed to read request header: {}", Error::fromCode(readError));
      }
      co_return std::nullopt;
    }
  }

  Request request;
  request.command = parsed.command;
  request.target = targetText(parsed.addressType, parsed.address, parsed.port);
  const auto early = input.bytes().subspan(parsed.length);
  request.early.assign(early.begin(), early.end());
  logger.Debug("SOCKS5 request: {} {}", commandName(request.command), request.target);
  co_return request;
}

}  // namespace vexa::socks5
