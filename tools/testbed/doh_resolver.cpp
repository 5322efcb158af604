/*
 * Builds resolver replies from the configured table of names, with no real lookup behind them. A
 * request is checked for path and method, then the mode may replace the answer, and only after
 * that is the question read, so a failing mode answers even a malformed question. The outcome of a
 * lookup travels in the JSON "Status" of a 200 reply, while a bad request also gets an HTTP error
 * status. Nothing is kept between calls.
 */
#include "testbed/doh_resolver.hpp"

#include "testbed/query_text.hpp"

#include <boost/json.hpp>

#include <cctype>

namespace vexa::testbed {
namespace {

namespace bj = boost::json;

// DNS response codes, sent as the JSON "Status".
constexpr int kStatusNoError = 0;
constexpr int kStatusFormErr = 1;
constexpr int kStatusServFail = 2;
constexpr int kStatusNxDomain = 3;
constexpr int kTtl = 60;

// "Example.COM." becomes "example.com"; only one dot is removed, so "a.." becomes "a.". The result
// is looked up as it is, so the keys of the table must be in this form too.
std::string normalisedName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The record type asked for: 1 for A (also when the key is missing), 28 for
// AAAA, another number as given, 0 when unreadable.
unsigned requestedType(const Request& request) {
  const auto type = queryValue(request.query(), "type");
  if (!type || type->empty()) return kDnsTypeA;
  std::string upper = *type;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "A") return kDnsTypeA;
  if (upper == "AAAA") return kDnsTypeAaaa;
  if (upper == "CNAME") return kDnsTypeCname;
  unsigned n = 0;
  for (const char c : upper) {
    // The bound is tested before the next digit is added, which keeps n at 655359 or less and
    // rules out overflow. "28" runs through 2 to 28; "0" ends as 0 and is refused like unreadable
    // text.
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 65535) return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bj::object record(const std::string& name, unsigned type, const std::string& data) {
  return bj::object{{"name", name}, {"type", type}, {"TTL", kTtl}, {"data", data}};
}

Reply dnsJson(unsigned status, const bj::object& body) {
  return Reply{status, "application/dns-json", bj::serialize(body), {}};
}

// The question is echoed with the normalised name, not in the spelling the client sent.
bj::object answerHead(int status, const std::string& name, unsigned type) {
  return bj::object{{"Status", status},
                    {"TC", false},
                    {"RD", true},
                    {"RA", true},
                    {"AD", false},
                    {"CD", false},
                    {"Question", bj::array{bj::object{{"name", name}, {"type", type}}}}};
}

}  // namespace

Reply dohAnswer(const Request& request, const TestbedData& data, DohMode mode) {
  if (request.path() != "/dns-query") {
    return Reply{404, "text/plain; charset=utf-8", "not found", {}};
  }
  if (request.method != "GET") {
    return Reply{405, "text/plain; charset=utf-8", "method not allowed", {}};
  }
  if (mode == DohMode::serverFailure) return dnsJson(500, bj::object{{"Status", kStatusServFail}});
  if (mode == DohMode::html) {
    return Reply{200, "text/html; charset=utf-8", std::string(kHtmlErrorPage), {}};
  }

  const auto asked = queryValue(request.query(), "name");
  const unsigned type = requestedType(request);
  if (!asked || asked->empty() || type == 0) {
    return dnsJson(400, bj::object{{"Status", kStatusFormErr}});
  }
  const std::string name = normalisedName(*asked);
  const auto known = data.dns.find(name);
  if (known == data.dns.end()) return dnsJson(200, answerHead(kStatusNxDomain, name, type));

  bj::object body = answerHead(kStatusNoError, name, type);
  bj::array answer;
  // This mode ignores the type asked for: a query for A gets the AAAA record too.
  if (mode == DohMode::aaaaOnly) {
    answer.push_back(record(name, kDnsTypeAaaa, "::1"));
  } else if (type == kDnsTypeA) {
    std::string owner = name;
    if (mode == DohMode::cnameFirst) {
      // For "a.test" the answer is a CNAME from "a.test" to "alias.a.test.", then the A records
      // owned by "alias.a.test". Only the CNAME's data carries the final dot.
      owner = "alias." + name;
      answer.push_back(record(name, kDnsTypeCname, owner + "."));
    }
    for (const auto& address : known->second) answer.push_back(record(owner, kDnsTypeA, address));
  }
  // A known name without records of the type keeps status 0 and has no "Answer" key at all.
  if (!answer.empty()) body["Answer"] = std::move(answer);
  return dnsJson(200, body);
}

// Looks at the name alone, not at path, method or type. An unknown name gets status 0 and an empty
// "Answer" array here, unlike in dohAnswer.
std::string dohWrongTypes(const Request& request, const TestbedData& data) {
  const auto asked = queryValue(request.query(), "name");
  const std::string name = normalisedName(asked.value_or(""));
  bj::array answer;
  if (const auto known = data.dns.find(name); known != data.dns.end()) {
    for (const auto& address : known->second) {
      answer.push_back(bj::object{
          {"name", name}, {"type", std::to_string(kDnsTypeA)}, {"TTL", std::to_string(kTtl)},
          {"data", address}});
    }
  }
  return bj::serialize(bj::object{{"Status", kStatusNoError}, {"Answer", std::move(answer)}});
}

}  // namespace vexa::testbed
