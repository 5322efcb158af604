// The central server API through curl: every path, the API key rule, the
// percent-decoding of city names, and the misbehaviour switches.
#include "testbed_fixture.hpp"

#include "testbed/central_api.hpp"

#include <boost/json.hpp>

namespace vexa::testbed::test {
namespace {

using CentralApi = TestbedFixture;

TEST_F(CentralApi, AnswersEveryPath) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* answer;
  };
  const Case cases[] = {
      {"cities in order", "GET", "/cities", "", 200, R"(["Москва","Amsterdam","New York"])"},
      {"Cyrillic city, percent-encoded UTF-8", "GET",
       "/get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "", 200,
       R"({"domain":"proxy.vexa.test","port":443,"user_key":"testbed-key-moskva"})"},
      {"lower-case escapes", "GET", "/get-server?city=%d0%9c%d0%be%d1%81%d0%ba%d0%b2%d0%b0", "",
       200, R"({"domain":"proxy.vexa.test","port":443,"user_key":"testbed-key-moskva"})"},
      {"space as %20", "GET", "/get-server?city=New%20York", "", 200,
       R"({"domain":"proxy.vexa.test","port":443,"user_key":"testbed-key-new-york"})"},
      {"space as +", "GET", "/get-server?other=1&city=New+York", "", 200,
       R"({"domain":"proxy.vexa.test","port":443,"user_key":"testbed-key-new-york"})"},
      {"auto", "GET", "/get-server?city=auto", "", 200,
       R"({"domain":"proxy.vexa.test","port":443,"user_key":"testbed-key-auto"})"},
      {"unknown city", "GET", "/get-server?city=Atlantis", "", 404, "unknown city: Atlantis"},
      {"city cut in the middle of a character", "GET", "/get-server?city=%D0", "", 404,
       "unknown city: \xD0"},
      {"broken escape", "GET", "/get-server?city=%D", "", 400,
       "missing or malformed query key city"},
      {"no city", "GET", "/get-server", "", 400, "missing or malformed query key city"},
      {"heartbeat", "POST", "/api/heartbeat", R"({"user_key":"testbed-key-auto"})", 200,
       R"({"status":"ok"})"},
      {"heartbeat without a user key", "POST", "/api/heartbeat", R"({"key":"x"})", 400,
       R"(want {"user_key":"…"})"},
      {"known code", "POST", "/verify-code", R"({"code":"VEXA-ALL-TRAFFIC"})", 200,
       R"({"valid":true})"},
      {"unknown code", "POST", "/verify-code", R"({"code":"vexa-all-traffic"})", 403,
       R"({"valid":false})"},
      {"code that is not a string", "POST", "/verify-code", R"({"code":7})", 400,
       R"({"valid":false})"},
      {"allowed sites", "GET", "/allowed-sites", "", 200, R"(["allowed.vexa.test"])"},
      {"wrong method", "GET", "/verify-code", "", 405, "method not allowed"},
      {"unknown path", "GET", "/servers", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = central(c.method, c.target, c.body);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, c.answer);
  }
}

TEST_F(CentralApi, RefusesEveryPathWithoutTheRightKey) {
  struct Path {
    const char* method;
    const char* target;
    const char* body;
  };
  const Path paths[] = {
      {"GET", "/cities", ""},
      {"GET", "/get-server?city=auto", ""},
      {"POST", "/api/heartbeat", R"({"user_key":"testbed-key-auto"})"},
      {"POST", "/verify-code", R"({"code":"VEXA-ALL-TRAFFIC"})"},
      {"GET", "/allowed-sites", ""},
  };
  const std::optional<std::string> keys[] = {
      std::nullopt, "", "wrong-key", kApiKey + "x", "VEXA-PROXY-DEFAULT-KEY!"};
  for (const auto& p : paths) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(p.target) + " with key " + key.value_or("(none)"));
      const Transfer t = central(p.method, p.target, p.body, key);
      EXPECT_EQ(t.status, 401u);
      EXPECT_EQ(t.body, "invalid API key");
    }
    EXPECT_EQ(central(p.method, p.target, p.body).status, 200u) << p.target;
  }
}

TEST_F(CentralApi, AnswersFromChangedData) {
  testbed_->updateData([](TestbedData& d) {
    d.cities.reset();
    d.allowedSites.reset();
    d.servers["Москва"] = {"moscow.vexa.test", 8443, "key-2"};
  });
  EXPECT_EQ(central("GET", "/cities").body, "null");
  EXPECT_EQ(central("GET", "/allowed-sites").body, "null");
  EXPECT_EQ(central("GET", "/get-server?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0").body,
            R"({"domain":"moscow.vexa.test","port":8443,"user_key":"key-2"})");
  // Not on the list any more, and without an entry of its own.
  EXPECT_EQ(central("GET", "/get-server?city=Amsterdam").status, 200u);
  EXPECT_EQ(central("GET", "/get-server?city=Paris").status, 404u);
}

TEST_F(CentralApi, MisbehavesOnRequest) {
  const std::string cities = R"(["Москва","Amsterdam","New York"])";
  const std::string html(kHtmlErrorPage);
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    const char* target;
    const char* body;
    const char* switches;  // as --misbehave takes them
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"404 with a text body", "/get-server", "GET", "/get-server?city=auto", "",
       "status=404,body=text", 404, std::string(kForcedText)},
      {"204 drops the body", "/api/heartbeat", "POST", "/api/heartbeat",
       R"({"user_key":"k"})", "status=204", 204, ""},
      {"500 with an HTML page", "/verify-code", "POST", "/verify-code", R"({"code":"x"})",
       "status=500,body=html", 500, html},
      {"status only keeps the body", "/verify-code", "POST", "/verify-code",
       R"({"code":"VEXA-ALL-TRAFFIC"})", "status=403", 403, R"({"valid":true})"},
      {"null list", "/cities", "GET", "/cities", "", "body=null", 200, "null"},
      {"empty list", "/cities", "GET", "/cities", "", "body=empty-list", 200,
       "[]"},
      {"port as a string", "/get-server", "GET", "/get-server?city=New+York", "",
       "body=wrong-types", 200,
       R"({"domain":"proxy.vexa.test","port":"443","user_key":"testbed-key-new-york"})"},
      {"valid as a string", "/verify-code", "POST", "/verify-code",
       R"({"code":"VEXA-ALL-TRAFFIC"})", "body=wrong-types", 200,
       R"({"valid":"true"})"},
      {"truncated JSON", "/cities", "GET", "/cities", "", "body=truncated", 200,
       cities.substr(0, cities.size() / 2)},
      {"slow drip, whole in the end", "/cities", "GET", "/cities", "",
       "drip=1", 200, cities},
      {"huge body", "/cities", "GET", "/cities", "", "huge=2", 200,
       std::string(2 * 1024 * 1024, ' ') + cities},
      // Switches of one path leave the others alone.
      {"another path", "/get-server", "GET", "/cities", "",
       "status=404,body=text", 200, cities},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed_->clearOverrides();
    const auto o = parseOverride(c.switches);
    ASSERT_TRUE(o) << o.error().message();
    testbed_->setOverride(c.path, *o);
    const Transfer t = central(c.method, c.target, c.body);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body.size(), c.answer.size());
    EXPECT_TRUE(t.body == c.answer) << t.body.substr(0, 200);
  }
  testbed_->clearOverrides();
  EXPECT_EQ(central("GET", "/cities").body, cities);
}

}  // namespace
}  // namespace vexa::testbed::test
