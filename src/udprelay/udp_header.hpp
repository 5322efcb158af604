// The SOCKS5 UDP request header (RFC 1928, section 7) that travels in front
// of every datagram between a SOCKS5 client and the relay socket:
//
//   RSV (2, not examined) | FRAG (1) | ATYP (1) | DST.ADDR | DST.PORT (2) | DATA
//
// DST.ADDR is four bytes for ATYP 1 (IPv4), a length byte and that many name
// bytes for ATYP 3, sixteen bytes for ATYP 4 (IPv6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::udprelay {

// What the relay does with a datagram from a client.
enum class HeaderVerdict {
  forward,             // a target and a payload
  ignore,              // too short for its header: dropped without a word
  fragment,            // FRAG is not 0: dropped, "UDP fragment not supported, dropping"
  unknownAddressType,  // ATYP not 1, 3 or 4: dropped, "Unknown address type %d, dropping"
};

struct ParsedUdpHeader {
  HeaderVerdict verdict = HeaderVerdict::ignore;
  uint8_t addressType = 0;  // ATYP as received (for the unknown-type line)
  std::string target;       // forward: host, colon, port (an IPv6 host in brackets)
  std::size_t headerSize = 0;  // forward: where the payload starts
};

// Reads the header of `datagram`. The checks come in this order: fewer than
// 10 bytes is ignored; then FRAG; then the address by ATYP, where a datagram
// shorter than its header (7 + L for a name, 22 for IPv6) is ignored. The
// target's host is dotted decimal for IPv4, the RFC 5952 form for IPv6 (an
// IPv4-mapped address in dotted decimal, without brackets), and the name
// bytes exactly as received for ATYP 3. Pure: no allocation beyond the text.
ParsedUdpHeader parseUdpRequestHeader(std::span<const uint8_t> datagram);

// The header in front of an answer to the client, naming `target` (a target
// text as parseUdpRequestHeader makes it): RSV 0, FRAG 0, then ATYP 1 and
// four bytes when the host is an IPv4 address, ATYP 4 and sixteen bytes when
// it is an IPv6 address, otherwise ATYP 3 with the name's bytes; then the
// port. nullopt when the text has no port or the name is longer than 255.
std::optional<std::vector<uint8_t>> encodeUdpAnswerHeader(std::string_view target);

}  // namespace vexa::udprelay
