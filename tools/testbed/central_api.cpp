/*
 * Answers the testbed's central API requests from the data passed in, keeping no state between
 * calls. centralAnswer checks the API key, then picks the path, then the method, and builds its
 * reply through the small text and JSON helpers. centralWrongTypes runs beside it with the same
 * lookups but returns only a body, whose values have deliberately wrong JSON types.
 */
#include "testbed/central_api.hpp"

#include "testbed/query_text.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vexa::testbed {
namespace {

namespace bj = boost::json;

Reply text(unsigned status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

Reply json(unsigned status, const bj::value& body) {
  return Reply{status, "application/json", bj::serialize(body), {}};
}

// An absent list becomes JSON null, while a present but empty one becomes []; clients can tell the
// two apart.
bj::value textList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  bj::array out;
  for (const auto& item : *list) out.emplace_back(bj::string_view(item));
  return out;
}

// The one string member `key` of the JSON object `body`, if it is one.
std::optional<std::string> stringMember(const std::string& body, std::string_view key) {
  // With an error_code, parse reports bad JSON through ec instead of throwing, so malformed input,
  // a non-object, a missing key and a non-string value all end as nullopt.
  boost::system::error_code ec;
  const bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* member = v.get_object().if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The match is exact, including case and surrounding spaces.
bool isKnownCode(const TestbedData& data, const std::string& code) {
  return std::find(data.accessCodes.begin(), data.accessCodes.end(), code) !=
         data.accessCodes.end();
}

// A missing city gives 400 and an unknown one 404, so the two failures stay distinct. The port
// goes out as a JSON number.
Reply serverAnswer(const Request& request, const TestbedData& data) {
  const auto city = queryValue(request.query(), "city");
  if (!city) return text(400, "missing or malformed query key city");
  const ProxyServerEntry* entry = data.serverFor(*city);
  if (!entry) return text(404, fmt::format("unknown city: {}", *city));
  return json(200, bj::object{{"domain", entry->domain},
                              {"port", entry->port},
                              {"user_key", entry->userKey}});
}

}  // namespace

// Because the key is checked first, a request with a wrong key gets 401 even for an unknown path
// or a wrong method. Within a path the method is checked before query or body.
Reply centralAnswer(const Request& request, const TestbedData& data) {
  const auto key = request.header("X-API-Key");
  if (!key || *key != data.apiKey) return text(401, "invalid API key");

  const std::string_view path = request.path();
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (path == "/cities") {
    if (!get) return text(405, "method not allowed");
    return json(200, textList(data.cities));
  }
  if (path == "/get-server") {
    if (!get) return text(405, "method not allowed");
    return serverAnswer(request, data);
  }
  if (path == "/api/heartbeat") {
    if (!post) return text(405, "method not allowed");
    // Only the presence of a string user_key is required; its value is not compared with the data.
    if (!stringMember(request.body, "user_key")) return text(400, "want {\"user_key\":\"…\"}");
    return json(200, bj::object{{"status", "ok"}});
  }
  if (path == "/verify-code") {
    if (!post) return text(405, "method not allowed");
    const auto code = stringMember(request.body, "code");
    // This 400 carries JSON with valid set to false, unlike the text bodies of the other error
    // answers.
    if (!code) return json(400, bj::object{{"valid", false}});
    const bool valid = isKnownCode(data, *code);
    return json(valid ? 200 : 403, bj::object{{"valid", valid}});
  }
  if (path == "/allowed-sites") {
    if (!get) return text(405, "method not allowed");
    return json(200, textList(data.allowedSites));
  }
  return text(404, "not found");
}

// Checks neither the API key nor the method, and sets no status; it only makes the body.
std::string centralWrongTypes(const Request& request, const TestbedData& data) {
  const std::string_view path = request.path();
  if (path == "/get-server") {
    const auto city = queryValue(request.query(), "city");
    const ProxyServerEntry* entry = city ? data.serverFor(*city) : nullptr;
    // Falls back to the default server when the city is missing or unknown, so there is a body
    // with a string port in every case; port 443 becomes "443".
    if (!entry) entry = &data.server;
    return bj::serialize(bj::object{{"domain", entry->domain},
                                    {"port", std::to_string(entry->port)},
                                    {"user_key", entry->userKey}});
  }
  if (path == "/verify-code") {
    const auto code = stringMember(request.body, "code");
    // The conditional covers the whole && expression, so a missing code and an unknown code both
    // give the string "false".
    return bj::serialize(
        bj::object{{"valid", code && isKnownCode(data, *code) ? "true" : "false"}});
  }
  // Every other path gets a list of numbers, the heartbeat path included.
  return "[1,2]";
}

}  // namespace vexa::testbed
