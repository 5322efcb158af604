/*
 * Converts between address text and network-order bytes with inet_pton and inet_ntop, trying IPv4
 * before IPv6.
 */
#include "platform/ip_literal.hpp"

#include <arpa/inet.h>

namespace vexa::platform {

std::optional<IpAddressBytes> parseIpLiteral(std::string_view text) {
  // The system parser stops at a NUL; a text with one is no literal.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton relies on.
  const std::string terminated(text);
  IpAddressBytes out;
  if (inet_pton(AF_INET, terminated.c_str(), out.bytes.data()) == 1) {
    out.length = 4;
    return out;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), out.bytes.data()) == 1) {
    out.length = 16;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ipLiteralText(std::span<const uint8_t> address) {
  // The length alone picks the family; any size but 4 or 16 becomes AF_UNSPEC and is refused
  // before inet_ntop reads the bytes.
  const int family = address.size() == 4 ? AF_INET : address.size() == 16 ? AF_INET6 : AF_UNSPEC;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_UNSPEC || inet_ntop(family, address.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace vexa::platform
