// What the proxy server reads from a client before it acts: the request head
// up to its empty line, the target of a CONNECT request and the user key in
// the session cookie. Pure functions over bytes, so that they are tested and
// fuzzed without sockets.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::testbed {

struct ProxyRequestHead {
  std::string method;   // "CONNECT", "GET", …
  std::string target;   // "example.com:443", "/udp?target=…"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first header named `name` (ASCII case ignored), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The offset just past the empty line that ends a request head in `bytes`
// (CR LF CR LF; a bare LF LF is taken too), or npos while it has not come.
std::size_t requestHeadEnd(std::string_view bytes);

// Reads a request head: the request line (three words separated by single
// blanks) and "Name: value" header lines, each ending in CR LF or LF, up to
// the empty line (which may be left out). Values lose their surrounding
// blanks. Fails on a malformed request line or header line.
Result<ProxyRequestHead> parseRequestHead(std::string_view head);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
};

// Splits a CONNECT target "host:port" or "[v6]:port". Fails on a missing or
// empty host, a missing port, or a port outside 1 to 65535.
Result<HostPort> splitHostPort(std::string_view target);

// The user key that a Cookie header carries in its __Secure-session cookie:
// the standard base64 of a JSON object whose member "k" is the key as a JSON
// string. nullopt when the cookie is missing, is not base64, or does not
// hold such an object.
std::optional<std::string> sessionUserKey(std::string_view cookieHeader);

}  // namespace vexa::testbed
