#include "api/reports/reports.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Rurove/api/reports/reports.pb.h"
#include "api/record/record.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "pkg/cooker/cooker.h"
#include "pkg/cooker/export.h"
#include "pkg/server/dispatcher.h"

namespace api::reports {
namespace {

namespace rm = Rurove::model;

constexpr std::string_view kService = "reports.Reports";

// Both methods: the report over the caller's group scope (which the store keeps apart from the
// client's filters, so no "OR" of the client widens it), then `total` with the page's rows or,
// for any export kind, the spreadsheet of that page instead.
template <class Reply, auto Report, auto Export>
[[nodiscard]] grpc::Status Answer(server::Call& call, datastore::Store& store, const rm::Query& request, Reply& reply,
                                  std::string_view file_name) {
  if (auto missing = record::NoCaller(call)) return *missing;
  rm::Query query = request;
  std::optional<exporter::Turn> turn;
  if (query.export_() != rm::NO_EXPORT) {
    auto got = record::ExportTurn(call);
    if (!got) return got.error();
    turn = std::move(*got);
  }
  const datastore::Scope scope = datastore::GroupScope(call.caller->permissions);
  if constexpr (std::is_same_v<Reply, ::reports::GetSummariesResponse>) {
    // The summaries go into the sheet as they are cooked: a month of a whole site holds no rows.
    if (query.export_() != rm::NO_EXPORT) {
      auto made = cooker::SummaryExportOf(&store.db(), query, scope, file_name);
      if (!made) return record::FromStore(made.error());
      reply.set_total(made->total);
      *reply.mutable_export_() = std::move(made->file);
      return grpc::Status::OK;
    }
  }
  auto page = Report(&store.db(), query, scope);
  if (!page) return record::FromStore(page.error());
  reply.set_total(page->total);
  if (query.export_() == rm::NO_EXPORT) {
    for (auto& row : page->data) reply.mutable_data()->Add(std::move(row));
    return grpc::Status::OK;
  }
  auto file = Export(file_name, page->data);
  if (!file) return record::FromStore(file.error());
  *reply.mutable_export_() = std::move(*file);
  return grpc::Status::OK;
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using PresentsReply = ::reports::GetPresentsResponse;
  using SummariesReply = ::reports::GetSummariesResponse;
  record::Method<rm::Query, PresentsReply>(
      dispatcher, store, kService, "GetPresents",
      [](server::Call& call, datastore::Store& s, const rm::Query& q, PresentsReply& r) {
        return Answer<PresentsReply, &cooker::Present, &cooker::PresentsExport>(call, s, q, r, "report.presents");
      });
  record::Method<rm::Query, SummariesReply>(
      dispatcher, std::move(store), kService, "GetSummaries",
      [](server::Call& call, datastore::Store& s, const rm::Query& q, SummariesReply& r) {
        return Answer<SummariesReply, &cooker::Summary, &cooker::SummaryExport>(call, s, q, r, "report.summaries");
      });
}

}  // namespace api::reports
