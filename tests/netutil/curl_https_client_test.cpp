// The shared HTTPS client and the lookup against the testbed's HTTPS servers
// (the central server API and the JSON resolver) on loopback.
#include "netutil/curl_https_client.hpp"

#include "netutil/doh.hpp"
#include "run_result.hpp"
#include "support/held_port.hpp"
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace vexa::netutil {
namespace {

using namespace std::chrono_literals;

class CurlHttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testbed::Testbed::start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    testbed_ = std::move(*started);
  }

  CurlHttpsClientOptions trustingTestbed() const {
    CurlHttpsClientOptions options;
    options.caFile = testbed_->caPath().string();
    return options;
  }

  HttpRequest get(std::string url, std::chrono::milliseconds limit = 5s) const {
    HttpRequest request;
    request.url = std::move(url);
    request.timeLimit = limit;
    return request;
  }

  std::string dohQuery(std::string_view name) const {
    return dohQueryUrl(testbed_->dohUrl(), name);
  }

  Result<HttpResponse> send(HttpsClient& client, HttpRequest request) {
    return test::runResult(io_, client.send(std::move(request)));
  }

  std::unique_ptr<testbed::Testbed> testbed_;
  asio::io_context io_;
};

// Sets an environment variable (or removes it, for nullopt) for its
// lifetime, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> previous_;
};

// Runs an io_context on a thread of its own while the test thread waits on
// events with a bound.
class BackgroundIo {
 public:
  explicit BackgroundIo(asio::io_context& io)
      : io_(io), work_(asio::make_work_guard(io)), thread_([&io] { io.run(); }) {}
  ~BackgroundIo() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts client.send(request) on `io`; the future holds its result.
std::future<Result<HttpResponse>> startSend(asio::io_context& io, HttpsClient& client,
                                            HttpRequest request,
                                            asio::cancellation_slot slot = {}) {
  auto done = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = done->get_future();
  auto task = [](HttpsClient& c, HttpRequest r) -> awaitable<std::optional<Result<HttpResponse>>> {
    co_return co_await c.send(std::move(r));
  };
  asio::co_spawn(io, task(client, std::move(request)),
                 asio::bind_cancellation_slot(
                     slot, [done](std::exception_ptr e, std::optional<Result<HttpResponse>> r) {
                       if (e || !r) {
                         done->set_value(Error("the task failed"));
                       } else {
                         done->set_value(std::move(*r));
                       }
                     }));
  return future;
}

TEST_F(CurlHttpsClientTest, ReturnsStatusTextAndBodyAndSendsTheHeaders) {
  CurlHttpsClient client(trustingTestbed());
  HttpRequest request = get(dohQuery("proxy.vexa.test"));
  request.headers.emplace_back("Accept", "application/dns-json");
  auto ok = send(client, request);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusText, "200 OK");
  EXPECT_NE(ok->body.find(R"("data":"127.0.0.1")"), std::string::npos) << ok->body;

  // The reason phrase as the server wrote it.
  auto unauthorized = send(client, get(testbed_->centralUrl() + "/cities"));
  ASSERT_TRUE(unauthorized.ok()) << unauthorized.error().message();
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_EQ(unauthorized->statusText, "401 Unauthorized");
  EXPECT_EQ(unauthorized->body, "invalid API key");

  const auto log = testbed_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].service, "doh");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/dns-query?name=proxy.vexa.test&type=A");
  EXPECT_EQ(log[0].accept, "application/dns-json");
  EXPECT_EQ(log[1].target, "/cities");
}

TEST_F(CurlHttpsClientTest, PostSendsTheBodyWithOnlyTheGivenContentType) {
  CurlHttpsClient client(trustingTestbed());
  HttpRequest json = get(testbed_->centralUrl() + "/verify-code");
  json.method = "POST";
  json.body = R"({"code":"VEXA"})";
  json.headers = {{"Content-Type", "application/json"}, {"X-API-Key", "k"}};
  ASSERT_TRUE(send(client, json).ok());

  HttpRequest bare = json;
  bare.headers.clear();
  bare.body = "plain";
  ASSERT_TRUE(send(client, bare).ok());

  const auto log = testbed_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, R"({"code":"VEXA"})");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[0].apiKey, "k");
  EXPECT_EQ(log[1].body, "plain");
  EXPECT_EQ(log[1].contentType, std::nullopt);  // libcurl's form type is not added
}

