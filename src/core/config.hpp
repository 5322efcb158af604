// The program's configuration: decoded once at start from the JSON text built
// into the program, read-only afterwards and shared by every component.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

struct Config {
  struct LocalSection {
    int64_t SOCKS5Port = 0;  // SOCKS5 listener port
    int64_t UDPPort = 0;     // UDP relay socket port, also announced by UDP ASSOCIATE
    std::string BindAddr;    // address of every local endpoint
  };
  struct AdvancedSection {
    bool Debug = false;          // debug log lines
    int64_t Timeout = 0;         // UDP session idle limit, seconds
    int64_t MaxConnections = 0;  // SOCKS5 connection slots; <= 0: no limit
    int64_t ConnectTimeout = 0;  // dial limit for targets and the proxy server, seconds
    int64_t IdleTimeout = 0;     // TCP relay idle limit, seconds
    int64_t MaxUDPWorkers = 0;   // concurrent datagram workers; <= 0: unbounded
    int64_t ControlPort = 0;     // control endpoint port
    bool RandomizeTLS = false;   // randomized ClientHello profile
  };

  LocalSection Local;
  AdvancedSection Advanced;
};

// Decodes a configuration text into a fresh, zero-valued Config: the first
// JSON value of the text is read, keys are matched without regard to case
// (an exact match preferred), unknown keys are ignored.
Result<Config> decodeConfig(std::string_view text);

}  // namespace vexa
