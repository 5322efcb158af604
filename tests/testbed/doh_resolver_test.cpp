// The JSON DNS-over-HTTPS resolver through curl, in each of its modes.
#include "testbed_fixture.hpp"

#include "testbed/doh_resolver.hpp"

#include <boost/json.hpp>

namespace vexa::testbed::test {
namespace {

namespace bj = boost::json;

using DohResolver = TestbedFixture;

struct Record {
  int64_t type;
  std::string data;
  bool operator==(const Record&) const = default;
};

// "Status" and the records of "Answer" (nullopt when the key is missing).
struct Answer {
  int64_t dnsStatus = -1;
  std::optional<std::vector<Record>> records;
};

Answer readAnswer(const std::string& body) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  Answer a;
  if (ec || !v.is_object()) return a;
  a.dnsStatus = v.at("Status").to_number<int64_t>();
  if (const auto* list = v.get_object().if_contains("Answer")) {
    a.records.emplace();
    for (const auto& r : list->as_array()) {
      EXPECT_EQ(r.at("TTL").as_int64(), 60);
      a.records->push_back({r.at("type").as_int64(), std::string(r.at("data").as_string())});
    }
  }
  return a;
}

TEST_F(DohResolver, AnswersByMode) {
  using Records = std::vector<Record>;
  const Records localhost{{1, "127.0.0.1"}};
  struct Case {
    const char* name;
    DohMode mode;
    const char* query;
    unsigned status;
    int64_t dnsStatus;
    std::optional<Records> records;
  };
  const Case cases[] = {
      {"known name", DohMode::normal, "name=proxy.vexa.test&type=A", 200, 0, localhost},
      {"localhost is a name like the others", DohMode::normal, "name=localhost&type=A", 200, 0,
       localhost},
      {"letter case and a final dot", DohMode::normal, "name=Direct.VEXA.test.&type=A", 200, 0,
       localhost},
      {"two addresses in order", DohMode::normal, "name=multi.vexa.test&type=A", 200, 0,
       Records{{1, "127.0.0.2"}, {1, "127.0.0.1"}}},
      {"type as a number", DohMode::normal, "name=allowed.vexa.test&type=1", 200, 0, localhost},
      {"unknown name", DohMode::normal, "name=nowhere.vexa.test&type=A", 200, 3, std::nullopt},
      {"AAAA of a known name", DohMode::normal, "name=proxy.vexa.test&type=AAAA", 200, 0,
       std::nullopt},
      {"CNAME before the A records", DohMode::cnameFirst, "name=multi.vexa.test&type=A", 200, 0,
       Records{{5, "alias.multi.vexa.test."}, {1, "127.0.0.2"}, {1, "127.0.0.1"}}},
      {"CNAME mode, unknown name", DohMode::cnameFirst, "name=nowhere.test&type=A", 200, 3,
       std::nullopt},
      {"AAAA only", DohMode::aaaaOnly, "name=proxy.vexa.test&type=A", 200, 0,
       Records{{28, "::1"}}},
      {"server failure", DohMode::serverFailure, "name=proxy.vexa.test&type=A", 500, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed_->setDohMode(c.mode);
    const Transfer t = doh(c.query);
    EXPECT_EQ(t.status, c.status);
    const Answer a = readAnswer(t.body);
    EXPECT_EQ(a.dnsStatus, c.dnsStatus);
    EXPECT_EQ(a.records, c.records) << t.body;
  }
}

TEST_F(DohResolver, MisbehavesWithBodiesThatAreNotAnswers) {
  testbed_->setDohMode(DohMode::html);
  Transfer t = doh("name=proxy.vexa.test&type=A");
  EXPECT_EQ(t.status, 200u);
  EXPECT_EQ(t.body, kHtmlErrorPage);

  testbed_->setDohMode(DohMode::normal);
  testbed_->setOverride("/dns-query", *parseOverride("body=wrong-types"));
  t = doh("name=proxy.vexa.test&type=A");
  EXPECT_EQ(t.body,
            R"({"Status":0,"Answer":[{"name":"proxy.vexa.test","type":"1","TTL":"60","data":"127.0.0.1"}]})");

  // A name the resolver learns at run time.
  testbed_->clearOverrides();
  testbed_->updateData([](TestbedData& d) { d.dns["late.vexa.test"] = {"127.0.0.9"}; });
  EXPECT_EQ(readAnswer(doh("name=late.vexa.test&type=A").body).records,
            (std::vector<Record>{{1, "127.0.0.9"}}));

  // The request as sent: no API key needed, the Accept header logged.
  const auto log = testbed_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].service, "doh");
  EXPECT_EQ(log[0].target, "/dns-query?name=proxy.vexa.test&type=A");
  EXPECT_EQ(log[0].accept, "application/dns-json");
  EXPECT_EQ(log[0].apiKey, std::nullopt);
}

}  // namespace
}  // namespace vexa::testbed::test
