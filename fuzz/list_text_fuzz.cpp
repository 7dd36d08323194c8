// A list request's sort and filter texts on any bytes: read by the model's readers, then built
// into statements by the store's query builder for a record kind with a join, an alias and
// date and time columns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/querybuilder.h"
#include "model/query_text.h"

namespace {

constexpr std::string_view kEntityCols[] = {"id", "code", "number", "date_start", "created_at"};
constexpr std::string_view kLogCols[] = {"id", "ts", "entity_id", "type"};
constexpr std::string_view kGroupCols[] = {"id", "name", "deleted_at"};
const datastore::KnownNames::Table kTables[] = {
    {"entity", "", kEntityCols},
    {"log", "l", kLogCols},
    {"identity_group", "grp", kGroupCols},
};
constexpr std::string_view kFields[] = {"entity.id", "entity.code", "l.ts as 'log_ts'",
                                        "GROUP_CONCAT(grp.name, '|') as 'groups_names'"};
constexpr std::string_view kSearch[] = {"code", "grp.name"};
constexpr std::string_view kOwn[] = {"id"};

const datastore::KnownNames& Names() {
  static const datastore::KnownNames names(kTables, kFields);
  return names;
}

void Build(std::string_view sort, std::string_view filter, bool scoped) {
  datastore::QueryParams p;
  p.fields = kFields;
  p.from = "FROM entity";
  p.joins = "LEFT JOIN log l ON l.entity_id = entity.id LEFT JOIN identity_group grp ON grp.id = entity.id";
  p.search_fields = kSearch;
  p.own_columns = kOwn;
  p.known = &Names();
  p.query.set_sort(std::string(sort));
  p.query.set_filter(std::string(filter));
  p.query.set_page(3);
  p.query.set_limit(25);
  if (scoped) {
    // The caller's scope takes the same filters: its own path through the builder.
    if (auto f = model::ReadFilterText(filter)) p.scope.emplace(f->begin(), f->end());
  }
  (void)datastore::QueryBuilder(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)model::ReadSortText(text);
  (void)model::ReadFilterText(text);
  Build(text, "", false);
  Build("", text, false);
  Build("", text, true);
  return 0;
}
