// DNS-over-HTTPS lookups through the shared HTTPS client against the
// testbed's resolver on loopback, in one run:
//
//   DohLookupPooled        one client for the whole run: after the first
//                          lookup every request goes over the pooled
//                          connection (no TCP or TLS handshake).
//   DohLookupFreshClient   a new client per lookup: each lookup opens a new
//                          connection with a full TLS handshake (and starts
//                          the client's transfer thread), what a lookup costs
//                          when nothing is pooled.
//
// Each reports the resolver's TCP connections and TLS handshakes per lookup,
// so the figures show what was measured. The resolver runs on the testbed's
// io thread; the benchmark thread drives the lookups one at a time.
#include "netutil/curl_https_client.hpp"
#include "netutil/doh.hpp"
#include "testbed/testbed.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace vexa;
using netutil::CurlHttpsClient;
using netutil::CurlHttpsClientOptions;

testbed::Testbed& sharedTestbed() {
  static std::unique_ptr<testbed::Testbed> testbed = [] {
    auto started = testbed::Testbed::start({});
    if (!started) {
      std::fprintf(stderr, "testbed: %s\n", started.error().message().c_str());
      std::exit(1);
    }
    return std::move(*started);
  }();
  return *testbed;
}

CurlHttpsClientOptions trustingTestbed() {
  CurlHttpsClientOptions options;
  options.caFile = sharedTestbed().caPath().string();
  return options;
}

// One lookup of a name the resolver knows; false when it failed.
bool lookupOnce(asio::io_context& io, netutil::HttpsClient& client, const std::string& base) {
  // co_spawn hands over a default value on a fault, which a Result has not:
  // the task reports a plain bool instead.
  auto lookup = [](netutil::HttpsClient& c, std::string b) -> awaitable<bool> {
    co_return (co_await netutil::dohLookup(c, std::move(b), "multi.vexa.test")).ok();
  };
  std::optional<bool> ok;
  asio::co_spawn(io, lookup(client, base),
                 [&ok](std::exception_ptr e, bool found) { ok = !e && found; });
  io.restart();
  io.run();
  return ok.value_or(false);
}

void reportPerLookup(benchmark::State& state, const testbed::ServerCounters& before) {
  const auto after = sharedTestbed().dohCounters();
  const double lookups = static_cast<double>(state.iterations());
  state.counters["connections/lookup"] =
      static_cast<double>(after.connections - before.connections) / lookups;
  state.counters["handshakes/lookup"] =
      static_cast<double>(after.handshakes - before.handshakes) / lookups;
  state.SetItemsProcessed(state.iterations());
}

void DohLookupPooled(benchmark::State& state) {
  asio::io_context io;
  const std::string base = sharedTestbed().dohUrl();
  CurlHttpsClient client(trustingTestbed());
  if (!lookupOnce(io, client, base)) {  // warms the pool
    state.SkipWithError("lookup failed");
    return;
  }
  const auto before = sharedTestbed().dohCounters();
  for (auto _ : state) {
    if (!lookupOnce(io, client, base)) {
      state.SkipWithError("lookup failed");
      return;
    }
  }
  reportPerLookup(state, before);
}
BENCHMARK(DohLookupPooled)->Unit(benchmark::kMicrosecond)->UseRealTime();

void DohLookupFreshClient(benchmark::State& state) {
  asio::io_context io;
  const std::string base = sharedTestbed().dohUrl();
  const auto options = trustingTestbed();
  const auto before = sharedTestbed().dohCounters();
  for (auto _ : state) {
    CurlHttpsClient client(options);
    if (!lookupOnce(io, client, base)) {
      state.SkipWithError("lookup failed");
      return;
    }
  }
  reportPerLookup(state, before);
}
BENCHMARK(DohLookupFreshClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
