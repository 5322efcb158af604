#include "netutil/address_text.hpp"

#include "common/target_address.hpp"
#include "platform/ip_literal.hpp"

#include <fmt/format.h>

#include <algorithm>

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
  // Not asio::ip::make_address: it stops at a NUL ("127.0.0.1\0.example"
  // would name 127.0.0.1), and on Windows it parses with
  // WSAStringToAddress, which takes "127.1", "0x7f.0.0.1", "010.0.0.1"
  // (octal), ports and brackets. The platform's inet_pton form takes none
  // of them. A zone ("%eth0") is refused as well.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto parsed = platform::parseIpLiteral(text);
  if (!parsed) return std::nullopt;
  if (parsed->length == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(parsed->bytes.begin(), bytes.size(), bytes.begin());
    return asio::ip::address(asio::ip::address_v4(bytes));
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(parsed->bytes.begin(), bytes.size(), bytes.begin());
  const asio::ip::address_v6 v6(bytes);
  if (v6.is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  }
  return asio::ip::address(v6);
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
