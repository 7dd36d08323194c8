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

constexpr std::string_view kLevelSearch[] = {"code", "name"};

Family make_level_family() {
  Family f = TableFamily({AccessLevel::descriptor(), "access_level", "access level", "access level"});
  f.search = kLevelSearch;
  f.scan.all_nullable = true;
  return f;
}

// --- Assignments ---

constexpr std::string_view kAssignmentSearch[] = {"entity_id", "position"};
// The list joins the assigned person's memberships for the caller's group scope; its rows stay
// one per assignment (grouped by its id), and a bare "id" is the assignment's.
constexpr std::string_view kAssignmentFields[] = {
    "access_level_entity.id", "entity_id", "access_level_id", "position", "date_start", "date_end"};
constexpr Join kAssignmentJoinList[] = {
    MembershipJoin("LEFT JOIN identity_group_map ON access_level_entity.entity_id = identity_group_map.identity_id",
                   ""),
    kMembershipGroupJoin,
};
const std::string kAssignmentJoins = JoinText(kAssignmentJoinList);
constexpr std::string_view kScopeColumns[] = {"id", "pid"};
constexpr std::string_view kOwnColumns[] = {"id"};
const KnownNames::Table kAssignmentJoined[] = {{"identity_group", "", kScopeColumns}};

// The person and the level, read through the joins.
constexpr std::string_view kAssignmentNotStored[] = {"entity", "access_level"};

Family make_assignment_family() {
  Family f = TableFamily({EntityAccessLevel::descriptor(), "access_level_entity", "access level entity",
                          "access level entity", false, kAssignmentJoined, kAssignmentFields, kAssignmentNotStored});
  f.joins = kAssignmentJoins;
  f.join_list = kAssignmentJoinList;
  f.own_columns = kOwnColumns;
  f.search = kAssignmentSearch;
  f.scan.all_nullable = true;
  f.scopable = true;
  f.texts.list = "entityAccessLevel";
  return f;
}

bool timestamp_valid(const google::protobuf::Timestamp& ts) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