TEST_F(CurlHttpsClientTest, LookupsShareOnePooledConnection) {
  CurlHttpsClient client(trustingTestbed());
  const DohResolver resolver(client, testbed_->dohUrl());
  constexpr int kLookups = 6;
  for (int i = 0; i < kLookups; ++i) {
    auto addresses = test::runResult(io_, resolver.lookup("multi.vexa.test"));
    ASSERT_TRUE(addresses.ok()) << addresses.error().message();
    ASSERT_EQ(addresses->size(), 2u);
    EXPECT_EQ((*addresses)[0], asio::ip::make_address("127.0.0.2"));
    EXPECT_EQ((*addresses)[1], asio::ip::make_address("127.0.0.1"));
  }
  auto unknown = test::runResult(io_, resolver.lookup("nowhere.vexa.test"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no A records found for nowhere.vexa.test");

  const auto counters = testbed_->dohCounters();
  EXPECT_EQ(counters.requests, uint64_t{kLookups + 1});
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_EQ(counters.handshakes, 1u);
}

awaitable<void> lookUpInto(const DohResolver& resolver, std::string name,
                           std::optional<Result<std::vector<asio::ip::address>>>& answer) {
  answer = co_await resolver.lookup(name);
}

// A browser opens dozens of connections at once, and each proxied one looks
// the proxy server's name up. Against a resolver that speaks HTTP/1.1, as
// the testbed's does, every lookup in flight needs a connection of its own;
// the pool must keep them all, or each burst pays new handshakes again.
TEST_F(CurlHttpsClientTest, BurstsOfLookupsReuseThePooledConnections) {
  CurlHttpsClient client(trustingTestbed());
  const DohResolver resolver(client, testbed_->dohUrl());
  constexpr int kBurst = 32;
  using Answer = std::optional<Result<std::vector<asio::ip::address>>>;
  const auto burst = [&] {
    std::vector<Answer> answers(kBurst);
    for (auto& answer : answers) {
      asio::co_spawn(io_, lookUpInto(resolver, "proxy.vexa.test", answer), asio::detached);
    }
    io_.restart();
    io_.run_for(20s);
    return answers;
  };
  for (const auto& answer : burst()) {
    ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message() : "unfinished");
  }
  const auto first = testbed_->dohCounters();
  ASSERT_LE(first.handshakes, uint64_t{kBurst});
  for (const auto& answer : burst()) {
    ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message() : "unfinished");
  }
  const auto second = testbed_->dohCounters();
  EXPECT_EQ(second.requests, uint64_t{2 * kBurst});
  // The second burst takes the first one's connections, and opens new
  // ones only for lookups beyond them (a lookup of the first burst that
  // ended early may have served another): never more than one per lookup
  // in flight altogether.
  EXPECT_LE(second.handshakes, uint64_t{kBurst}) << "first burst: " << first.handshakes;
}

