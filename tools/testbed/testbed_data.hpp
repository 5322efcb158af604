// What the testbed's central server and resolver answer with: cities, proxy
// servers, access codes, allowed sites and the names the resolver knows.
// Built-in defaults, replaced key by key from a JSON file:
//
//   {
//     "api_key": "vexa-proxy-default-key!",
//     "cities": ["Москва", "Amsterdam", "New York"],          (or null)
//     "server": {"domain": "proxy.vexa.test", "port": 443, "user_key": "…"},
//     "servers": {"Москва": {"domain": …, "port": …, "user_key": …}},
//     "access_codes": ["VEXA-ALL-TRAFFIC"],
//     "allowed_sites": ["allowed.vexa.test"],                   (or null)
//     "dns": {"proxy.vexa.test": ["127.0.0.1"]}
//   }
//
// "server" answers the city "auto" and every listed city without an entry of
// its own in "servers". A key missing from the file keeps its default; an
// unknown key is an error, so that a misspelt key is not silently ignored.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::testbed {

struct ProxyServerEntry {
  std::string domain;
  int64_t port = 443;
  std::string userKey;
};

struct TestbedData {
  std::string apiKey;                                    // expected X-API-Key
  std::optional<std::vector<std::string>> cities;        // nullopt: answered as null
  ProxyServerEntry server;                               // "auto" and cities without an entry
  std::map<std::string, ProxyServerEntry> servers;       // by city name (UTF-8)
  std::vector<std::string> accessCodes;                  // codes /verify-code accepts
  std::optional<std::vector<std::string>> allowedSites;  // nullopt: answered as null
  std::map<std::string, std::vector<std::string>> dns;   // lower-case name → IPv4 addresses

  // The built-in data: three cities (one of them "Москва"), the proxy domain
  // "proxy.vexa.test" on port 443, one access code, and the resolver names
  // proxy.vexa.test, allowed.vexa.test, direct.vexa.test and localhost
  // (127.0.0.1) and multi.vexa.test (127.0.0.2, then 127.0.0.1).
  static TestbedData defaults();

  // The proxy server for `city`: its own entry, else `server` when the city
  // is "auto" or on the list; nullptr for any other city.
  const ProxyServerEntry* serverFor(std::string_view city) const;

  // The DNS names a server certificate must hold: every proxy domain and
  // every resolver name that is a plain DNS name.
  std::vector<std::string> certificateNames() const;
  // The names the proxy certificate holds: every proxy domain that is a
  // plain DNS name, lower-case, without repeats.
  std::vector<std::string> proxyDomains() const;
  // Whether `userKey` (not empty) belongs to one of the proxy servers.
  bool knowsUserKey(const std::string& userKey) const;
};

// Replaces the members of `data` named in the JSON object `text`.
Result<void> applyDataJson(std::string_view text, TestbedData& data);

// The defaults with the file's keys applied.
Result<TestbedData> loadDataFile(const std::filesystem::path& file);

}  // namespace vexa::testbed
