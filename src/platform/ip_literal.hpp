// IP address literals in the strict form of inet_pton(3): dotted-quad IPv4
// ("1.2.3.4", no shortened or octal forms) and IPv6 without a zone
// ("::1", "2001:db8::1", "::ffff:1.2.3.4").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::platform {

// The 4 or 16 bytes of an address, in network order.
struct IpAddressBytes {
  std::array<uint8_t, 16> bytes{};
  std::size_t length = 0;  // 4 or 16
};

// The address `text` names, or nullopt when it is not such a literal (a
// text with a NUL byte in it never is).
std::optional<IpAddressBytes> parseIpLiteral(std::string_view text);

// The canonical text of a 4- or 16-byte address ("::1" for the IPv6
// loopback); nullopt for any other length.
std::optional<std::string> ipLiteralText(std::span<const uint8_t> address);

}  // namespace vexa::platform
