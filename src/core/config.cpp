/*
 * Turns JSON text into a Config by walking the members of each object and sending each key through
 * json::matchField to a numbered case. decodeConfig handles the root, decodeSection checks the
 * shape of a section, and decodeLocal or decodeAdvanced has the json readers write straight into
 * the fields. The first error ends the walk and is handed up, so a partly filled Config is never
 * returned.
 */
#include "core/config.hpp"

#include "common/peer_json.hpp"

#include <array>

namespace vexa {
namespace {

namespace bj = boost::json;

Result<void> decodeLocal(const bj::object& o, Config::LocalSection& local) {
  // matchField yields a position in this array, and the case labels rely on it: "udp_port" is
  // entry 1 and reaches case 1. Reordering the names without the cases would store values in the
  // wrong fields.
  static constexpr std::array<std::string_view, 3> kFields{"socks5_port", "udp_port", "bind_addr"};
  for (const auto& member : o) {
    // Starts out as success, so an unknown key falls through default, passes the check below and
    // is skipped.
    Result<void> r;
    switch (json::matchField(member.key(), kFields)) {
      case 0: r = json::readInt64(member.value(), "local.socks5_port", local.SOCKS5Port); break;
      case 1: r = json::readInt64(member.value(), "local.udp_port", local.UDPPort); break;
      case 2: r = json::readString(member.value(), "local.bind_addr", local.BindAddr); break;
      default: break;
    }
    if (!r) return r;
  }
  return {};
}

Result<void> decodeAdvanced(const bj::object& o, Config::AdvancedSection& adv) {
  static constexpr std::array<std::string_view, 8> kFields{
      "debug",        "timeout",         "max_connections", "connect_timeout",
      "idle_timeout", "max_udp_workers", "control_port",    "randomize_tls"};
  for (const auto& member : o) {
    const bj::value& v = member.value();
    Result<void> r;
    switch (json::matchField(member.key(), kFields)) {
      case 0: r = json::readBool(v, "advanced.debug", adv.Debug); break;
      case 1: r = json::readInt64(v, "advanced.timeout", adv.Timeout); break;
      case 2: r = json::readInt64(v, "advanced.max_connections", adv.MaxConnections); break;
      case 3: r = json::readInt64(v, "advanced.connect_timeout", adv.ConnectTimeout); break;
      case 4: r = json::readInt64(v, "advanced.idle_timeout", adv.IdleTimeout); break;
      case 5: r = json::readInt64(v, "advanced.max_udp_workers", adv.MaxUDPWorkers); break;
      case 6: r = json::readInt64(v, "advanced.control_port", adv.ControlPort); break;
      case 7: r = json::readBool(v, "advanced.randomize_tls", adv.RandomizeTLS); break;
      default: break;
    }
    if (!r) return r;
  }
  return {};
}

// A section is an object, or null (left as it is).
template <typename Section, typename Decode>
Result<void> decodeSection(const bj::value& v, std::string_view name, Section& section,
                           Decode decode) {
  // Tested before the object check, which would otherwise reject null with an error.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type object",
                             json::typeName(v), name));
  }
  return decode(v.get_object(), section);
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  auto parsed = json::parseFirstValue(text);
  if (!parsed) return parsed.error();
  const bj::value& root = *parsed;

  Config config;
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into a value of type Config",
                             json::typeName(root)));
  }
  static constexpr std::array<std::string_view, 2> kSections{"local", "advanced"};
  // Keys that differ only in case, such as "local" and "LOCAL", are separate members decoded into
  // the same section: what the first one set stays unless the second sets it again.
  for (const auto& member : root.get_object()) {
    Result<void> r;
    switch (json::matchField(member.key(), kSections)) {
      case 0: r = decodeSection(member.value(), "local", config.Local, decodeLocal); break;
      case 1: r = decodeSection(member.value(), "advanced", config.Advanced, decodeAdvanced); break;
      default: break;
    }
    // The failed Result<void> is of another type than the return value, so only its error is
    // passed on.
    if (!r) return r.error();
  }
  return config;
}

}  // namespace vexa