// Locks the level's row until the transaction ends (MySQL; a SQLite transaction holds the
// database's write lock from its start): an assignment's foreign key reads that row, so
// writes that name the level wait for each other and for its delete. Answers whether it is
// there.
Result<bool> lock_level(Executor& tx, std::uint32_t id, std::string_view context) {
  std::string sql = "SELECT id FROM access_level WHERE id = ?";
  if (tx.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto rows = tx.Query(sql, {Value(id)});
  if (!rows) return fail(std::move(rows.error()).Wrap(context));
  return !rows->empty();
}

std::string push_failure_text(const EntityAccessLevel& e, std::string_view why) {
  return "cannot push access level assignment " + std::to_string(e.id()) + " (person " + std::to_string(e.entity_id()) +
         ", access level " + std::to_string(e.access_level_id()) + ") to the online target: " + std::string(why);
}

// The online push of one stored assignment: the failure's cause, or nullopt when it went out
// or there is no target. Once both codes are read, `stored` carries them (and only them) in
// `entity` and `access_level`, so the writer's answer shows what went out, also when the
// target then refuses it.
std::optional<std::string> push(Executor& db, EntityAccessLevel& stored) {
  try {
    auto target = Actions(db);
    if (!target) return std::move(target.error().text);
    if (*target == nullptr) return std::nullopt;
    // From here on the target closes when it goes out of scope, whatever happens.
    auto person = GetUserCodeByID(db, stored.entity_id());
    if (!person) return std::move(person.error().text);
    auto level = GetAccessLevelCodeByID(db, stored.access_level_id());
    if (!level) return std::move(level.error().text);

    stored.clear_entity();
    stored.clear_access_level();
    stored.mutable_entity()->set_code(std::move(*person));
    stored.mutable_access_level()->set_code(std::move(*level));
    if (auto r = (*target)->SetEntityAccessLevel(stored); !r) return r.error().text();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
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

Status DeleteUnassignedAccessLevel(Executor& db, std::uint32_t id) {
  const std::string context = WithId(AccessLevelFamily().texts.remove, id);
  return db.Write(
      [&](Executor& tx) -> Status {
        auto there = lock_level(tx, id, context);
        if (!there) return fail(std::move(there.error()));
        if (!*there) return {};
        auto count =
            tx.QueryRow("SELECT COUNT(*) AS n FROM access_level_entity WHERE access_level_id = ?", {Value(id)});
        if (!count) return fail(std::move(count.error()).Wrap(context));
        auto n = count->required<std::int64_t>("n");
        if (!n) return fail(std::move(n.error()).Wrap(context));
        if (*n > 0) return fail(ErrorKind::InUse, context + ": " + std::to_string(*n) + " assignments name it");
        return Delete(tx, AccessLevelFamily(), id);
      },
      context, context);
}

Result<std::string> GetAccessLevelCodeByID(Executor& db, std::uint32_t id) {
  const std::string& context = AccessLevelFamily().texts.row;
  auto row = db.QueryRow("SELECT code FROM access_level WHERE id = ?", {Value(id)});
  if (!row) return fail(std::move(row.error()).Wrap(context));
  auto code = row->required<std::string>("code");
  if (!code) return fail(std::move(code.error()).Wrap(context));
  return std::move(*code);
}

// --- Assignments ---

Result<EntityAccessLevel> WriteEntityAccessLevel(Executor& db, EntityAccessLevel e, std::optional<std::uint32_t> id,
                                                 std::optional<std::string>& push_failure) {
  push_failure.reset();
  // The dates are stored in whole seconds, and the answer says so. A date outside the
  // column's range is written as NULL by the engine.
  if (e.has_date_start() && timestamp_valid(e.date_start())) e.mutable_date_start()->set_nanos(0);
  if (e.has_date_end() && timestamp_valid(e.date_end())) e.mutable_date_end()->set_nanos(0);
  // `entity` and `access_level` are never stored; the answer is the caller's record, with
  // its id and whatever the push put into them.
  EntityAccessLevel row = e;
  row.clear_entity();
  row.clear_access_level();
  if (id) {
    if (auto s = Write(db, EntityAccessLevelFamily(), row, id); !s) return std::unexpected(std::move(s.error()));
  } else {
    // A create that repeats a person's level rewrites that assignment (a client that retries
    // a create makes no second row).
    const std::string& context = EntityAccessLevelFamily().texts.create;
    auto written = db.Write(
        [&](Executor& tx) -> Status {
          if (auto locked = lock_level(tx, row.access_level_id(), context); !locked)
            return fail(std::move(locked.error()));
          auto same = tx.Query(
              "SELECT id FROM access_level_entity WHERE entity_id = ? AND access_level_id = ? ORDER BY id LIMIT 1",
              {Value(row.entity_id()), Value(row.access_level_id())});
          if (!same) return fail(std::move(same.error()).Wrap(context));
          std::optional<std::uint32_t> target;
          if (!same->empty()) {
            auto found = same->front().required<std::uint32_t>("id");
            if (!found) return fail(std::move(found.error()).Wrap(context));
            target = *found;
          }
          return Write(tx, EntityAccessLevelFamily(), row, target);
        },
        context, context);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  e.set_id(row.id());
  push_failure = push(db, e);
  return e;
}

Result<EntityAccessLevel> CreateOrUpdateEntityAccessLevel(Executor& db, EntityAccessLevel e,
                                                          std::optional<std::uint32_t> id) {
  std::optional<std::string> push_failure;
  auto written = WriteEntityAccessLevel(db, std::move(e), id, push_failure);
  if (written && push_failure) config::log.Error(push_failure_text(*written, *push_failure));
  return written;
}

// --- The online target ---

Result<std::unique_ptr<syncer::Data>> Actions(Executor& db) {
  Query all;
  all.set_limit(500000);
  auto syncs = GetSyncs(db, all);
  if (!syncs) return fail(std::move(syncs.error()).Wrap("OnlineActions GetSyncs"));

  // Only the connection that is answered is opened, so an earlier definition that cannot be
  // reached neither delays nor fails the push.
  std::optional<std::uint32_t> chosen;
  for (const Rurove::model::Synchronization& s : syncs->data) {
    if (!s.enabled()) continue;
    auto source = GetVezDB(db, s.source());
    if (!source) {
      if (source.error().Is(ErrorKind::NoRows)) continue;  // the own store, or gone
      return fail(std::move(source.error()).Wrap("target error"));
    }
    if (source->type() == Rurove::model::MSSQL) chosen = s.source();
  }
  std::unique_ptr<syncer::Data> target;
  if (!chosen) return target;
  // Needed to connect: a password that does not open is the failure, with its reason.
  auto source = GetVezDBToConnect(db, *chosen);
  if (!source) return fail(std::move(source.error()).Wrap("target error"));
  auto opened = syncer::OpenDatabase(*source);
  if (!opened) return fail(MakeError(ErrorKind::Connection, opened.error().text()).Wrap("target Open DB"));
  target = std::move(*opened);
  return target;
}

}  // namespace datastore
