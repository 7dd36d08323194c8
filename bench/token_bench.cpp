// A token check: one valid bearer token verified by the server's check (decode, claims, HMAC-SHA256
// under the server's key, constant-time compare), on one thread and on several. Run it on two
// trees side by side and compare the checks a second.
//
//   build/bench/bench_token [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <string>

#include "model/context.h"
#include "pkg/server/token.h"

namespace {

constexpr std::string_view kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
constexpr std::int64_t kNow = 1700000000;

void TokenCheckOfAValidToken(benchmark::State& state) {
  const auto token = server::IssueTokenAt("42", kKey, kNow);
  if (!token) {
    state.SkipWithError(token.error().c_str());
    return;
  }
  const server::TokenCheck check("Bearer", std::string(kKey), [] { return kNow + 1; });
  const std::string header = "Bearer " + *token;
  for (auto _ : state) {
    model::Context context;
    auto status = check.Check(header, context);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(context);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TokenCheckOfAValidToken)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
