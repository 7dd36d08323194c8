#include "datastore/accesslevel.h"

#include <exception>
#include <string_view>
#include <utility>

#include "datastore/configuration.h"
#include "datastore/user.h"
#include "pkg/config/logger.h"
#include "pkg/sync/connector.h"

namespace datastore {
namespace {

using Rurove::model::AccessLevel;
using Rurove::model::EntityAccessLevel;
using Rurove::model::Query;

// --- Access levels ---

constexpr std::string_view kLevelColumns[] = {"id", "code", "name"};
constexpr std::string_view kLevelWritten[] = {"code", "name"};
constexpr std::string_view kLevelSearch[] = {"code", "name"};
const KnownNames::Table kLevelTables[] = {{"access_level", "", kLevelColumns}};

Family make_level_family() {
  Family f;
  f.fields = kLevelColumns;
  f.from = "FROM access_level";
  f.search = kLevelSearch;
  f.known = KnownNames(kLevelTables, kLevelColumns);
  f.get_sql = SelectWhere(kLevelColumns, "FROM access_level", "", "id = ?");
  f.insert_sql = InsertNamed("access_level", kLevelWritten);
  f.update_sql = UpdateNamed("access_level", kLevelWritten);
  f.delete_sql = "DELETE FROM access_level where id = ?";
  f.scan.all_nullable = true;
  f.texts = FamilyTexts::For("access level", "access level");
  return f;
}

// --- Assignments ---

constexpr std::string_view kAssignmentColumns[] = {"id",       "entity_id",  "access_level_id",
                                                   "position", "date_start", "date_end"};
constexpr std::string_view kAssignmentWritten[] = {"entity_id", "access_level_id", "position", "date_start",
                                                   "date_end"};
constexpr std::string_view kAssignmentSearch[] = {"entity_id", "position"};
const KnownNames::Table kAssignmentTables[] = {{"access_level_entity", "", kAssignmentColumns}};

Family make_assignment_family() {
  Family f;
  f.fields = kAssignmentColumns;
  f.from = "FROM access_level_entity";
  f.search = kAssignmentSearch;
  f.known = KnownNames(kAssignmentTables, kAssignmentColumns);
  f.get_sql = SelectWhere(kAssignmentColumns, "FROM access_level_entity", "", "id = ?");
  f.insert_sql = InsertNamed("access_level_entity", kAssignmentWritten);
  f.update_sql = UpdateNamed("access_level_entity", kAssignmentWritten);
  f.delete_sql = "DELETE FROM access_level_entity where id = ?";
  f.scan.all_nullable = true;
  f.texts = FamilyTexts::For("access level entity", "access level entity");
  f.texts.list = "entityAccessLevel";
  return f;
}

bool timestamp_valid(const google::protobuf::Timestamp& ts) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

// The person's code, by which the outside system knows the person.
void log_push_failure(const EntityAccessLevel& e, std::string_view why) {
  config::log.Errorf(
      "cannot push access level assignment %v (person %v, access level %v) to the online target: "
      "%s",
      e.id(), e.entity_id(), e.access_level_id(), why);
}

// The online push of one stored assignment. Nothing here fails the write. Once both codes
// are read, `stored` carries them (and only them) in `entity` and `access_level`, so the
// writer's answer shows what went out, also when the target then refuses it.
void push(Executor& db, EntityAccessLevel& stored) {
  try {
    auto target = Actions(db);
    if (!target) return log_push_failure(stored, target.error().text);
    if (*target == nullptr) return;
    // From here on the target closes when it goes out of scope, whatever happens.
    auto person = GetUserCodeByID(db, stored.entity_id());
    if (!person) return log_push_failure(stored, person.error().text);
    auto level = GetAccessLevelCodeByID(db, stored.access_level_id());
    if (!level) return log_push_failure(stored, level.error().text);

    stored.clear_entity();
    stored.clear_access_level();
    stored.mutable_entity()->set_code(std::move(*person));
    stored.mutable_access_level()->set_code(std::move(*level));
    if (auto r = (*target)->SetEntityAccessLevel(stored); !r) log_push_failure(stored, r.error().text());
  } catch (const std::exception& e) {
    log_push_failure(stored, e.what());
  } catch (...) {
    log_push_failure(stored, "unknown exception");
  }
}

}  // namespace

const Family& AccessLevelFamily() {
  static const Family f = make_level_family();
  return f;
}

const Family& EntityAccessLevelFamily() {
  static const Family f = make_assignment_family();
  return f;
}

// --- Access levels ---

Result<Page<AccessLevel>> GetAccessLevels(Executor& db, const Query& query) {
  return List<AccessLevel>(db, AccessLevelFamily(), query);
}

Result<AccessLevel> GetAccessLevel(Executor& db, std::uint32_t id) {
  return Get<AccessLevel>(db, AccessLevelFamily(), id);
}

Result<AccessLevel> CreateOrUpdateAccessLevel(Executor& db, AccessLevel a, std::optional<std::uint32_t> id) {
  if (auto s = Write(db, AccessLevelFamily(), a, id); !s) return std::unexpected(std::move(s.error()));
  return a;
}

Result<AccessLevel> SetAccessLevel(Executor& db, AccessLevel a) {
  return CreateOrUpdateAccessLevel(db, std::move(a), std::nullopt);
}

Result<AccessLevel> UpdateAccessLevel(Executor& db, AccessLevel a, std::uint32_t id) {
  return CreateOrUpdateAccessLevel(db, std::move(a), id);
}

Status DeleteAccessLevel(Executor& db, std::uint32_t id) { return Delete(db, AccessLevelFamily(), id); }

Result<std::string> GetAccessLevelCodeByID(Executor& db, std::uint32_t id) {
  const std::string& context = AccessLevelFamily().texts.row;
  auto row = db.QueryRow("SELECT code FROM access_level WHERE id = ?", {Value(id)});
  if (!row) return fail(std::move(row.error()).Wrap(context));
  auto code = row->required<std::string>("code");
  if (!code) return fail(std::move(code.error()).Wrap(context));
  return std::move(*code);
}

// --- Assignments ---

Result<Page<EntityAccessLevel>> GetEntityAccessLevels(Executor& db, const Query& query) {
  return List<EntityAccessLevel>(db, EntityAccessLevelFamily(), query);
}

Result<EntityAccessLevel> GetEntityAccessLevel(Executor& db, std::uint32_t id) {
  return Get<EntityAccessLevel>(db, EntityAccessLevelFamily(), id);
}

Result<EntityAccessLevel> CreateOrUpdateEntityAccessLevel(Executor& db, EntityAccessLevel e,
                                                          std::optional<std::uint32_t> id) {
  // The dates are stored in whole seconds, and the answer says so. A date outside the
  // column's range is written as NULL by the engine.
  if (e.has_date_start() && timestamp_valid(e.date_start())) e.mutable_date_start()->set_nanos(0);
  if (e.has_date_end() && timestamp_valid(e.date_end())) e.mutable_date_end()->set_nanos(0);
  // `entity` and `access_level` are never stored; the answer is the caller's record, with
  // its id and whatever the push put into them.
  EntityAccessLevel row = e;
  row.clear_entity();
  row.clear_access_level();
  if (auto s = Write(db, EntityAccessLevelFamily(), row, id); !s) return std::unexpected(std::move(s.error()));
  e.set_id(row.id());
  push(db, e);
  return e;
}

Result<EntityAccessLevel> SetEntityAccessLevel(Executor& db, EntityAccessLevel e) {
  return CreateOrUpdateEntityAccessLevel(db, std::move(e), std::nullopt);
}

Result<EntityAccessLevel> UpdateEntityAccessLevel(Executor& db, EntityAccessLevel e, std::uint32_t id) {
  return CreateOrUpdateEntityAccessLevel(db, std::move(e), id);
}

Status DeleteEntityAccessLevel(Executor& db, std::uint32_t id) { return Delete(db, EntityAccessLevelFamily(), id); }

// --- The online target ---

Result<std::unique_ptr<syncer::Data>> Actions(Executor& db) {
  Query all;
  all.set_limit(500000);
  auto syncs = GetSyncs(db, all);
  if (!syncs) return fail(std::move(syncs.error()).Wrap("OnlineActions GetSyncs"));

  std::unique_ptr<syncer::Data> target;  // dropped, and so closed, on every early return
  for (const Rurove::model::Synchronization& s : syncs->data) {
    if (!s.enabled()) continue;
    auto source = GetVezDB(db, s.source());
    if (!source) {
      if (source.error().Is(ErrorKind::NoRows)) continue;  // the own store, or gone
      return fail(std::move(source.error()).Wrap("target error"));
    }
    if (source->type() != Rurove::model::MSSQL) continue;
    // Needed to connect: a password that does not open is the failure, with its reason.
    source = GetVezDBToConnect(db, s.source());
    if (!source) return fail(std::move(source.error()).Wrap("target error"));

    auto opened = syncer::OpenDatabase(*source);
    if (!opened) return fail(MakeError(ErrorKind::Connection, opened.error().text()).Wrap("target Open DB"));
    target = std::move(*opened);  // closes the one opened for an earlier definition
  }
  return target;
}

}  // namespace datastore
