/*
 * Takes dial addresses apart and converts their pieces. splitHostPort only cuts the text and
 * checks colons and brackets; whether the host is an IP literal and the port a number is decided
 * separately by parseIpLiteral and parsePort. Failures come back as values, an Error or nullopt,
 * with messages that quote the offending text.
 */
#include "netutil/address_text.hpp"

#include "common/target_address.hpp"

#include <fmt/format.h>

namespace vexa::netutil {
namespace {

Error addressError(std::string_view address, std::string_view why) {
  return Error(fmt::format("address {}: {}", address, why));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(address, kMissingPort);

  std::string_view host;
  size_t noOpenFrom = 0;   // no '[' may follow this position
  size_t noCloseFrom = 0;  // no ']' may follow this position
  // front() is valid here: a colon was found, so the text is not empty.
  if (address.front() == '[') {
    // The first ']' must stand just before the last colon.
    const auto close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, kMissingPort);
    // In "[h]:80" the bracket closes at 2 and the last colon is at 3, giving "h" and "80".
    // "[h]:80:90" has a colon after the bracket but a later last one, so too many colons;
    // "[h]x:80" counts as a missing port.
    if (close + 1 != lastColon) {
      return addressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = address.substr(1, close - 1);
    // Both scans below start past the matched pair, so only further brackets are refused, as in
    // "[[h]:80". They run to the end of the text and so cover the port too.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return addressError(address, kTooManyColons);
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return addressError(address, "unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return addressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::optional<asio::ip::address> parseIpLiteral(std::string_view text) {
  // inet_pton (under make_address) already refuses leading zeros and short
  // IPv4 forms; a zone ("%eth0") is refused here, as are empty texts.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // The v4_mapped conversion throws for an address that is not mapped, so this test must come
  // first.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

std::string ipText(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  // Only the 16 address bytes go into the text; a scope id is left out.
  const auto bytes = address.to_v6().to_bytes();
  return ipv6Text(std::span<const uint8_t, 16>(bytes.data(), 16));
}

Result<uint16_t> parsePort(std::string_view network, std::string_view port) {
  if (port.empty()) return uint16_t{0};
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Error(fmt::format("lookup {}/{}: unknown port", network, port));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text. It also means "70000x" is reported as out of range
    // before the "x" is seen.
    if (value > 65535) return addressError(port, "invalid port");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace vexa::netutil
