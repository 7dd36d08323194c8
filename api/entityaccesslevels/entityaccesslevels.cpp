#include "api/entityaccesslevels/entityaccesslevels.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/accesslevel.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"

namespace api::entityaccesslevels {
namespace {

namespace rm = Rurove::model;

[[nodiscard]] grpc::Status Invalid(std::string_view field, std::string_view why) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(field) + ": " + std::string(why));
}

// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z, what the columns hold.
bool InYears(const google::protobuf::Timestamp& ts) {
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

// Nothing is stored that the database would refuse or silently blank: the person lies within
// the caller's groups, the level exists, and the period is a period.
[[nodiscard]] grpc::Status Check(server::Call& call, datastore::Executor& db, rm::EntityAccessLevel& record,
                                 const rm::EntityAccessLevel*) {
  if (auto missing = record::NoCaller(call)) return *missing;
  auto person = datastore::GetUser(db, record.entity_id());
  if (!person) {
    if (person.error().Is(datastore::ErrorKind::NoRows)) return Invalid("entity_id", "no such person");
    return record::FromStore(person.error());
  }
  auto within = datastore::PersonWithinScope(db, call.caller->permissions, *person);
  if (!within) return record::FromStore(within.error());
  if (!*within) return Invalid("entity_id", "no such person");
  if (auto level =
          datastore::Get<Rurove::model::AccessLevel>(db, datastore::AccessLevelFamily(), record.access_level_id());
      !level) {
    if (level.error().Is(datastore::ErrorKind::NoRows)) return Invalid("access_level_id", "no such access level");
    return record::FromStore(level.error());
  }
  if (record.has_date_start() && !InYears(record.date_start()))
    return Invalid("date_start", "outside the years 1 to 9999");
  if (record.has_date_end() && !InYears(record.date_end())) return Invalid("date_end", "outside the years 1 to 9999");
  if (record.has_date_start() && record.has_date_end() &&
      std::pair{record.date_start().seconds(), record.date_start().nanos()} >
          std::pair{record.date_end().seconds(), record.date_end().nanos()})
    return Invalid("date_start", "after date_end");
  return grpc::Status::OK;
}

// The write, and a failed push as the answer: the assignment is stored, but the grant is not
// in the access-control system, which the caller must know.
// The row takes no lock: nothing is read for it under one (`stored` is null).
datastore::Result<rm::EntityAccessLevel> Write(datastore::Executor& db, rm::EntityAccessLevel e,
                                               std::optional<std::uint32_t> id, const rm::EntityAccessLevel*) {
  std::optional<std::string> push_failure;
  auto written = datastore::WriteEntityAccessLevel(db, std::move(e), id, push_failure);
  if (!written || !push_failure) return written;
  std::string text = "the access level assignment " + std::to_string(written->id()) +
                     " is stored but not written to the access-control system: " + *push_failure;
  config::log.Error(text);
  return std::unexpected(datastore::MakeError(datastore::ErrorKind::Other, std::move(text)));
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<rm::EntityAccessLevel>{
          .service = "Rurove.api.entityaccesslevels.EntityAccessLevels",
          // Its write pushes the stored assignment out and answers a failed push with the
          // assignment kept, so it runs outside a frame's transaction, which would roll that
          // back and hold its locks over the push; the store's write locks what it reads.
          .store =
              [] {
                auto ops =
                    record::FamilyOps<rm::EntityAccessLevel, &datastore::EntityAccessLevelFamily>({.write = &Write});
                ops.lock = nullptr;
                return ops;
              }(),
          .not_found = "EntityAccessLevel not found",
          .rights = {.key = "devices", .scoping = record::Scoping::Person},
          // An assignment belongs to its person: it reaches the caller as far as the person does.
          .hooks = {.scope = record::person::Scope,
                    .within = record::person::Within<rm::EntityAccessLevel, &rm::EntityAccessLevel::entity_id>,
                    .before_write = Check},
      });
}

}  // namespace api::entityaccesslevels
