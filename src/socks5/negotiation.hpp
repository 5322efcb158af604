// The SOCKS5 negotiation of one client connection: greeting, method
// selection and request (RFC 1928 sections 3 and 4), as far as the server
// supports them: method 0 is always selected, whatever was offered; the
// commands CONNECT and UDP ASSOCIATE; address types IPv4, domain name, IPv6.
//
// Every read asks for exactly the bytes of the next field, so nothing the
// client sends after the request is consumed here. Nothing is written for a
// refused greeting or request: the caller closes the connection.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/target_address.hpp"
#include "core/logger.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::socks5 {

enum Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };
enum AddressType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };

inline constexpr uint8_t kVersion = 5;
inline constexpr std::array<uint8_t, 2> kMethodSelection{kVersion, 0};

// The command's name in log lines: "CONNECT", "UDP ASSOCIATE", or empty.
std::string_view commandName(uint8_t command);

// Target text of a request's address field and port: dotted IPv4, the host
// name bytes as they are, or RFC 5952 IPv6 (bracketed); then ":port".
std::string targetText(uint8_t addressType, std::span<const uint8_t> address, uint16_t port);

struct Request {
  uint8_t command = 0;
  std::string target;
};

// Runs the negotiation on `stream`, logging each refusal as the server's log
// lines say. Returns the request, or nothing when the connection is to be
// closed. Read and write errors (time-outs among them) are refusals too.
template <typename Stream>
awaitable<std::optional<Request>> negotiate(Stream& stream, const Logger& logger) {
  auto readExactly = [&stream](std::span<uint8_t> into) -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(into.data(), into.size()),
                                             useTuple);
    (void)n;
    co_return ec;
  };

  // Greeting: VER, NMETHODS, METHODS.
  std::array<uint8_t, 2> greeting{};
  if (auto ec = co_await readExactly(greeting)) {
    logger.Debug("Failed to read SOCKS5 handshake: {}", Error::fromCode(ec));
    co_return std::nullopt;
  }
  if (greeting[0] != kVersion) {
    logger.Debug("Invalid SOCKS5 version: {}", greeting[0]);
    co_return std::nullopt;
  }
  // The methods are read and ignored; the field is at most 255 bytes, and
  // the buffer below serves the host name later.
  std::array<uint8_t, 255> field{};
  if (auto ec = co_await readExactly(std::span(field).first(greeting[1]))) {
    logger.Debug("Failed to read methods: {}", Error::fromCode(ec));
    co_return std::nullopt;
  }
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kMethodSelection), useTuple);
    (void)ec;
    (void)n;
  }
  logger.Debug("SOCKS5 handshake completed");

  // Request: VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT.
  std::array<uint8_t, 4> header{};
  if (auto ec = co_await readExactly(header)) {
    logger.Debug("Failed to read request header: {}", Error::fromCode(ec));
    co_return std::nullopt;
  }
  if (header[0] != kVersion) co_return std::nullopt;

  std::span<uint8_t> address;
  switch (header[3]) {
    case kIPv4: address = std::span(field).first(4); break;
    case kIPv6: address = std::span(field).first(16); break;
    case kDomainName: {
      std::array<uint8_t, 1> length{};
      if (co_await readExactly(length)) co_return std::nullopt;
      address = std::span(field).first(length[0]);
      break;
    }
    default: co_return std::nullopt;
  }
  std::array<uint8_t, 2> port{};
  if (co_await readExactly(address)) co_return std::nullopt;
  if (co_await readExactly(port)) co_return std::nullopt;

  Request request;
  request.command = header[1];
  request.target = targetText(header[3], address, static_cast<uint16_t>(port[0] << 8 | port[1]));
  logger.Debug("SOCKS5 request: {} {}", commandName(request.command), request.target);
  co_return request;
}

}  // namespace vexa::socks5
