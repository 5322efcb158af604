// The server name of a connection, normalised once for both of its uses: the
// host name sent in server_name (RFC 6066 section 3) and the name the leaf
// certificate must be valid for. Both go through normalizeServerName(), so
// that a name is never sent as one thing and verified as another.
//
//   given                 sent in server_name   verified as
//   "proxy.example"       proxy.example         DNS name proxy.example
//   "proxy.example."      proxy.example         DNS name proxy.example (one
//                                               trailing dot: the same host,
//                                               written as absolute)
//   "192.0.2.1"           nothing               IP address 192.0.2.1
//   "192.0.2.1."          nothing               IP address 192.0.2.1
//   "2001:db8::1"         nothing               IP address 2001:db8::1
//   "[2001:db8::1]"       nothing               IP address 2001:db8::1 (the
//                                               brackets of a URL or of a
//                                               target text)
//   "" or "."             nothing               (no name: verification fails)
//
// Refused with internal_error, before anything is sent: brackets around
// anything but an IPv6 literal, a bracket elsewhere, two trailing dots, a
// host name over 255 bytes, and a byte outside printable ASCII (a space or a
// control byte too).
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::tls {

inline constexpr std::size_t kMaxServerNameLength = 255;

struct ServerName {
  // The host name, or the address as given without brackets or trailing
  // dot; empty when there is no name.
  std::string text;
  bool isIpAddress = false;

  bool empty() const { return text.empty(); }
  // What server_name carries: the host name, or nothing for an address.
  std::string_view sniHostName() const {
    return isIpAddress ? std::string_view() : std::string_view(text);
  }
};

// Normalises `name` as the table above says; fails as listed there.
Result<ServerName> normalizeServerName(std::string_view name);

}  // namespace vexa::tls
