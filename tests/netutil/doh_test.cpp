#include "netutil/doh.hpp"

#include "fake_https_client.hpp"
#include "netutil/percent_encoding.hpp"
#include "run_result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::netutil {
namespace {

using test::answerBody;
using test::FakeHttpsClient;

std::vector<std::string> texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(PercentEncodeQueryValue, EncodesAllButUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"auto", "auto"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"Москва", "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"},
      {"New York", "New%20York"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncodeQueryValue(c.in), c.out);
  }
}

TEST(DecodeDohAnswer, KeepsUsableARecordsInAnswerOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"CNAME, then two A records",
       answerBody({{5, "alias.x.test."}, {1, "192.0.2.7"}, {1, "192.0.2.1"}}),
       {"192.0.2.7", "192.0.2.1"}},
      {"keys in other letter case",
       R"({"answer":[{"TYPE":1,"Data":"198.51.100.2"},{"Type":1,"DATA":"198.51.100.3"}]})",
       {"198.51.100.2", "198.51.100.3"}},
      {"unparsable data and other types skipped",
       answerBody({{1, "not-an-ip"}, {1, "01.2.3.4"}, {1, "1.2.3"}, {1, "fe80::1%eth0"},
                   {28, "2001:db8::1"}, {16, "text"}, {1, "203.0.113.9"}}),
       {"203.0.113.9"}},
      {"an IPv4-mapped address is its IPv4 address", answerBody({{1, "::ffff:10.1.2.3"}}),
       {"10.1.2.3"}},
      {"only the first JSON value is read",
       answerBody({{1, "192.0.2.5"}}) + R"( {"Answer":[]} trailing <html>)",
       {"192.0.2.5"}},
      {"unknown keys and null fields ignored",
       R"({"Status":0,"TC":false,"Answer":[null,{"type":null,"data":"192.0.2.8"},)"
       R"({"type":1,"data":"192.0.2.9","extra":[1,2]}],"Comment":"x"})",
       {"192.0.2.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decodeDohAnswer(c.body, "x.test");
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(texts(*result), c.addresses);
  }
}

TEST(DecodeDohAnswer, FailsWithoutUsableRecordsOrWithoutJson) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"only AAAA records", answerBody({{28, "2001:db8::1"}, {28, "::1"}}),
       "no A records found for x.test"},
      {"no Answer (name does not exist)", R"({"Status":3,"Question":[{"name":"x.test"}]})",
       "no A records found for x.test"},
      {"empty Answer", R"({"Status":0,"Answer":[]})", "no A records found for x.test"},
      {"JSON null", "null", "no A records found for x.test"},
      {"HTML error page", "<html><body>500</body></html>", "json: …"},
      {"empty body", "", "json: …"},
      {"cut short", R"({"Answer":[{"type":1,)", "json: …"},
      {"type as text", R"({"Answer":[{"type":"1","data":"192.0.2.1"}]})", "json: cannot unmarshal …"},
      {"Answer not a list", R"({"Answer":{"type":1}})", "json: cannot unmarshal …"},
      {"not an object", "[1,2]", "json: cannot unmarshal …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decodeDohAnswer(c.body, "x.test");
    ASSERT_FALSE(result.ok());
    if (c.error.ends_with("…")) {
      const auto prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(DohLookup, SendsOneJsonQueryForARecords) {
  asio::io_context io;
  auto client = FakeHttpsClient::withBody(answerBody({{1, "127.0.0.1"}}));
  auto result = test::runResult(io, dohLookup(client, "https://resolver.test", "Пример.test"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(texts(*result), std::vector<std::string>{"127.0.0.1"});

  ASSERT_EQ(client.requests.size(), 1u);
  const HttpRequest& r = client.requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url,
            "https://resolver.test/dns-query?name=%D0%9F%D1%80%D0%B8%D0%BC%D0%B5%D1%80.test&type=A");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Accept", "application/dns-json"}}));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.timeLimit, std::chrono::seconds(5));
}

TEST(DohLookup, IgnoresTheStatusAndPassesClientErrorsUnchanged) {
  asio::io_context io;
  {
    SCOPED_TRACE("status 500 with a JSON body without Answer");
    auto client = FakeHttpsClient::withBody(R"({"Status":2})", 500);
    auto result = test::runResult(io, dohLookup(client, "https://r.test", "localhost"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "no A records found for localhost");
  }
  {
    SCOPED_TRACE("status 503 with usable records");
    auto client = FakeHttpsClient::withBody(answerBody({{1, "192.0.2.4"}}), 503);
    auto result = test::runResult(io, dohLookup(client, "https://r.test", "a.test"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(texts(*result), std::vector<std::string>{"192.0.2.4"});
  }
  {
    SCOPED_TRACE("transport error");
    const Error failure("Timeout was reached: Operation timed out after 5000 milliseconds",
                        std::make_error_code(std::errc::timed_out));
    FakeHttpsClient client{Result<HttpResponse>(failure)};
    auto result = test::runResult(io, dohLookup(client, "https://r.test", "a.test"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), failure.message());
    EXPECT_EQ(result.error().code(), failure.code());
  }
}

}  // namespace
}  // namespace vexa::netutil
