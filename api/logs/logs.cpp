#include "api/logs/logs.h"

#include <memory>
#include <utility>

#include "Rurove/model/log.pb.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/log.h"
#include "datastore/logwriting.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "pkg/cooker/export.h"
#include "pkg/server/dispatcher.h"

namespace api::logs {
namespace {

namespace rm = Rurove::model;

// A log belongs to the person whose number it carries; it lies within the caller's reach as
// that person does. Punches feed payroll, so a caller limited to its groups reads, writes and
// deletes only the punches of its own people.
datastore::Result<bool> Within(const model::Caller& caller, datastore::Executor& db, const rm::Log& log) {
  return datastore::PersonNumberWithinScope(db, caller.permissions, log.entity());
}

// A log written for a person outside the caller's groups answers as a missing person would.
[[nodiscard]] grpc::Status CheckPerson(server::Call& call, datastore::Executor& db, rm::Log& log, const rm::Log*) {
  if (auto missing = record::NoCaller(call)) return *missing;
  auto inside = Within(*call.caller, db, log);
  if (!inside) return record::FromStore(inside.error());
  if (!*inside) return record::NotFound(record::person::kPersonNotFound);
  return grpc::Status::OK;
}

// A new log's write, as every node of a cluster sees it while it runs.
datastore::Result<std::shared_ptr<void>> MarkWriting(datastore::Store& store) {
  auto held = store.log_writes().Begin();
  if (!held) return std::unexpected(std::move(held.error()));
  return std::make_shared<datastore::LogWrites::Held>(std::move(*held));
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::Log>{
                       .service = "Rurove.api.logs.Logs",
                       .store = record::FamilyOps<rm::Log, &datastore::LogFamily>(
                           {.write = &datastore::CreateOrUpdateLog, .creating = MarkWriting}),
                       .not_found = "Log not found",
                       .export_name = "list.logs",
                       // A log names its terminal by code: a caller writes logs only of terminals it reaches.
                       .rights = {.key = "logs", .scoping = record::Scoping::Person, .written_device = "data.device"},
                       .hooks = {.scope = record::person::Scope,
                                 .within = Within,
                                 .before_write = CheckPerson,
                                 .export_with = cooker::LogExportEach},
                       .outside_delete = record::OutsideDelete::Nothing,
                   });
}

}  // namespace api::logs
