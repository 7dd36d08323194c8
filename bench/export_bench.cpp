// Spreadsheet export of a list of users, every column: the cost of one large list export.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "pkg/export/export.h"

namespace {

// Each field is computed from the index alone, so every run exports the same rows. For i = 9 the
// user has id 10, groups 1 and 4 (2 + 9 % 7), code U100009, middle name "M." and no comment text.
std::vector<Rurove::model::User> Users(int n) {
  std::vector<Rurove::model::User> users(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Rurove::model::User& u = users[static_cast<size_t>(i)];
    u.set_id(static_cast<uint32_t>(i + 1));
    u.add_groups_id(1);
    u.add_groups_id(static_cast<uint32_t>(2 + i % 7));
    u.add_groups_name("Company");
    u.add_groups_name("Team " + std::to_string(i % 7));
    u.set_code("U" + std::to_string(100000 + i));
    u.set_number(static_cast<uint32_t>(100000 + i));
    // The sum is worked out in int before it widens: i = 9999 gives 1613833200, which fits in 32
    // bits, but an n far above 100000 would need a 64-bit operand.
    u.mutable_date_start()->set_seconds(1577836800 + i * 3600);
    u.mutable_created_at()->set_seconds(1577836800 + i * 60);
    u.mutable_updated_at()->set_seconds(1714552215 + i);
    u.set_name_first("First" + std::to_string(i));
    u.set_name_middle(i % 3 == 0 ? "M." : "");
    u.set_name_last("Lastname" + std::to_string(i));
    u.set_gender(i % 2 == 0 ? Rurove::model::MALE : Rurove::model::FEMALE);
    u.set_locale("en-US");
    u.set_timezone("Europe/Berlin");
    u.set_enabled(true);
    u.set_type(Rurove::model::NORMAL);
    u.set_comments(i % 10 == 0 ? "badge replaced in 2023" : "");
    u.set_id_card(std::to_string(9000000 + i));
  }
  return users;
}

void BM_ExportUsers(benchmark::State& state) {
  const auto users = Users(static_cast<int>(state.range(0)));
  // Built before the loop, so the timing covers exporter::Proto alone.
  const exporter::Records records = exporter::RecordsOf(users);
  const std::vector<std::string> all;
  int64_t size = 0;
  for (auto _ : state) {
    auto file = exporter::Proto("list.users", Rurove::model::EXCEL, &records, all);
    if (!file) {
      // SkipWithError does not leave the loop by itself; returning also skips the counters below.
      state.SkipWithError(file.error().c_str());
      return;
    }
    size = file->length();
    benchmark::DoNotOptimize(file);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  // An item is one user, so the items per second read as users exported per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportUsers)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
