#include "netutil/doh.hpp"

#include "common/peer_json.hpp"
#include "netutil/address_text.hpp"
#include "netutil/percent_encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace vexa::netutil {
namespace {

namespace bj = boost::json;

constexpr int64_t kTypeA = 1;

Error typeMismatch(const bj::value& v, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", json::typeName(v), into));
}

// One record of `Answer`; fields left as they are when missing or null.
struct Record {
  int64_t type = 0;
  std::string data;
};

Result<Record> decodeRecord(const bj::value& v) {
  Record record;
  if (v.is_null()) return record;
  if (!v.is_object()) return typeMismatch(v, "field Answer of type record");
  static constexpr std::array<std::string_view, 2> kFields{"type", "data"};
  for (const auto& member : v.get_object()) {
    switch (json::matchField(member.key(), kFields)) {
      case 0:
        if (auto r = json::readInt64(member.value(), "Answer.type", record.type); !r) {
          return r.error();
        }
        break;
      case 1:
        if (auto r = json::readString(member.value(), "Answer.data", record.data); !r) {
          return r.error();
        }
        break;
      default:
        break;
    }
  }
  return record;
}

}  // namespace

std::string dohQueryUrl(std::string_view resolverBase, std::string_view host) {
  return fmt::format("{}/dns-query?name={}&type=A", resolverBase, percentEncodeQueryValue(host));
}

Result<std::vector<asio::ip::address>> decodeDohAnswer(std::string_view body,
                                                       std::string_view host) {
  auto parsed = json::parseFirstValue(body);
  if (!parsed) return parsed.error();
  const bj::value& root = *parsed;

  std::vector<Record> records;
  if (!root.is_null()) {
    if (!root.is_object()) return typeMismatch(root, "the answer object");
    static constexpr std::array<std::string_view, 1> kFields{"Answer"};
    for (const auto& member : root.get_object()) {
      if (json::matchField(member.key(), kFields) != 0) continue;
      const bj::value& list = member.value();
      if (list.is_null()) continue;
      if (!list.is_array()) return typeMismatch(list, "field Answer of type list");
      // A later `Answer` key replaces an earlier one, as any field does.
      records.clear();
      for (const bj::value& item : list.get_array()) {
        auto record = decodeRecord(item);
        if (!record) return record.error();
        records.push_back(std::move(*record));
      }
    }
  }

  std::vector<asio::ip::address> addresses;
  for (const Record& record : records) {
    if (record.type != kTypeA) continue;
    if (auto address = parseIpLiteral(record.data)) addresses.push_back(*address);
  }
  if (addresses.empty()) return Error(fmt::format("no A records found for {}", host));
  return addresses;
}

awaitable<Result<std::vector<asio::ip::address>>> dohLookup(HttpsClient& client,
                                                            std::string resolverBase,
                                                            std::string host) {
  HttpRequest request;
  request.method = "GET";
  request.url = dohQueryUrl(resolverBase, host);
  request.headers.emplace_back("Accept", "application/dns-json");
  request.timeLimit = kDohTimeLimit;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return response.error();
  co_return decodeDohAnswer(response->body, host);
}

}  // namespace vexa::netutil
