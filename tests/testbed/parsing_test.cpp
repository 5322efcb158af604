// The testbed's own readers: query texts, the data file, the command line,
// and the names its CA accepts.
#include "testbed/certificate_authority.hpp"
#include "testbed/command_line.hpp"
#include "testbed/query_text.hpp"
#include "testbed/testbed_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace vexa::testbed {
namespace {

TEST(QueryText, DecodesValues) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "city", "Москва"},
      {"city=New+York", "city", "New York"},
      {"city=a%2Bb%26c%3Dd", "city", "a+b&c=d"},
      {"x=1&city=second&city=third", "city", "second"},
      {"ci%74y=named+by+escape", "city", "named by escape"},
      {"city=", "city", ""},
      {"city", "city", ""},
      {"cityx=1&xcity=2", "city", std::nullopt},
      {"", "city", std::nullopt},
      {"city=%", "city", std::nullopt},
      {"city=%4", "city", std::nullopt},
      {"city=%G1", "city", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(queryValue(c.query, c.name), c.value);
  }
}

TEST(DataFile, ReplacesNamedKeysOnly) {
  TestbedData d = TestbedData::defaults();
  ASSERT_TRUE(applyDataJson(R"({
      "cities": null,
      "server": {"domain": "p.example", "port": 8080, "user_key": "u"},
      "servers": {"Киев": {"domain": "k.example", "port": 443, "user_key": "k"}},
      "dns": {"P.Example": ["10.0.0.1", "10.0.0.2"]}
    })",
                            d));
  EXPECT_FALSE(d.cities.has_value());
  EXPECT_EQ(d.apiKey, TestbedData::defaults().apiKey);
  EXPECT_EQ(d.allowedSites, TestbedData::defaults().allowedSites);
  EXPECT_EQ(d.serverFor("auto")->domain, "p.example");
  EXPECT_EQ(d.serverFor("Киев")->userKey, "k");
  EXPECT_EQ(d.serverFor("Москва"), nullptr);  // the default servers were replaced
  EXPECT_EQ(d.dns.at("p.example"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(d.certificateNames(), (std::vector<std::string>{"k.example", "p.example"}));
}

TEST(DataFile, RefusesMistakes) {
  const char* texts[] = {
      "[]",
      R"({"citys": []})",
      R"({"cities": [1]})",
      R"({"server": {"domain": "d", "port": "443"}})",
      R"({"server": {"domain": "d", "port": 70000}})",
      R"({"servers": {"X": {"host": "d"}}})",
      R"({"dns": {"a.test": ["::1"]}})",
      R"({"dns": {"a.test": "127.0.0.1"}})",
      R"({"access_codes": null})",
      "{",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TestbedData d = TestbedData::defaults();
    EXPECT_FALSE(applyDataJson(text, d));
    EXPECT_EQ(d.cities, TestbedData::defaults().cities) << "changed despite the error";
  }
}

TEST(CommandLine, ReadsOptions) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vexa-testbed-data-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"api_key": "from-file", "cities": ["A"]})";
  const std::vector<std::string> owned{
      "--api-key",   "from-option", "--data",      file.string(),
      "--central-port=8443",        "--doh-port",  "0",
      "--bind",      "127.0.0.1",   "--state-dir", "/tmp/s",
      "--misbehave", "/get-server:status=404,body=text",
      "--misbehave", "/cities:huge=2,drip=5",
      "--doh-mode",  "cname-first",
      "--proxy-port", "8445",       "--web-port=8080",
      "--proxy-misbehave", "refuse,times=2", "--proxy-prefers-aes128-gcm"};
  const std::vector<std::string_view> args(owned.begin(), owned.end());
  const auto cl = parseCommandLine(args);
  std::filesystem::remove(file);
  ASSERT_TRUE(cl) << cl.error().message();
  const auto& o = cl->options;
  EXPECT_FALSE(cl->help);
  EXPECT_EQ(o.data.apiKey, "from-option");  // the option wins, whatever the order
  EXPECT_EQ(o.data.cities, std::vector<std::string>{"A"});
  EXPECT_EQ(o.centralPort, 8443);
  EXPECT_EQ(o.dohPort, 0);
  EXPECT_EQ(o.stateDir, "/tmp/s");
  EXPECT_EQ(o.dohMode, DohMode::cnameFirst);
  ASSERT_EQ(o.overrides.size(), 2u);
  Override notFound;
  notFound.status = 404;
  notFound.body = CannedBody::text;
  EXPECT_EQ(o.overrides.at("/get-server"), notFound);
  Override slowHuge;
  slowHuge.hugeMiB = 2;
  slowHuge.dripDelay = std::chrono::milliseconds(5);
  EXPECT_EQ(o.overrides.at("/cities"), slowHuge);
  EXPECT_EQ(o.proxyPort, 8445);
  EXPECT_EQ(o.webPort, 8080);
  EXPECT_TRUE(o.proxyMisbehaviour.refuse);
  EXPECT_EQ(o.proxyMisbehaviour.times, 2u);
  EXPECT_TRUE(o.proxyPrefersAes128Gcm);
}

TEST(CommandLine, RefusesMistakes) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--central-port", "65536"},
      {"--doh-port", "-1"},
      {"--doh-port"},
      {"--verbose"},
      {"stray"},
      {"--misbehave", "get-server:status=404"},
      {"--misbehave", "/get-server:status=99"},
      {"--misbehave", "/get-server:body=xml"},
      {"--misbehave", "/get-server:drip"},
      {"--misbehave", "/get-server:huge=4096"},
      {"--doh-mode", "slow"},
      {"--proxy-port", "http"},
      {"--web-port", "70000"},
      {"--proxy-misbehave", "slowly"},
      {"--data", "/nonexistent/testbed.json"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    EXPECT_FALSE(parseCommandLine(args));
  }
  const std::vector<std::string_view> help{"--help"};
  EXPECT_TRUE(parseCommandLine(help)->help);
}

TEST(CertificateAuthority, IssuesOnlyForPlainNames) {
  auto ca = CertificateAuthority::create("test CA");
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(ca->certificate().sha256Hex().size(), 64u);
  EXPECT_TRUE(ca->issue({"a.test", "*.b.test"}, {"127.0.0.1", "::1"}));
  EXPECT_TRUE(ca->issue({}, {"127.0.0.1"}));
  EXPECT_FALSE(ca->issue({}, {}));
  EXPECT_FALSE(ca->issue({"a.test,DNS:evil.test"}, {}));
  EXPECT_FALSE(ca->issue({"a.test"}, {"127.0.0"}));
}

}  // namespace
}  // namespace vexa::testbed
