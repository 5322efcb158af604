// The route decision over allowed-sites lists of 10, 1,000 and 100,000
// patterns, for a host that the last pattern matches (the whole list is
// walked) and for one that no pattern matches. The reference in the same run
// is the bare loop over the list with the same comparisons and no lock, so
// the figures show what the policy adds to the walk itself.
#include "central/routing_policy.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using vexa::central::RoutingPolicy;

std::vector<std::string> patterns(int64_t count) {
  std::vector<std::string> list;
  for (int64_t i = 0; i < count; ++i) {
    list.push_back(i % 2 == 0 ? "*.site" + std::to_string(i) + ".example"
                              : "host" + std::to_string(i) + ".example");
  }
  return list;
}

std::string lastHost(int64_t count) {
  const int64_t last = count - 1;
  return last % 2 == 0 ? "www.site" + std::to_string(last) + ".example"
                       : "host" + std::to_string(last) + ".example";
}

void IsHostAllowed(benchmark::State& state, bool matches) {
  RoutingPolicy policy([] { return vexa::Result<vexa::central::TextList>(vexa::Error("unused")); });
  policy.setAllowedSites(patterns(state.range(0)));
  const std::string host = matches ? lastHost(state.range(0)) : "nowhere.test";
  for (auto _ : state) benchmark::DoNotOptimize(policy.isHostAllowed(host));
  state.SetItemsProcessed(state.iterations());
}

void BareWalk(benchmark::State& state) {
  const auto list = patterns(state.range(0));
  const std::string host = lastHost(state.range(0));
  for (auto _ : state) {
    bool found = false;
    for (const auto& p : list) {
      if (host == p || (p.size() >= 2 && p[0] == '*' && p[1] == '.' &&
                        std::string_view(host).ends_with(std::string_view(p).substr(1)))) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(IsHostAllowed, last_pattern_matches, true)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(IsHostAllowed, nothing_matches, false)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BareWalk)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK_MAIN();
