// Reading a REST body: the time per byte of model::ReadRestBody for bodies of 10^3 to 10^6 keys,
// in objects of as many members as one may have, against the JSON library's own parser into the
// ordered document (what the reader used before, whose key search is linear in the members
// before it). Run: build/bench/bench_body
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Rurove/model/user.pb.h"
#include "model/json_reader.h"

namespace {

constexpr long kMembers = 10000;  // the most one object may have

// {"code":"c","x":[{"k0":0,...},{...}]}: `keys` keys, kMembers to an object.
const std::string& Body(long keys) {
  static std::map<long, std::string> bodies;
  std::string& body = bodies[keys];
  if (!body.empty()) return body;
  body = R"({"code":"c","x":[{)";
  for (long i = 0; i < keys; ++i) {
    if (i % kMembers == 0 && i > 0)
      body += "},{";
    else if (i > 0)
      body += ",";
    body += "\"key" + std::to_string(i) + "\":" + std::to_string(i % 1000);
  }
  body += "}]}";
  return body;
}

void ReadRestBody(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  Rurove::model::User user;
  for (auto _ : state) {
    auto ok = model::ReadRestBody(body, user);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(user);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * body.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void OrderedParse(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * body.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(ReadRestBody)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// A flat object of as many members as one may have: the shape the old search was slowest on.
BENCHMARK(ReadRestBody)->Arg(kMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(OrderedParse)->Arg(1000)->Arg(kMembers)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
