// Fuzz target of the relay's SOCKS5 UDP request header reader: the input is
// one datagram as a client sends it to the relay socket. The target stops
// the process when
//   - a datagram under 10 bytes is not ignored, or one with FRAG not 0 is
//     not dropped as a fragment,
//   - a forwarded datagram's header runs past its end or its size is not the
//     one its address type gives,
//   - a forwarded target has no answer header, or the answer header read
//     back does not name the same target (answers name the target as the
//     client named it; only a name that is itself an IP address text, such
//     as "0::1", comes back in the address's own form),
//   - the relay's own-endpoint check takes a target for one of the client's
//     listeners (127.0.0.1, ports 1080 to 1082) whose port is another.
#include "netutil/address_text.hpp"
#include "netutil/own_endpoints.hpp"
#include "udprelay/udp_header.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udp_header: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using vexa::udprelay::HeaderVerdict;
  const std::span<const uint8_t> datagram(data, size);
  const auto parsed = vexa::udprelay::parseUdpRequestHeader(datagram);
  if (size < 10) {
    if (parsed.verdict != HeaderVerdict::ignore) fail("a short datagram was not ignored");
    return 0;
  }
  if (data[2] != 0) {
    if (parsed.verdict != HeaderVerdict::fragment) fail("a fragment was not dropped");
    return 0;
  }
  if (parsed.verdict != HeaderVerdict::forward) return 0;
  std::size_t expected = 0;
  switch (data[3]) {
    case 1: expected = 10; break;
    case 3: expected = 7 + static_cast<std::size_t>(data[4]); break;
    case 4: expected = 22; break;
    default: fail("an unknown address type was forwarded");
  }
  if (parsed.headerSize != expected || parsed.headerSize > size) fail("wrong header size");
  static const vexa::netutil::OwnEndpoints own("127.0.0.1", {1080, 1081, 1082});
  if (own.isOwnTarget(parsed.target)) {
    const unsigned port = data[parsed.headerSize - 2] << 8 | data[parsed.headerSize - 1];
    if (port < 1080 || port > 1082) fail("an own endpoint on another port");
  }
  const auto answer = vexa::udprelay::encodeUdpAnswerHeader(parsed.target);
  if (!answer) fail("a forwarded target has no answer header");
  // With a payload behind it: a header of a short name alone is under the
  // 10 bytes below which the relay ignores a datagram.
  auto withPayload = *answer;
  withPayload.insert(withPayload.end(), {'a', 'b', 'c'});
  const auto again = vexa::udprelay::parseUdpRequestHeader(withPayload);
  if (again.verdict != HeaderVerdict::forward || again.headerSize != answer->size()) {
    fail("the answer header does not read back");
  }
  const bool addressName =
      data[3] == 3 && vexa::netutil::parseIpLiteral(std::string_view(
                          reinterpret_cast<const char*>(data + 5), data[4]))
                          .has_value();
  if (!addressName && again.target != parsed.target) fail("the answer header names another target");
  return 0;
}
