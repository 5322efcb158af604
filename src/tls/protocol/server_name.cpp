/*
 * Sorts a server name into an address, a host name or no name. Bracketed text is settled first and
 * apart; otherwise one trailing dot goes, and remaining text that is no address must pass the host
 * name checks.
 */
#include "tls/protocol/server_name.hpp"

#include "platform/ip_literal.hpp"
#include "tls/protocol/tls_error.hpp"

namespace vexa::tls {
namespace {

Error invalidName(std::string_view why) { return tlsError(TlsErrc::SentInternalError, why); }

}  // namespace

Result<ServerName> normalizeServerName(std::string_view name) {
  if (name.starts_with('[')) {
    // Brackets only ever enclose an IPv6 address, and the whole text.
    if (name.size() < 2 || !name.ends_with(']')) {
      return invalidName("server name starts with a bracket but does not end with one");
    }
    const std::string_view inside = name.substr(1, name.size() - 2);
    const auto address = platform::parseIpLiteral(inside);
    if (!address || address->length != 16) {
      return invalidName("server name in brackets is not an IPv6 address");
    }
    return ServerName{std::string(inside), true};
  }
  if (name.ends_with('.')) {
    name.remove_suffix(1);
    if (name.ends_with('.')) return invalidName("server name ends with an empty label");
  }
  if (name.empty()) return ServerName{};
  // Runs after the dot is dropped, so "192.0.2.1." counts as an address.
  if (platform::parseIpLiteral(name)) return ServerName{std::string(name), true};
  if (name.size() > kMaxServerNameLength) return invalidName("server name longer than 255 bytes");
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test.
    if (c <= 0x20 || c >= 0x7F) {
      return invalidName("server name holds a byte outside printable ASCII");
    }
    // Brackets belong to address texts, around the whole of one.
    if (c == '[' || c == ']') return invalidName("server name holds a bracket");
  }
  return ServerName{std::string(name), false};
}

}  // namespace vexa::tls
