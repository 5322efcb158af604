/*
 * Supplies the data the testbed answers from, the lookups on it and its loading from JSON.
 * loadDataFile starts from the defaults and hands the file's text to applyDataJson, which checks
 * it member by member through the read helpers and commits the result at the end. The helpers
 * report a wrong type together with the dotted path of the key. Nothing here locks; Testbed guards
 * its own copy with its mutex.
 */
#include "testbed/testbed_data.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#ifndef VEXA_TESTBED_DEFAULT_API_KEY
// Applies unless the build defines another value; "api_key" in the JSON replaces either.
#define VEXA_TESTBED_DEFAULT_API_KEY "vexa-proxy-default-key!"
#endif

namespace vexa::testbed {
namespace {

namespace bj = boost::json;

// The cast matters because std::tolower is undefined for negative values, which UTF-8 bytes can be
// where char is signed. In the default C locale such bytes pass through unchanged.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error wrongType(std::string_view key, std::string_view wanted) {
  return Error(fmt::format("\"{}\" must be {}", key, wanted));
}

Result<std::string> readText(const bj::value& v, std::string_view key) {
  if (!v.is_string()) return wrongType(key, "a string");
  return std::string(v.get_string());
}

// One item of another type fails the whole list. An empty array is accepted and gives an empty
// list.
Result<std::vector<std::string>> readTexts(const bj::value& v, std::string_view key) {
  if (!v.is_array()) return wrongType(key, "a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return wrongType(key, "a list of strings");
    out.emplace_back(item.get_string());
  }
  return out;
}

// Keeps three outcomes apart: null succeeds with nullopt, [] succeeds with an empty list, and a
// wrong type is an error.
Result<std::optional<std::vector<std::string>>> readTextsOrNull(const bj::value& v,
                                                                std::string_view key) {
  if (v.is_null()) return std::optional<std::vector<std::string>>();
  auto texts = readTexts(v, key);
  if (!texts) return texts.error();
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

// Starts from a blank entry, not from the one being replaced: {"domain": "a.test"} gives port 443
// and an empty user key, whatever the entry held before.
Result<ProxyServerEntry> readServer(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return wrongType(key, "an object with domain, port and user_key");
  ProxyServerEntry entry;
  for (const auto& member : v.get_object()) {
    const std::string name = fmt::format("{}.{}", key, std::string_view(member.key()));
    if (member.key() == "domain") {
      auto t = readText(member.value(), name);
      if (!t) return t.error();
      entry.domain = *t;
    } else if (member.key() == "port") {
      // The kind is tested first because get_int64 needs an int64 value. 443.0 parses as a double
      // and is refused; 0 and 65535 both pass.
      if (!member.value().is_int64() || member.value().get_int64() < 0 ||
          member.value().get_int64() > 65535) {
        return wrongType(name, "a port number");
      }
      entry.port = member.value().get_int64();
    } else if (member.key() == "user_key") {
      auto t = readText(member.value(), name);
      if (!t) return t.error();
      entry.userKey = *t;
    } else {
      return Error(fmt::format("unknown key \"{}\"", name));
    }
  }
  return entry;
}

// inet_pton takes the full four-part form, so a short form such as "127.1" is refused.
bool isIpv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool onlyNameCharacters(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

}  // namespace

// Each entry has its own user key although they share one domain and port, so the key shows which
// entry was chosen: "auto" yields testbed-key-auto, "Amsterdam" testbed-key-amsterdam.
TestbedData TestbedData::defaults() {
  TestbedData d;
  d.apiKey = VEXA_TESTBED_DEFAULT_API_KEY;
  d.cities = std::vector<std::string>{"Москва", "Amsterdam", "New York"};
  d.server = {"proxy.vexa.test", 443, "testbed-key-auto"};
  d.servers = {
      {"Москва", {"proxy.vexa.test", 443, "testbed-key-moskva"}},
      {"Amsterdam", {"proxy.vexa.test", 443, "testbed-key-amsterdam"}},
      {"New York", {"proxy.vexa.test", 443, "testbed-key-new-york"}},
  };
  d.accessCodes = {"VEXA-ALL-TRAFFIC"};
  d.allowedSites = std::vector<std::string>{"allowed.vexa.test"};
  d.dns = {
      {"proxy.vexa.test", {"127.0.0.1"}},
      {"allowed.vexa.test", {"127.0.0.1"}},
      {"direct.vexa.test", {"127.0.0.1"}},
      {"localhost", {"127.0.0.1"}},
      // Nothing listens on 127.0.0.2 when the testbed binds 127.0.0.1: the
      // first address refuses and the second one answers.
      {"multi.vexa.test", {"127.0.0.2", "127.0.0.1"}},
  };
  return d;
}

// An entry in `servers` wins, even for "auto" or a city missing from the list. Names are compared
// exactly, case included. The pointer leads into this object, so it must not be kept across a
// change of the data.
const ProxyServerEntry* TestbedData::serverFor(std::string_view city) const {
  if (const auto it = servers.find(std::string(city)); it != servers.end()) return &it->second;
  if (city == "auto") return &server;
  if (cities && std::find(cities->begin(), cities->end(), city) != cities->end()) return &server;
  return nullptr;
}

// The set sorts the names and drops repeats. Names from dns go in as stored, since applyDataJson
// has already lower-cased them. The defaults give five names, with proxy.vexa.test in there once
// although four server entries and dns all name it.
std::vector<std::string> TestbedData::certificateNames() const {
  std::set<std::string> names;
  names.insert(lowerAscii(server.domain));
  for (const auto& [city, entry] : servers) names.insert(lowerAscii(entry.domain));
  for (const auto& [name, addresses] : dns) names.insert(name);
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (onlyNameCharacters(n)) out.push_back(n);
  }
  return out;
}

// Leaves out the resolver's other names, so the defaults give just proxy.vexa.test. The list is
// empty when the domains are all IPv4 addresses.
std::vector<std::string> TestbedData::proxyDomains() const {
  std::set<std::string> names;
  names.insert(lowerAscii(server.domain));
  for (const auto& [city, entry] : servers) names.insert(lowerAscii(entry.domain));
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (onlyNameCharacters(n) && !isIpv4(n)) out.push_back(n);
  }
  return out;
}

