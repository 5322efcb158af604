// The client's own listening endpoints: the SOCKS5 listener, the UDP relay
// socket and the control endpoint, all on the one bind address. A CONNECT or
// a relayed datagram addressed to one of them comes straight back into the
// client: a request inside a request, a datagram whose payload is one more
// relay header, each level another connection or session with descriptors of
// its own. One short request or datagram of nested levels would multiply
// into thousands, so such targets are refused.
//
//   OwnEndpoints own(config.Local.BindAddr,
//                    {config.Local.SOCKS5Port, config.Local.UDPPort, config.Advanced.ControlPort});
//   if (own.isOwnTarget("127.0.0.1:1080")) ...  // true
#pragma once

#include "common/asio.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa::netutil {

class OwnEndpoints {
 public:
  // Names no endpoint at all.
  OwnEndpoints() = default;
  // `bindAddr` is the address every listener is bound to; `ports` are their
  // configured ports. A port outside 1 to 65535 names no fixed endpoint (0
  // lets the system choose) and is left out.
  OwnEndpoints(std::string_view bindAddr, std::initializer_list<int64_t> ports);

  // A copy that also holds `port`: a listener's port as bound, which the
  // system chose when the configured one was 0.
  OwnEndpoints withPort(uint16_t port) const;

  // True when the target text (host, colon, port; an IPv6 host in brackets)
  // names one of the endpoints as written: its port is one of the ports and
  // its host is "localhost" (any case, a final dot allowed), the unspecified
  // address of either family, the bind address, or a loopback address of
  // the bind address's family (an IPv4-mapped address counts as the IPv4
  // address it maps). Other names are not looked up here; where the client
  // resolves a name itself, the address it reached goes through
  // isOwnAddress. A text that is no valid target is not an own endpoint.
  bool isOwnTarget(std::string_view target) const;

  // The same test for an address and port that a name resolved to.
  bool isOwnAddress(const asio::ip::address& address, uint16_t port) const;

 private:
  bool hasPort(uint16_t port) const;
  bool isLocalHost(const asio::ip::address& address) const;

  std::optional<asio::ip::address> bind_;  // none when the text is no IP literal
  std::vector<uint16_t> ports_;
};

}  // namespace vexa::netutil