TEST_F(CurlHttpsClientTest, LookupFailuresFromTheResolver) {
  CurlHttpsClient client(trustingTestbed());
  const DohResolver resolver(client, testbed_->dohUrl());
  struct Case {
    testbed::DohMode mode;
    std::string error;  // the start of the text
  };
  const Case cases[] = {
      {testbed::DohMode::aaaaOnly, "no A records found for proxy.vexa.test"},
      {testbed::DohMode::serverFailure, "no A records found for proxy.vexa.test"},
      {testbed::DohMode::html, "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testbed::dohModeName(c.mode));
    testbed_->setDohMode(c.mode);
    auto result = test::runResult(io_, resolver.lookup("proxy.vexa.test"));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  }
  testbed_->setDohMode(testbed::DohMode::cnameFirst);
  auto result = test::runResult(io_, resolver.lookup("proxy.vexa.test"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, std::vector{asio::ip::make_address("127.0.0.1")});
}

TEST_F(CurlHttpsClientTest, TimeLimitCoversTheWholeAnswer) {
  CurlHttpsClient client(trustingTestbed());
  testbed::Override slow;
  slow.dripDelay = 100ms;  // a body of some hundred bytes takes many seconds
  testbed_->setOverride("/dns-query", slow);
  auto late = send(client, get(dohQuery("proxy.vexa.test"), 300ms));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code(), std::errc::timed_out);
  EXPECT_TRUE(late.error().message().starts_with("Timeout was reached"))
      << late.error().message();

  // The client goes on working.
  testbed_->clearOverrides();
  auto next = send(client, get(dohQuery("proxy.vexa.test")));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

TEST_F(CurlHttpsClientTest, BodiesAreBounded) {
  CurlHttpsClient client(trustingTestbed());
  testbed::Override huge;
  huge.hugeMiB = 5;
  testbed_->setOverride("/dns-query", huge);
  auto tooLarge = send(client, get(dohQuery("proxy.vexa.test")));
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().message(), "response body too large");

  huge.hugeMiB = 3;
  testbed_->setOverride("/dns-query", huge);
  auto large = send(client, get(dohQuery("proxy.vexa.test")));
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_GT(large->body.size(), 3u * 1024 * 1024);
  EXPECT_LE(large->body.size(), kMaxResponseBody);
}

TEST_F(CurlHttpsClientTest, VerifiesCertificatesAgainstTheConfiguredTrustStore) {
  {
    SCOPED_TRACE("the system's store does not know the testbed's CA");
    CurlHttpsClient client(CurlHttpsClientOptions{});
    auto result = send(client, get(dohQuery("proxy.vexa.test")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code().category(), curlCategory());
    EXPECT_EQ(result.error().code().value(), 60);  // CURLE_PEER_FAILED_VERIFICATION
  }
  {
    SCOPED_TRACE("SSL_CERT_FILE names the testbed's CA");
    std::optional<CurlHttpsClientOptions> fromEnvironment;
    {
      ScopedEnv file("SSL_CERT_FILE", testbed_->caPath().string());
      ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
      fromEnvironment = CurlHttpsClientOptions::fromEnvironment();
    }
    const auto options = *fromEnvironment;
    EXPECT_EQ(options.caFile, testbed_->caPath().string());
    EXPECT_EQ(options.caDir, "");
    CurlHttpsClient client(options);
    auto result = send(client, get(dohQuery("proxy.vexa.test")));
    ASSERT_TRUE(result.ok()) << result.error().message();
  }
}

TEST_F(CurlHttpsClientTest, TakesProxiesFromTheEnvironment) {
  const vexa::test::HeldPort nobodyListens;
  const uint16_t proxyPort = nobodyListens.port();
  ScopedEnv lower("https_proxy", fmt::format("http://127.0.0.1:{}", proxyPort));
  ScopedEnv upper("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxyPort));
  CurlHttpsClient client(trustingTestbed());
  {
    SCOPED_TRACE("through the proxy, which is not there");
    ScopedEnv none("NO_PROXY", std::nullopt);
    ScopedEnv noneLower("no_proxy", std::nullopt);
    auto result = send(client, get(dohQuery("proxy.vexa.test")));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(fmt::format("port {}", proxyPort)), std::string::npos)
        << result.error().message();
  }
  {
    SCOPED_TRACE("NO_PROXY exempts the resolver");
    ScopedEnv exempt("NO_PROXY", "127.0.0.1");
    ScopedEnv exemptLower("no_proxy", "127.0.0.1");
    auto result = send(client, get(dohQuery("proxy.vexa.test")));
    ASSERT_TRUE(result.ok()) << result.error().message();
  }
}

TEST_F(CurlHttpsClientTest, TransportErrorsKeepLibcurlsText) {
  const vexa::test::HeldPort nobodyListens;
  const uint16_t port = nobodyListens.port();
  CurlHttpsClient client(trustingTestbed());
  auto result = send(client, get(fmt::format("https://127.0.0.1:{}/", port)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), std::error_code(7, curlCategory()));  // CURLE_COULDNT_CONNECT
  EXPECT_TRUE(result.error().message().starts_with(
      fmt::format("Couldn't connect to server: Failed to connect to 127.0.0.1 port {}", port)))
      << result.error().message();
}

TEST_F(CurlHttpsClientTest, FollowsRedirectsOnlyToHttps) {
  CurlHttpsClient client(trustingTestbed());
  {
    SCOPED_TRACE("to another HTTPS server: followed");
    testbed_->setOverride("/dns-query", *testbed::parseOverride("redirect=" + testbed_->centralUrl() +
                                                                "/cities"));
    auto result = send(client, get(dohQuery("proxy.vexa.test")));
    ASSERT_TRUE(result.ok()) << result.error().message();
    bool reached = false;
    for (const auto& r : testbed_->requests()) reached = reached || r.target == "/cities";
    EXPECT_TRUE(reached);
  }
  {
    SCOPED_TRACE("to plain HTTP: refused before anything is sent");
    asio::ip::tcp::acceptor plain(io_, {asio::ip::address_v4::loopback(), 0});
    plain.non_blocking(true);
    testbed_->setOverride("/dns-query",
                          *testbed::parseOverride(fmt::format(
                              "redirect=http://127.0.0.1:{}/dns-query", plain.local_endpoint().port())));
    HttpRequest request = get(dohQuery("proxy.vexa.test"));
    request.headers = {{"X-API-Key", "not for plain text"}};
    auto result = send(client, std::move(request));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), std::error_code(1, curlCategory()));  // CURLE_UNSUPPORTED_PROTOCOL
    asio::ip::tcp::socket accepted(io_);
    error_code ec;
    plain.accept(accepted, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "nothing connected to the plain port";
  }
}

TEST_F(CurlHttpsClientTest, CancellingTheCallerAbortsTheTransfer) {
  CurlHttpsClient client(trustingTestbed());
  testbed::Override slow;
  slow.dripDelay = 200ms;
  testbed_->setOverride("/dns-query", slow);
  BackgroundIo background(io_);

  asio::cancellation_signal cancel;
  auto pending = startSend(io_, client, get(dohQuery("proxy.vexa.test"), 60s), cancel.slot());
  ASSERT_TRUE(testbed_->waitForRequests(1, 5s));
  asio::post(io_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), std::errc::operation_canceled);

  testbed_->clearOverrides();
  auto next = startSend(io_, client, get(dohQuery("proxy.vexa.test")));
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(next.get().ok());
}

TEST_F(CurlHttpsClientTest, DestructionCompletesPendingRequests) {
  auto client = std::make_unique<CurlHttpsClient>(trustingTestbed());
  testbed::Override slow;
  slow.dripDelay = 200ms;
  testbed_->setOverride("/dns-query", slow);
  BackgroundIo background(io_);

  auto pending = startSend(io_, *client, get(dohQuery("proxy.vexa.test"), 60s));
  ASSERT_TRUE(testbed_->waitForRequests(1, 5s));
  client.reset();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "HTTPS client is shutting down");
  EXPECT_EQ(result.error().code(), std::errc::operation_canceled);
}

}  // namespace
}  // namespace vexa::netutil
