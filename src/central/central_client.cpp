#include "central/central_client.hpp"

#include "common/peer_json.hpp"
#include "netutil/percent_encoding.hpp"

#include <array>

namespace vexa::central {
namespace {

namespace bj = boost::json;

// A compact JSON object with one text member; bytes of the text that are
// not UTF-8 (an access code piped in) become U+FFFD. (Kept out of the
// coroutines: g++ 12 miscompiles brace-initialised temporaries inside them.)
std::string jsonWithOneText(std::string_view key, std::string_view value) {
  bj::object body;
  body[key] = json::validUtf8(value);
  return bj::serialize(body);
}

Error unmarshalError(const bj::value& v, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into a value of type {}", json::typeName(v),
                           into));
}

}  // namespace

Result<TextList> decodeTextList(std::string_view body) {
  auto parsed = json::parseFirstValue(body);
  if (!parsed) return parsed.error();
  // Null gives an optional without a list, while "[]" passes through the loop and gives one that
  // holds an empty list. RoutingPolicy serves only the second from its cache.
  if (parsed->is_null()) return TextList();
  if (!parsed->is_array()) return unmarshalError(*parsed, "list of texts");
  std::vector<std::string> list;
  list.reserve(parsed->get_array().size());
  for (const auto& item : parsed->get_array()) {
    std::string text;
    // One item that cannot be read fails the whole answer; the items collected before it are
    // dropped, so a caller never gets a partial list.
    if (auto r = json::readString(item, "list item", text); !r) return r.error();
    list.push_back(std::move(text));
  }
  return TextList(std::move(list));
}

Result<ProxyServerInfo> decodeServerInfo(std::string_view body) {
  auto parsed = json::parseFirstValue(body);
  if (!parsed) return parsed.error();
  ProxyServerInfo info;
  // A null answer counts as success with an empty domain, port 0 and an empty user key, just like
  // an empty object. Success alone therefore does not prove that a server was named.
  if (parsed->is_null()) return info;
  if (!parsed->is_object()) return unmarshalError(*parsed, "server info");
  static constexpr std::array<std::string_view, 3> kFields{"domain", "port", "user_key"};
  for (const auto& member : parsed->get_object()) {
    Result<void> r;
    // The case numbers are positions in kFields, so the array and the cases must change together.
    // An unknown key falls to default and leaves r successful.
    switch (json::matchField(member.key(), kFields)) {
      case 0: r = json::readString(member.value(), "domain", info.domain); break;
      case 1: r = json::readInt64(member.value(), "port", info.port); break;
      case 2: r = json::readString(member.value(), "user_key", info.userKey); break;
      default: break;
    }
    if (!r) return r.error();
  }
  return info;
}

Result<bool> decodeVerifyAnswer(std::string_view body) {
  auto parsed = json::parseFirstValue(body);
  if (!parsed) return parsed.error();
  // Starts as false, so a null answer or an object without the "valid" key means that the code is
  // not accepted.
  bool valid = false;
  if (parsed->is_null()) return valid;
  if (!parsed->is_object()) return unmarshalError(*parsed, "verify answer");
  static constexpr std::array<std::string_view, 1> kFields{"valid"};
  for (const auto& member : parsed->get_object()) {
    if (json::matchField(member.key(), kFields) == 0) {
      if (auto r = json::readBool(member.value(), "valid", valid); !r) return r.error();
    }
  }
  return valid;
}

// The path is taken by value and so lives in the coroutine frame for the whole exchange, whatever
// becomes of the caller's argument.
awaitable<Result<netutil::HttpResponse>> CentralClient::get(std::string path) {
  netutil::HttpRequest request;
  request.method = "GET";
  // The two parts are joined as they are; the callers pass paths that begin with a slash and have
  // their query already encoded.
  request.url = baseUrl_ + path;
  request.headers = {{"X-API-Key", apiToken_}};
  request.timeLimit = kCentralTimeLimit;
  co_return co_await https_.send(std::move(request));
}

awaitable<Result<netutil::HttpResponse>> CentralClient::postJson(std::string path,
                                                                  std::string body) {
  netutil::HttpRequest request;
  request.method = "POST";
  request.url = baseUrl_ + path;
  request.headers = {{"Content-Type", "application/json"}, {"X-API-Key", apiToken_}};
  request.body = std::move(body);
  request.timeLimit = kCentralTimeLimit;
  co_return co_await https_.send(std::move(request));
}

awaitable<Result<TextList>> CentralClient::fetchCities() {
  auto response = co_await get("/cities");
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return Error(fmt::format("server returned {}", response->statusText));
  }
  co_return decodeTextList(response->body);
}

awaitable<Result<ProxyServerInfo>> CentralClient::fetchServerInfo(std::string city) {
  // Encoding keeps a '&' or '=' in the city name inside the value; unencoded, it could start
  // another query parameter.
  auto response = co_await get("/get-server?city=" + netutil::percentEncodeQueryValue(city));
  if (!response) co_return response.error();
  if (response->status != 200) {
    // Unlike in fetchCities, the error text also carries the response body, so whatever the server
    // wrote there reaches the caller's message.
    co_return Error(
        fmt::format("server returned {}: {}", response->statusText, response->body));
  }
  co_return decodeServerInfo(response->body);
}

// The logger is a reference used after the co_await, so it must stay alive until the awaitable has
// finished.
awaitable<Result<void>> CentralClient::sendHeartbeat(std::string userKey, const Logger& logger) {
  auto response = co_await postJson("/api/heartbeat", jsonWithOneText("user_key", userKey));
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return Error(
        fmt::format("heartbeat failed: {} - {}", response->statusText, response->body));
  }
  logger.Debug("Heartbeat sent to central server");
  co_return Result<void>();
}

// There are three outcomes to tell apart: true, false, and an error when the exchange failed or
// the body could not be decoded.
awaitable<Result<bool>> CentralClient::verifyCode(std::string code) {
  auto response = co_await postJson("/verify-code", jsonWithOneText("code", code));
  if (!response) co_return response.error();
  // Any status: the answer's `valid` decides.
  co_return decodeVerifyAnswer(response->body);
}

awaitable<Result<TextList>> CentralClient::fetchAllowedSites() {
  auto response = co_await get("/allowed-sites");
  if (!response) co_return response.error();
  if (response->status != 200) {
    co_return Error(fmt::format("server returned {}", response->statusText));
  }
  co_return decodeTextList(response->body);
}

}  // namespace vexa::central
