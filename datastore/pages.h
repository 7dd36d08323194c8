// Walks every record a list selects, a page at a time, for the few places that must reach all
// of them (a push to every terminal, every work code to a terminal) rather than one page.
//
//   auto walked = datastore::ForEachPage<Device>(
//       [&](const Query& q) { return GetDevices(db, q, scope); }, query, "device.id", 100,
//       [&](const Device& d) { send(d); return true; });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "Rurove/model/query.pb.h"
#include "datastore/error.h"
#include "datastore/family.h"

namespace datastore {

// Pages of `page` records in ascending order of `id_column` (the list's name for the record's
// id), each starting after the last id seen, so that records written or removed meanwhile
// neither repeat nor push others out of reach. `query` keeps its own filters; its sorters,
// start and limit are replaced. `visit` answering false ends the walk early (success).
template <class M, class List>
Status ForEachPage(const List& list, Rurove::model::Query query, std::string_view id_column, std::uint32_t page,
                   const std::function<bool(const M&)>& visit) {
  query.clear_sorters();
  query.clear_start();
  query.clear_page();
  query.set_limit(page);
  Rurove::model::Sort& by_id = *query.add_sorters();
  by_id.set_property(std::string(id_column));
  by_id.set_direction("ASC");
  Rurove::model::Filter& after = *query.add_filters();
  after.set_property(std::string(id_column));
  after.set_operator_(">");
  std::uint32_t last = 0;
  for (;;) {
    after.set_value(std::to_string(last));
    Result<Page<M>> got = list(std::as_const(query));
    if (!got) return std::unexpected(std::move(got.error()));
    for (const M& record : got->data) {
      if (!visit(record)) return {};
      last = record.id();
    }
    if (got->data.size() < page || got->data.empty()) return {};
  }
}

}  // namespace datastore
