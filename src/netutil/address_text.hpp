// Address texts as the dialers read them: "host:port" split the way the
// platform's splitter does it, IP literals recognised, ports parsed.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::netutil {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon.
// The port is the text after it, as given (it may be empty or not a number:
// the dial checks it). Fails, with the address named in the text, for
// "missing port in address", "too many colons in address" (a bare IPv6
// address), "missing ']' in address" and a stray bracket
// ("unexpected '[' in address").
Result<HostPort> splitHostPort(std::string_view address);

// The address an IP literal names: IPv4 in dotted decimal (four parts,
// no leading zeros) or IPv6 text, without brackets or zone. An IPv4-mapped
// IPv6 address comes back as the IPv4 address it maps. nullopt for any
// other text.
std::optional<asio::ip::address> parseIpLiteral(std::string_view text);

// The canonical text of an address: dotted decimal for IPv4, RFC 5952 for
// IPv6.
std::string ipText(const asio::ip::address& address);

// The port a dial uses: decimal digits up to 65535; an empty text is port 0.
// Fails with "address <port>: invalid port" for a number out of range and
// "lookup <network>/<port>: unknown port" for anything else (service names
// are not looked up).
Result<uint16_t> parsePort(std::string_view network, std::string_view port);

}  // namespace vexa::netutil
