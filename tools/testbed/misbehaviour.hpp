// Switches that make the testbed answer badly on purpose, so that client
// tests can meet the failures a real service may show: another status, a
// body of the wrong kind, a huge body, a body sent slowly; and, on the proxy
// port, connections dropped or refused, odd, slow or split answers, bytes
// behind the answer, tunnels reset or stalled mid-stream in either
// direction, and connections held unanswered right after the accept.
#pragma once

#include "common/error.hpp"
#include "testbed/https_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::testbed {

// What replaces the body of an answer.
enum class CannedBody {
  asIs,        // the body the service would send
  text,        // kForcedText, as text/plain
  html,        // kHtmlErrorPage, as text/html
  null,        // the JSON text null
  emptyList,   // the JSON text []
  wrongTypes,  // the service's answer with members of the wrong JSON type
  truncated,   // the first half of the service's body (at least one byte cut)
};

inline constexpr std::string_view kForcedText = "forced answer from the testbed";
inline constexpr std::string_view kHtmlErrorPage =
    "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head>"
    "<body><h1>Internal Server Error</h1></body></html>";

// One path's misbehaviour. Each part left at its default changes nothing.
struct Override {
  std::optional<unsigned> status;       // replaces the status (200 to 599)
  CannedBody body = CannedBody::asIs;
  std::size_t hugeMiB = 0;              // this many MiB of spaces before the body
  std::chrono::milliseconds dripDelay{0};  // body sent byte by byte, this pause before each
  std::string redirect;                 // answered with 302 (or the status given) to this URL

  bool operator==(const Override&) const = default;
};

// Reads "status=404,body=text,huge=2,drip=20,redirect=URL" (any subset, any
// order; the URL holds no comma). Body names: as-is, text, html, null,
// empty-list, wrong-types, truncated.
Result<Override> parseOverride(std::string_view rules);

// Reads "/path:rules", the form of the command-line option.
Result<std::pair<std::string, Override>> parsePathOverride(std::string_view text);

// Applies `o` to `reply`; `wrongTypesBody` is the service's answer for
// CannedBody::wrongTypes.
void applyOverride(const Override& o, Reply& reply, const std::string& wrongTypesBody);

// How the resolver answers.
enum class DohMode {
  normal,         // A records of known names, Status 3 for unknown ones
  cnameFirst,     // a CNAME record before the A records of a known name
  aaaaOnly,       // only an AAAA record (::1) for a known name
  serverFailure,  // status 500 with {"Status":2} and no Answer, for every name
  html,           // status 200 with an HTML page, for every name
};

// Reads normal, cname-first, aaaa-only, server-failure or html.
Result<DohMode> parseDohMode(std::string_view name);
std::string_view dohModeName(DohMode mode);

// How the proxy server misbehaves. Each part left at its default changes
// nothing. `drop` and `refuse` act on every connection they apply to; the
// other parts shape the answer to a CONNECT request that the server accepts
// (its own refusals, 407, 403, 502 and the like, are written plainly).
struct ProxyMisbehaviour {
  // Close each connection as soon as it is accepted, before any TLS
  // handshake and without reading anything.
  bool drop = false;
  // Read the request and log it, then close the connection without an
  // answer.
  bool refuse = false;
  // The status line written instead of "HTTP/1.1 200 Connection Established"
  // (without CR LF). A 2xx line still opens the tunnel; any other line ends
  // the connection after the answer.
  std::optional<std::string> statusLine;
  // Pause before the answer.
  std::chrono::milliseconds delay{0};
  // Write the first `splitAt` bytes of the answer, pause `splitDelay`, then
  // write the rest.
  std::optional<std::size_t> splitAt;
  std::chrono::milliseconds splitDelay{200};
  // The bytes that end the answer behind its status line, instead of CR LF
  // CR LF: none at all, LF LF, a CR LF alone, header lines and their end.
  std::optional<std::string> headEnd;
  // Bytes written right behind the answer, in the same write.
  std::string extra;
  // Once this many bytes went from the target to the client (0: right after
  // the answer), the client connection is reset (RST, through SO_LINGER 0)
  // and the target connection closed.
  std::optional<uint64_t> resetAfter;
  // The same in the other direction: once this many bytes went from the
  // client to the target (0: right after the answer), the client connection
  // is reset and the target connection closed.
  std::optional<uint64_t> resetUpstreamAfter;
  // Stalls of an open tunnel: the first bytes read in that direction are
  // held this long before they are passed on, and nothing more is read in
  // that direction meanwhile (down: target to client; up: client to target).
  std::chrono::milliseconds stallDown{0};
  std::chrono::milliseconds stallUp{0};
  // How a tunnel inside TLS passes the target's end on to the client:
  // close_notify, then the TCP end of the write side (as a TLS server
  // should); the TCP end alone, between two records; or the first half of
  // one more record, then the TCP end. On plain TCP each is the TCP end.
  enum class TlsEnd { closeNotify, bare, torn };
  TlsEnd tlsEnd = TlsEnd::closeNotify;
  // Hold each connection this long right after the accept, reading nothing:
  // no TLS handshake, no request head, no answer, until then.
  std::chrono::milliseconds stallAccept{0};
  // The WebSocket /udp endpoint: never answer the upgrade (hold the
  // connection), refuse it with 403, answer 101 with a wrong
  // Sec-WebSocket-Accept, close with this code once the first message came,
  // send a ping with this payload right after the upgrade, send the target's
  // answers as text messages, drop the datagrams instead of sending them on,
  // reset the connection (RST) when the first message came, dropping it.
  bool wsSilent = false;
  bool wsRefuse = false;
  bool wsBadAccept = false;
  std::optional<uint16_t> wsClose;
  std::optional<std::string> wsPing;
  bool wsText = false;
  bool wsDrop = false;
  bool wsReset = false;
  // The number of connections still to meet the parts above, counted at
  // accept; nullopt: every connection. At 0 the server behaves.
  std::optional<unsigned> times;

  // True when some part other than `times` changes the server's behaviour.
  bool active() const;
  bool operator==(const ProxyMisbehaviour&) const = default;
};

// The status line of the answer to an accepted CONNECT request.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established";

// Reads a comma-separated list of switches, any subset in any order:
//   drop, refuse, status=LINE or status=NNN ("HTTP/1.1 NNN <reason>"),
//   delay=ms, split=N, split-delay=ms, head-end=TEXT, extra=TEXT, reset=N,
//   reset-upstream=N, stall-down=ms, stall-up=ms, stall-accept=ms,
//   tls-end=close-notify|bare|torn, times=K,
//   ws-silent, ws-refuse, ws-bad-accept, ws-close=CODE, ws-ping=TEXT,
//   ws-text, ws-drop, ws-reset
// "none" or an empty text is the default (no misbehaviour). TEXT understands
// the escapes \r, \n, \t, \\ and \xHH; write a comma as \x2c. The TEXT of
// head-end may be empty.
Result<ProxyMisbehaviour> parseProxyMisbehaviour(std::string_view text);

}  // namespace vexa::testbed
