#include "netutil/own_endpoints.hpp"

#include "netutil/address_text.hpp"

#include <algorithm>

namespace vexa::netutil {

namespace {

// The port after the last colon of a target text, read as the dialers read
// it (decimal digits, leading zeros allowed), when it is 1 to 65535. Cheap
// on purpose: the relay asks this of every datagram, and the host is looked
// at only when the port is an own one.
std::optional<uint16_t> targetPort(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = target.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  return std::equal(host.begin(), host.end(), kName.begin(), kName.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

OwnEndpoints::OwnEndpoints(std::string_view bindAddr, std::initializer_list<int64_t> ports)
    : bind_(parseIpLiteral(bindAddr)) {
  for (const int64_t port : ports) {
    if (port >= 1 && port <= 65535) ports_.push_back(static_cast<uint16_t>(port));
  }
}

OwnEndpoints OwnEndpoints::withPort(uint16_t port) const {
  OwnEndpoints copy = *this;
  if (port != 0 && !copy.hasPort(port)) copy.ports_.push_back(port);
  return copy;
}

bool OwnEndpoints::hasPort(uint16_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool OwnEndpoints::isLocalHost(const asio::ip::address& raw) const {
  const auto address = unmapped(raw);
  // Connecting to the unspecified address reaches this machine.
  if (address.is_unspecified()) return true;
  if (bind_ && address == *bind_) return true;
  if (!address.is_loopback()) return false;
  // A loopback address reaches a listener on the loopback or the unspecified
  // address of its own family; one bound to the IPv6 unspecified address
  // usually takes IPv4 as well. A bind address that is no IP literal leaves
  // the family open: both count.
  if (!bind_) return true;
  if (bind_->is_v4()) return address.is_v4();
  return address.is_v6() || bind_->is_unspecified();
}

bool OwnEndpoints::isOwnTarget(std::string_view target) const {
  const auto port = targetPort(target);
  if (!port || !hasPort(*port)) return false;
  auto split = splitHostPort(target);
  if (!split) return false;
  if (isLocalhostName(split->host)) return true;
  const auto address = parseIpLiteral(split->host);
  return address && isLocalHost(*address);
}

bool OwnEndpoints::isOwnAddress(const asio::ip::address& address, uint16_t port) const {
  return hasPort(port) && isLocalHost(address);
}

}  // namespace vexa::netutil
