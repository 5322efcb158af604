// Fuzz target of the DNS-over-HTTPS answer decoder: the input is a resolver's
// answer body. The target stops the process when
//   - a success holds no address, or an IPv4-mapped IPv6 address (those are
//     returned as IPv4),
//   - a failure is neither the JSON reader's error nor "no A records found",
//   - a success changes when bytes follow the answer (only the first JSON
//     value is read).
#include "netutil/doh.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kHost = "fuzz.test";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "doh_answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = vexa::netutil::decodeDohAnswer(body, kHost);
  if (!result.ok()) {
    const std::string& message = result.error().message();
    if (!message.starts_with("json: ") && message != "no A records found for fuzz.test") {
      fail("unexpected error text");
    }
    return 0;
  }
  if (result->empty()) fail("success without addresses");
  for (const auto& address : *result) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) fail("IPv4-mapped address returned");
  }
  const std::string followed = std::string(body) + " {\"Answer\":[]} <html>";
  const auto again = vexa::netutil::decodeDohAnswer(followed, kHost);
  if (!again.ok() || *again != *result) fail("bytes after the answer changed the result");
  return 0;
}
