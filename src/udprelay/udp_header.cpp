#include "udprelay/udp_header.hpp"

#include "common/target_address.hpp"
#include "netutil/address_text.hpp"

#include <charconv>

namespace vexa::udprelay {

namespace {

constexpr std::size_t kSmallestHeader = 10;  // ATYP 1
constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomainName = 3;
constexpr uint8_t kIPv6 = 4;

}  // namespace

ParsedUdpHeader parseUdpRequestHeader(std::span<const uint8_t> d) {
  ParsedUdpHeader out;
  if (d.size() < kSmallestHeader) return out;
  if (d[2] != 0) {
    out.verdict = HeaderVerdict::fragment;
    return out;
  }
  out.addressType = d[3];
  std::string host;
  switch (d[3]) {
    case kIPv4:
      host = ipv4Text(d.subspan<4, 4>());
      out.headerSize = 10;
      break;
    case kDomainName: {
      const std::size_t length = d[4];
      if (d.size() < length + 7) return out;
      host.assign(reinterpret_cast<const char*>(d.data() + 5), length);
      out.headerSize = length + 7;
      break;
    }
    case kIPv6:
      if (d.size() < 22) return out;
      host = ipv6Text(d.subspan<4, 16>());
      out.headerSize = 22;
      break;
    default:
      out.verdict = HeaderVerdict::unknownAddressType;
      return out;
  }
  const auto port = static_cast<uint16_t>(d[out.headerSize - 2] << 8 | d[out.headerSize - 1]);
  out.target = joinHostPort(host, port);
  out.verdict = HeaderVerdict::forward;
  return out;
}

std::optional<std::vector<uint8_t>> encodeUdpAnswerHeader(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const std::string_view portText = target.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 0xffff) {
    return std::nullopt;
  }
  // A host that holds a colon was put in brackets when the text was made.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      host.substr(1, host.size() - 2).find(':') != std::string_view::npos) {
    host = host.substr(1, host.size() - 2);
  }

  std::vector<uint8_t> out{0, 0, 0};
  const auto ip = netutil::parseIpLiteral(host);
  if (ip && ip->is_v4()) {
    out.push_back(kIPv4);
    const auto bytes = ip->to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (ip) {
    out.push_back(kIPv6);
    const auto bytes = ip->to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) return std::nullopt;
    out.push_back(kDomainName);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return out;
}

}  // namespace vexa::udprelay
