// Target address text: host, colon, decimal port, with a host that contains a
// colon (an IPv6 address) in square brackets. IPv4 addresses, and IPv6
// addresses that map an IPv4 one, are written in dotted decimal; other IPv6
// addresses in the RFC 5952 form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// "a.b.c.d" for four address bytes in network order.
std::string ipv4Text(std::span<const uint8_t, 4> address);

// RFC 5952 text of sixteen address bytes in network order (lower-case groups,
// the longest run of two or more zero groups written "::", the first such run
// on a tie); an IPv4-mapped address (::ffff:a.b.c.d) gives "a.b.c.d".
std::string ipv6Text(std::span<const uint8_t, 16> address);

// "host:port", or "[host]:port" when the host text contains a colon.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace vexa