// readServer leaves the key empty when the JSON omits it; without this first check an empty key
// would match such an entry.
bool TestbedData::knowsUserKey(const std::string& userKey) const {
  if (userKey.empty()) return false;
  if (server.userKey == userKey) return true;
  return std::any_of(servers.begin(), servers.end(),
                     [&](const auto& entry) { return entry.second.userKey == userKey; });
}

// All or nothing: the changes go into a copy, and an error returns before `data` is touched. With
// {"cities": null, "prot": 1} the unknown key fails the call and the cities stay as they were.
Result<void> applyDataJson(std::string_view text, TestbedData& data) {
  boost::system::error_code ec;
  const bj::value root = bj::parse(text, ec);
  if (ec) return Error(fmt::format("not JSON: {}", ec.message()), ec);
  if (!root.is_object()) return Error("the data must be a JSON object");
  TestbedData next = data;
  for (const auto& member : root.get_object()) {
    const std::string_view key = member.key();
    const bj::value& v = member.value();
    if (key == "api_key") {
      auto t = readText(v, key);
      if (!t) return t.error();
      next.apiKey = *t;
    } else if (key == "cities") {
      auto t = readTextsOrNull(v, key);
      if (!t) return t.error();
      next.cities = *t;
    } else if (key == "server") {
      auto s = readServer(v, key);
      if (!s) return s.error();
      next.server = *s;
    } else if (key == "servers") {
      if (!v.is_object()) return wrongType(key, "an object of city → server");
      // The map is replaced as a whole, not merged. If the file names just Amsterdam, the default
      // entry for New York is gone, and that city, still on the default list, falls back to
      // `server`.
      next.servers.clear();
      for (const auto& city : v.get_object()) {
        auto s = readServer(city.value(), fmt::format("servers.{}", std::string_view(city.key())));
        if (!s) return s.error();
        next.servers[std::string(city.key())] = *s;
      }
    } else if (key == "access_codes") {
      auto t = readTexts(v, key);
      if (!t) return t.error();
      next.accessCodes = *t;
    } else if (key == "allowed_sites") {
      auto t = readTextsOrNull(v, key);
      if (!t) return t.error();
      next.allowedSites = *t;
    } else if (key == "dns") {
      if (!v.is_object()) return wrongType(key, "an object of name → list of IPv4 addresses");
      // Replaced as a whole too: a file that adds one name must repeat the built-in ones it still
      // needs, localhost included.
      next.dns.clear();
      for (const auto& name : v.get_object()) {
        const std::string where = fmt::format("dns.{}", std::string_view(name.key()));
        auto addresses = readTexts(name.value(), where);
        if (!addresses) return addresses.error();
        for (const auto& a : *addresses) {
          if (!isIpv4(a)) return Error(fmt::format("\"{}\": not an IPv4 address: {}", where, a));
        }
        // Lower-casing can make two keys equal, "A.test" and "a.test" for instance; the later one
        // then replaces the earlier.
        next.dns[lowerAscii(name.key())] = *addresses;
      }
    } else {
      return Error(fmt::format("unknown key \"{}\"", key));
    }
  }
  // Reached once each member has been accepted.
  data = std::move(next);
  return {};
}

// An empty file yields empty text, which fails as not being JSON; a file holding {} gives the
// plain defaults. Errors from the content are wrapped with the file's path.
Result<TestbedData> loadDataFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  TestbedData data = TestbedData::defaults();
  if (auto r = applyDataJson(text.str(), data); !r) {
    return Error::wrapWithContext(file.string(), r.error());
  }
  return data;
}

}  // namespace vexa::testbed
