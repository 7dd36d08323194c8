// Writing users as REST JSON: our descriptor-driven writer against protobuf's own printer
// (which goes through a binary round trip and a type resolver); and the REST reply of a list of
// 50 work codes, whole, from the message and from its records' wire form as the store gives them.
// Run: build/bench/bench_json
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "Rurove/api/workcodes/workcodes.pb.h"
#include "Rurove/model/user.pb.h"
#include "model/json_writer.h"

namespace {

// Each iteration of the user benchmarks writes this whole list, so their item counts are
// iterations times this number.
constexpr int kUsers = 10000;

// Built on the first call and then shared, so both writers are timed on the very same messages.
// The values depend only on i, which gives the same text lengths in each run.
const std::vector<Rurove::model::User>& Users() {
  static const std::vector<Rurove::model::User> users = [] {
    std::vector<Rurove::model::User> v(kUsers);
    for (int i = 0; i < kUsers; ++i) {
      Rurove::model::User& u = v[i];
      u.set_id(i + 1);
      u.set_code("E-" + std::to_string(100000 + i));
      u.set_number(i + 1000);
      // Names with multi-byte letters and, below, with quotes make the writers handle more than
      // plain ASCII.
      u.set_name_first(i % 3 ? "María José" : "John");
      u.set_name_last(i % 2 ? "O'Connor-\"Smith\"" : "Nguyễn");
      u.set_locale("es-ES");
      u.set_timezone("Europe/Madrid");
      u.set_enabled(i % 5 != 0);
      u.set_gender(static_cast<Rurove::model::Gender>(i % 3));
      u.set_type(Rurove::model::NORMAL);
      u.set_comments(i % 7 ? "" : "badge <lost> & replaced\nsee ticket");
      u.set_id_card("ID" + std::to_string(i * 31));
      u.mutable_created_at()->set_seconds(1700000000 + i);
      u.mutable_updated_at()->set_seconds(1710000000 + i);
      // Whole milliseconds: i = 1234 gives 234,000,000 ns, below the 1,000,000,000 a Timestamp
      // allows. Where i is a multiple of 1000 there is no fraction to write.
      u.mutable_updated_at()->set_nanos(i % 1000 * 1000000);
      u.mutable_date_start()->set_seconds(1704067200);
      // Every fourth user carries 48 equal bytes, the low eight bits of i: i = 260 fills them with
      // 4.
      if (i % 4 == 0) u.set_thumbnail(std::string(48, static_cast<char>(i)));
      for (int g = 0; g < 3; ++g) {
        // Ids wrap within 1 to 40 and the three of one user differ: i = 39 gives 40, 1 and 2.
        const uint32_t gid = static_cast<uint32_t>(1 + (i + g) % 40);
        u.add_groups_id(gid);
        u.add_groups_name("Group " + std::to_string(gid));
        Rurove::model::UserGroup* grp = u.add_groups();
        grp->set_id(gid);
        grp->set_code("g" + std::to_string(gid));
        grp->set_name("Group " + std::to_string(gid));
        grp->set_description("Shift group of the north plant");
        grp->set_parent_id(1);
        grp->mutable_parent()->set_id(1);
        grp->mutable_parent()->set_code("root");
        grp->mutable_parent()->set_name("Everyone");
      }
    }
    return v;
  }();
  return users;
}

// As the seed and bench/rurove_server.sh's rurove_workcodes leave them.
Rurove::api::workcodes::GetWorkcodesResponse Workcodes() {
  Rurove::api::workcodes::GetWorkcodesResponse r;
  // One more than the records added below, as in a page of a longer list: the total is not the
  // size of data.
  r.set_total(51);
  for (int i = 0; i < 50; ++i) {
    Rurove::model::Workcode* w = r.add_data();
    w->set_id(i + 1);
    w->set_code(i == 0 ? "000" : "W" + std::to_string(i));
    w->set_number(i);
    w->set_name(i == 0 ? "Work" : "Work code " + std::to_string(i));
    if (i == 0) w->set_color("000000");
    if (i == 0) w->set_type(Rurove::model::PRODUCTIVE);
  }
  return r;
}

void BM_OursRestWorkcodes(benchmark::State& state) {
  const auto list = Workcodes();
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh text each time, as each reply has its own.
    auto out = model::WriteJson(list);
    if (!out) state.SkipWithError("write failed");
    bytes += out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

// The same reply as the store gives it: the total as a message, the records as their wire form.
void BM_OursRestWorkcodesWire(benchmark::State& state) {
  auto records = Workcodes();
  Rurove::api::workcodes::GetWorkcodesResponse head;
  head.set_total(records.total());
  // The total travels in head alone; left here, it would be serialized into the tail a second
  // time.
  records.clear_total();
  // Serialized once before the timed loop, so the figure holds only the writing of JSON from the
  // wire bytes.
  const std::string tail = records.SerializeAsString();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (!model::AppendJson(out, head, tail, model::kRestJson)) state.SkipWithError("write failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void Ours(benchmark::State& state, const model::JsonWriteOptions& options) {
  const auto& users = Users();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& u : users) {
      // AppendJson adds to the end, so without this the text would pile up over the users and
      // bytes would count earlier ones again. The reused string also spares most allocations.
      out.clear();
      if (!model::AppendJson(out, u, options)) state.SkipWithError("write failed");
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_OursRest(benchmark::State& state) { Ours(state, model::kRestJson); }
void BM_OursRecord(benchmark::State& state) { Ours(state, model::kRecordJson); }

void BM_ProtobufRest(benchmark::State& state) {
  const auto& users = Users();
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer leaves out primitive fields at their default, such as enabled of
  // every fifth user, and would have less to write.
  options.always_print_primitive_fields = true;
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& u : users) {
      out.clear();
      if (!google::protobuf::util::MessageToJsonString(u, &out, options).ok()) state.SkipWithError("write failed");
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// main finds this benchmark and the next by their exact names. An argument or a fixed iteration
// count would add a suffix to the name, and the closing ratio would not be printed.
BENCHMARK(BM_OursRest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtobufRest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursRestWorkcodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursRestWorkcodesWire)->Unit(benchmark::kMicrosecond);

// Keeps the time of each run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour codes only go to a terminal, so that output sent to a file or pipe stays plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as mean and median are passed over. With repetitions under one name, the
      // last run replaces the earlier ones.
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    // The base class prints the usual table; this override only listens in.
    ConsoleReporter::ReportRuns(runs);
  }
  // Real time per iteration by benchmark name, in the unit the benchmark was registered with. The
  // ratio in main needs both of its entries in the same unit.
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the list up front, before any benchmark starts.
  Users();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("BM_OursRest");
  auto theirs = reporter.times.find("BM_ProtobufRest");
  // A filter on the command line can leave out either benchmark, and then there is no ratio to
  // print. The last test keeps the division from a zero time. With 20 ms for ours and 50 ms for
  // protobuf, the line ends in 2.50x.
  if (ours != reporter.times.end() && theirs != reporter.times.end() && ours->second > 0) {
    std::printf("\n%d users, REST form: ours %.2f ms, protobuf %.2f ms; protobuf / ours = %.2fx\n", kUsers,
                ours->second, theirs->second, theirs->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
