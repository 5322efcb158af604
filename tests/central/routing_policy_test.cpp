/*
 * Checks which hosts a RoutingPolicy sends through the proxy and how it caches the list that
 * decides it. Plain tests install a list directly with setAllowedSites and cover pattern matching
 * and the splitting of a target into its host. The CacheTest fixture instead feeds the policy
 * scripted fetch answers and a hand-moved clock, and counts the fetches to tell a cached answer
 * from a new request.
 */
#include "central/routing_policy.hpp"

#include "support/captured_log.hpp"

#include <gtest/gtest.h>

namespace vexa::central {
namespace {

using namespace std::chrono_literals;

// For tests that install their own list. A fetch would return an error instead of a list.
RoutingPolicy::FetchAllowedSites unused() {
  return [] { return Result<TextList>(Error("not expected")); };
}

TEST(RoutingPolicy, PatternMatching) {
  RoutingPolicy exact(unused());
  // The starred pattern matches by the suffix .example.org, dot included: a.b.example.org passes
  // despite its two extra labels, while example.org and badexample.org lack that suffix. Case
  // counts, and an entry without a star covers no subdomains.
  exact.setAllowedSites(std::vector<std::string>{"example.com", "*.example.org"});
  const struct {
    const char* host;
    bool allowed;
  } table[] = {
      {"example.com", true},
      {"shop.example.com", false},
      {"shop.example.org", true},
      {"a.b.example.org", true},
      {"example.org", false},
      {"badexample.org", false},
      {"SHOP.EXAMPLE.ORG", false},
      {"", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(exact.isHostAllowed(c.host), c.allowed);
  }

  RoutingPolicy dotOnly(unused());
  // With the star removed the suffix is a single dot, so just hosts ending in one match.
  dotOnly.setAllowedSites(std::vector<std::string>{"*."});
  EXPECT_TRUE(dotOnly.isHostAllowed("trailing.dot."));
  EXPECT_FALSE(dotOnly.isHostAllowed("no.trailing.dot"));

  RoutingPolicy star(unused());
  // A star without a dot is no wildcard; it is compared as literal text.
  star.setAllowedSites(std::vector<std::string>{"*"});
  EXPECT_TRUE(star.isHostAllowed("*"));
  EXPECT_FALSE(star.isHostAllowed("anything"));
}

TEST(RoutingPolicy, EmptyOrAbsentListAllowsEveryHost) {
  RoutingPolicy policy(unused());
  EXPECT_TRUE(policy.isHostAllowed("any.host")) << "absent";
  policy.setAllowedSites(std::vector<std::string>{});
  EXPECT_TRUE(policy.isHostAllowed("any.host")) << "empty";
}

TEST(RoutingPolicy, ShouldProxySplitsTheTarget) {
  RoutingPolicy policy(unused());
  // The IPv6 entry has no brackets, because they are stripped from a target that splits into host
  // and port.
  policy.setAllowedSites(std::vector<std::string>{"a.test", "2001:db8::1", "nohost"});
  const struct {
    const char* target;
    bool proxied;
  } cases[] = {
      {"a.test:443", true},
      {"b.test:443", false},
      {"[2001:db8::1]:443", true},
      {"nohost", true},  // does not split: the whole text is the host
      {"a.test", true},   // no port: tested as a whole, and it is listed
      {"c.test", false},
      {"2001:db8::1", true},  // too many colons: the whole text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(policy.shouldProxy(c.target), c.proxied);
  }
  policy.setProxyAllTraffic();
  EXPECT_TRUE(policy.shouldProxy("b.test:443"));
}

TEST(RoutingPolicy, TargetHostFollowsTheAddressSplitter) {
  // A target that does not split cleanly is returned whole, brackets included, as with [::1],
  // which has no port. :443 does split, into an empty host.
  const struct {
    const char* target;
    const char* host;
  } cases[] = {
      {"host:80", "host"},         {"[::1]:443", "::1"},     {":443", ""},
      {"host", "host"},            {"::1", "::1"},           {"[::1]", "[::1]"},
      {"[::1]:80:90", "[::1]:80:90"}, {"a[b:80", "a[b:80"}, {"[a]b]:80", "[a]b]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(targetHost(c.target), c.host);
  }
}

class CacheTest : public ::testing::Test {
 protected:
  // Both lambdas read the fixture when called, so a test can change answers_ and now_ after the
  // policy is built.
  CacheTest()
      : policy_([this] { return fetch(); }, [this] { return now_; }), logger_(true, log_.fd()) {}

  Result<TextList> fetch() {
    // Counted before the answer is chosen, so failed fetches count too.
    ++requests_;
    if (answers_.empty()) return Error("unreachable");
    auto a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }

  RoutingPolicy::Clock::time_point now_{};
  std::vector<Result<TextList>> answers_;
  int requests_ = 0;
  RoutingPolicy policy_;
  test::CapturedLog log_;
  Logger logger_;
};

TEST_F(CacheTest, ListIsReusedWithinTheHour) {
  answers_ = {TextList(std::vector<std::string>{"a.test"}),
              TextList(std::vector<std::string>{"b.test"})};
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());
  now_ += 59min;
  auto again = policy_.fetchAllowedSitesCached(logger_);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ((**again)[0], "a.test");
  // 59 and 1 make exactly 60 minutes, at which the entry has already expired.
  now_ += 1min;
  again = policy_.fetchAllowedSitesCached(logger_);
  EXPECT_EQ(requests_, 2);
  EXPECT_EQ((**again)[0], "b.test");
  EXPECT_TRUE(log_.contains("[DEBUG] Fetching allowed sites from central server (cache expired)...\n"));
}

TEST_F(CacheTest, EmptyAnswerIsCachedButNullIsNot) {
  answers_ = {TextList(std::vector<std::string>{}), TextList(), TextList()};
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());
  EXPECT_EQ(requests_, 1) << "[] is a present list";
  // Ages the cached empty list out, so that the null answers are reached as requests 2 and 3.
  now_ += 2h;
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());  // null: absent
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());
  EXPECT_EQ(requests_, 3) << "after null the next call asks again";
}

TEST_F(CacheTest, FailedFetchKeepsTheCacheAsItWas) {
  answers_ = {TextList()};  // null answer, then failures
  ASSERT_TRUE(policy_.fetchAllowedSitesCached(logger_).ok());
  auto failed = policy_.fetchAllowedSitesCached(logger_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unreachable");
  EXPECT_EQ(requests_, 2);
  // The session installs an empty list after the failure; within the hour
  // of the null answer that list counts as present, and no request is made.
  policy_.setAllowedSites(std::vector<std::string>{});
  auto cached = policy_.fetchAllowedSitesCached(logger_);
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->has_value() && (*cached)->empty());
  EXPECT_EQ(requests_, 2);
}

}  // namespace
}  // namespace vexa::central
