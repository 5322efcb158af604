// Fuzz target of the central server's answer decoders: the list of cities or
// allowed sites, the server info of a city, and the access-code verdict. The
// input is an answer body; each decoder reads it. The target stops the
// process when a decoder's result changes because bytes follow the first
// JSON value (only that value is read), or when a decoded list would not
// survive a round trip through JSON.
#include "central/central_client.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "central_answers: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vexa::central;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string trailed = std::string(body) + " [\"after\"] {";

  const auto list = decodeTextList(body);
  const auto info = decodeServerInfo(body);
  const auto valid = decodeVerifyAnswer(body);

  if (list.ok()) {
    const auto again = decodeTextList(trailed);
    if (!again.ok() || *again != *list) fail("list changed by bytes after the value");
    if (list->has_value()) {
      boost::json::array encoded;
      for (const auto& item : **list) encoded.emplace_back(item);
      const auto round = decodeTextList(boost::json::serialize(encoded));
      if (!round.ok() || *round != *list) fail("list does not survive a round trip");
    }
  }
  if (info.ok()) {
    const auto again = decodeServerInfo(trailed);
    if (!again.ok() || again->domain != info->domain || again->port != info->port ||
        again->userKey != info->userKey) {
      fail("server info changed by bytes after the value");
    }
  }
  if (valid.ok()) {
    const auto again = decodeVerifyAnswer(trailed);
    if (!again.ok() || *again != *valid) fail("verdict changed by bytes after the value");
  }
  return 0;
}
