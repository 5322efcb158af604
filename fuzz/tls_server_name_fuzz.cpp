// Fuzz target of the server name's normalisation (server_name.hpp): the
// proxy server's domain comes from the central server, and one reading of
// it decides both what the ClientHello's server_name carries and what the
// certificate is verified for. The input is the name, whole.
// The target stops the process when a name is accepted and
//   - its text holds a bracket, is over 255 bytes while not an address, or
//     holds a byte outside printable ASCII;
//   - it is marked an address while its text is not an IP literal, or the
//     other way round;
//   - its server_name text is not empty for an address, or not its text for
//     a host name;
//   - normalising its text again gives another result: the normal form is a
//     fixed point.
#include "platform/ip_literal.hpp"
#include "tls/protocol/server_name.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_server_name: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto name = vexa::tls::normalizeServerName(input);
  if (!name.ok()) return 0;
  const std::string_view text = name->text;
  for (char c : text) {
    if (c == '[' || c == ']') fail("a bracket in an accepted name");
    if (c <= 0x20 || c >= 0x7F) fail("a byte outside printable ASCII in an accepted name");
  }
  const bool literal = vexa::platform::parseIpLiteral(text).has_value();
  if (name->isIpAddress != literal) fail("address mark and text disagree");
  if (!name->isIpAddress && text.size() > vexa::tls::kMaxServerNameLength) {
    fail("host name over 255 bytes");
  }
  if (name->sniHostName() != (name->isIpAddress ? std::string_view() : text)) {
    fail("server_name text is not the host name");
  }
  const auto again = vexa::tls::normalizeServerName(text);
  if (!again.ok() || again->text != name->text || again->isIpAddress != name->isIpAddress) {
    fail("the normal form is not a fixed point");
  }
  return 0;
}
