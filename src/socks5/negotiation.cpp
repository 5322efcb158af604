/*
 * Turns a request's raw command and address bytes into log text and the target string.
 */
#include "socks5/negotiation.hpp"

namespace vexa::socks5 {

std::string_view commandName(uint8_t command) {
  switch (command) {
    case kConnect: return "CONNECT";
    case kUdpAssociate: return "UDP ASSOCIATE";
    // BIND (2) also ends here, so its name is logged empty.
    default: return "";
  }
}

std::string targetText(uint8_t addressType, std::span<const uint8_t> address, uint16_t port) {
  switch (addressType) {
    // `first<4>()` requires at least four bytes; `negotiate` passes exactly 4 here and 16 for
    // IPv6.
    case kIPv4: return joinHostPort(ipv4Text(address.first<4>()), port);
    case kIPv6: return joinHostPort(ipv6Text(address.first<16>()), port);
    default:
      return joinHostPort(
          std::string_view(reinterpret_cast<const char*>(address.data()), address.size()), port);
  }
}

}  // namespace vexa::socks5
