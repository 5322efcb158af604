// The proxy server chosen for a session, as the central server names it.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::central {

struct ProxyServerInfo {
  std::string domain;   // host name of the proxy server
  int64_t port = 0;     // its TCP port
  std::string userKey;  // goes into the session cookie and the heartbeat; never logged
};

}  // namespace vexa::central
