#include "socks5/negotiation.hpp"

#include "common/byte_reader.hpp"

namespace vexa::socks5 {

std::string_view commandName(uint8_t command) {
  switch (command) {
    case kConnect: return "CONNECT";
    case kUdpAssociate: return "UDP ASSOCIATE";
    // BIND (2) also ends here, so its name is logged empty.
    default: return "";
  }
}

std::string targetText(uint8_t addressType, std::span<const uint8_t> address, uint16_t port) {
  switch (addressType) {
    // `first<4>()` requires at least four bytes; `negotiate` passes exactly 4 here and 16 for
    // IPv6.
    case kIPv4: return joinHostPort(ipv4Text(address.first<4>()), port);
    case kIPv6: return joinHostPort(ipv6Text(address.first<16>()), port);
    default:
      return joinHostPort(
          std::string_view(reinterpret_cast<const char*>(address.data()), address.size()), port);
  }
}

GreetingParse parseGreeting(std::span<const uint8_t> in) {
  GreetingParse out;
  ByteReader reader(in);
  uint8_t methods = 0;
  if (!reader.readU8(out.version) || !reader.readU8(methods)) return out;
  if (out.version != kVersion) {
    out.step = ParseStep::kRefused;
    return out;
  }
  if (!reader.skip(methods)) {
    out.step = ParseStep::kNeedBody;
    return out;
  }
  out.step = ParseStep::kComplete;
  out.length = in.size() - reader.remaining();
  return out;
}

RequestParse parseRequest(std::span<const uint8_t> in) {
  RequestParse out;
  ByteReader reader(in);
  uint8_t version = 0;
  uint8_t reserved = 0;
  if (!reader.readU8(version) || !reader.readU8(out.command) || !reader.readU8(reserved) ||
      !reader.readU8(out.addressType)) {
    return out;
  }
  const bool knownType =
      out.addressType == kIPv4 || out.addressType == kIPv6 || out.addressType == kDomainName;
  if (version != kVersion || !knownType) {
    out.step = ParseStep::kRefused;
    return out;
  }
  out.step = ParseStep::kNeedBody;
  std::size_t addressLength = out.addressType == kIPv4 ? 4 : 16;
  if (out.addressType == kDomainName) {
    uint8_t nameLength = 0;
    if (!reader.readU8(nameLength)) return out;
    addressLength = nameLength;
  }
  std::span<const uint8_t> address;
  if (!reader.readBytes(addressLength, address) || !reader.readU16(out.port)) return out;
  out.step = ParseStep::kComplete;
  out.address = address;
  out.length = in.size() - reader.remaining();
  return out;
}

}  // namespace vexa::socks5
