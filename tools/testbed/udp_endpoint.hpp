// The proxy server's WebSocket /udp endpoint, served inside TLS on the proxy
// port: the opening handshake of RFC 6455 (section 4.2), then one UDP socket
// per WebSocket, connected to the `target` of the query (loopback targets
// only). Each binary or text message from the client is one datagram for the
// target; each datagram from the target goes back as one binary message.
// Pings are answered with pongs, a close is answered with the same code.
// Misbehaviour switches make it stall, refuse, answer with a wrong key, close,
// ping, answer in text or drop datagrams.
#pragma once

#include "common/asio.hpp"
#include "testbed/client_stream.hpp"
#include "testbed/misbehaviour.hpp"
#include "testbed/proxy_request.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::testbed {

struct UdpEndpointHooks {
  std::function<std::vector<std::string>(const std::string& name)> resolve;
  // "upgrade <target>", "ping <payload>", "pong <payload>", "close <code>",
  // "message <size>", "end": what the endpoint saw, as it saw it.
  std::function<void(std::string event)> onEvent;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

// Serves one upgrade request `head` on `client` to the end of the WebSocket.
awaitable<void> serveUdpEndpoint(ClientStream& client, const ProxyRequestHead& head,
                                 const ProxyMisbehaviour& misbehaviour, UdpEndpointHooks hooks);

}  // namespace vexa::testbed
