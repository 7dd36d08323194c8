#include "datastore/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "datastore/columns.h"
#include "datastore/entity.h"
#include "datastore/erpfile.h"
#include "datastore/person.h"
#include "internal/pkg/text/text.h"

namespace datastore {
namespace {

using Rurove::model::Log;

// The parts one after the other, as one list of selected items.
std::vector<std::string_view> concat(std::initializer_list<std::span<const std::string_view>> parts) {
  std::vector<std::string_view> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The log's own columns, qualified: the joined tables have ids, types and time stamps too.
constexpr std::array<std::string_view, 27> kOwnFields = {
    "log.id",         "log.entity",     "log.ts",         "log.timezone",      "log.api",        "log.device",
    "log.type",       "log.event",      "log.event_time", "log.workcode",      "log.in_out",     "log.checked",
    "log.operator",   "log.message",    "log.gps_valid",  "log.gps_indicator", "log.satellites", "log.latitude",
    "log.longitude",  "log.altitude",   "log.speed",      "log.course",        "log.mdcourse",   "log.details",
    "log.created_at", "log.updated_at", "log.deleted_at"};

// The person as the log's nested User; the items own their text here, the lists point at it.
const std::vector<std::string> kPersonText =
    NestedPersonFields(PersonSchema::Store(), "entity", "identity", "identity_detail");
const std::vector<std::string_view> kPersonFields(kPersonText.begin(), kPersonText.end());

// The list shows the person's company category where the single read shows the person's own
// comments.
constexpr std::array<std::string_view, 1> kCategoryAsComments = {
    "identity_company_category.name as 'identity_detail.comments'"};
constexpr std::array<std::string_view, 1> kOwnComments = {"identity.comments as 'identity_detail.comments'"};

constexpr std::array<std::string_view, 7> kListDeviceFields = {
    "device.id as 'device_detail.id'",         "device.code as 'device_detail.code'",
    "device.name as 'device_detail.name'",     "device.connection as 'device_detail.connection'",
    "device.driver as 'device_detail.driver'", "device.in_out as 'device_detail.in_out'",
    "device.type as 'device_detail.type'"};

constexpr std::array<std::string_view, 16> kGetDeviceFields = {
    "device.id as 'device_detail.id'",
    "device.group_id as 'device_detail.group_id'",
    "device.code as 'device_detail.code'",
    "device.name as 'device_detail.name'",
    "device.description as 'device_detail.description'",
    "device.connection as 'device_detail.connection'",
    "device.driver as 'device_detail.driver'",
    "device.ip as 'device_detail.ip'",
    "device.port as 'device_detail.port'",
    "device.timezone as 'device_detail.timezone'",
    "device.in_out as 'device_detail.in_out'",
    "device.type as 'device_detail.type'",
    "device.last_connection as 'device_detail.last_connection'",
    "device.created_at as 'device_detail.created_at'",
    "device.updated_at as 'device_detail.updated_at'",
    "device.deleted_at as 'device_detail.deleted_at'"};

constexpr std::array<std::string_view, 10> kWorkcodeFields = {"workcode.id as 'workcode_detail.id'",
                                                              "workcode.code as 'workcode_detail.code'",
                                                              "workcode.number as 'workcode_detail.number'",
                                                              "workcode.name as 'workcode_detail.name'",
                                                              "workcode.color as 'workcode_detail.color'",
                                                              "workcode.event as 'workcode_detail.event'",
                                                              "workcode.type as 'workcode_detail.type'",
                                                              "workcode.in_device as 'workcode_detail.in_device'",
                                                              "workcode.open_relay as 'workcode_detail.open_relay'",
                                                              "workcode.description as 'workcode_detail.description'"};

const auto kListFields = concat({kOwnFields, kPersonFields, kCategoryAsComments, kListDeviceFields, kWorkcodeFields});
// A report names each person's identity card as well.
constexpr std::array<std::string_view, 1> kIdCard = {"identity.id_card as 'identity_detail.id_card'"};
// Among the person's columns, so that the row's wire form writes the person's record at once.
const auto kReportFields =
    concat({kOwnFields, kPersonFields, kIdCard, kCategoryAsComments, kListDeviceFields, kWorkcodeFields});
const auto kGetFields = concat({kOwnFields, kPersonFields, kOwnComments, kGetDeviceFields, kWorkcodeFields});
// What cooking reads of a report's log (ReportRowReader::Punch and Person), and no more.
constexpr std::array<std::string_view, 12> kPunchFields = {"log.id",
                                                           "log.ts",
                                                           "log.in_out",
                                                           "log.workcode",
                                                           "workcode.event as 'workcode_detail.event'",
                                                           "entity.id as 'identity_detail.id'",
                                                           "entity.code as 'identity_detail.code'",
                                                           "entity.number as 'identity_detail.number'",
                                                           "identity.name_first as 'identity_detail.name_first'",
                                                           "identity.name_middle as 'identity_detail.name_middle'",
                                                           "identity.name_last as 'identity_detail.name_last'",
                                                           "identity.id_card as 'identity_detail.id_card'"};
const auto kReportPunchFields = concat({kPunchFields});
// The tables those fields need. Without the person's groups no join multiplies the rows. The
// persons come first, in number order, and each one's logs by log(entity, ts), which gives them
// in the report's order: SQLite (for which CROSS JOIN fixes the order) then sorts nothing, where
// the month's logs sorted as a whole grew faster than the persons. The log's person is joined in
// kPunchMatch; a report has nobody to put a log without one under.
constexpr std::string_view kPunchFrom = "FROM entity CROSS JOIN log";
constexpr std::string_view kPunchJoins =
    "LEFT JOIN identity ON entity.id = identity.id "
    "LEFT JOIN workcode ON log.workcode = workcode.number";
constexpr std::string_view kPunchMatch = "log.entity = entity.number";

// Whether every filter names only the tables of kPunchJoins ("#search" looks at the person's).
bool PunchJoinsServe(const Rurove::model::Query& query, const Scope& scope) {
  const auto served = [](const Rurove::model::Filter& f) {
    const std::string_view p = f.property();
    if (p == "#search") return true;
    for (std::string_view table : {"log.", "entity.", "identity.", "workcode."})
      if (p.starts_with(table)) return true;
    return false;
  };
  if (!query.filter().empty()) return false;
  if (!std::ranges::all_of(query.filters(), served)) return false;
  return !scope || std::ranges::all_of(*scope, served);
}

// Every detail is a left join, so a detail without a record (a work code deleted afterwards)
// reads as empty and never breaks a list; a log whose person or terminal has no record is left
// out of the list by kListed instead.
// Each detail is found by a unique key; only the person's groups multiply the rows.
constexpr Join kJoinList[] = {
    {"LEFT JOIN entity ON log.entity = entity.number", "entity", ""},
    {"LEFT JOIN identity ON entity.id = identity.id", "identity", "entity"},
    {"LEFT JOIN device ON log.device = device.code", "device", ""},
    {"LEFT JOIN identity_company ON entity.id = identity_company.id", "identity_company", "entity"},
    {"LEFT JOIN identity_company_category ON identity_company.category_id = identity_company_category.id",
     "identity_company_category", "identity_company"},
    {"LEFT JOIN device_group ON device.group_id = device_group.id", "device_group", "device"},
    {"LEFT JOIN workcode ON log.workcode = workcode.number", "workcode", ""},
    MembershipJoin("LEFT JOIN identity_group_map ON identity.id = identity_group_map.identity_id", "identity"),
    kMembershipGroupJoin,
};
const std::string kListJoins = JoinText(kJoinList);
constexpr std::string_view kGetJoins =
    "LEFT JOIN entity ON log.entity = entity.number "
    "LEFT JOIN identity ON entity.id = identity.id "
    "LEFT JOIN device ON log.device = device.code "
    "LEFT JOIN device_group ON device.group_id = device_group.id "
    "LEFT JOIN workcode ON log.workcode = workcode.number";
// The list and its count hold only logs whose person (entity and identity) and terminal exist.
// Subqueries of their own, so that the condition needs none of the list's joins.
constexpr std::string_view kListed =
    "EXISTS (SELECT 1 FROM entity AS listed_entity INNER JOIN identity AS listed_identity "
    "ON listed_identity.id = listed_entity.id WHERE listed_entity.number = log.entity) "
    "AND EXISTS (SELECT 1 FROM device AS listed_device WHERE listed_device.code = log.device)";
constexpr std::string_view kSearch[] = {"entity.code",          "entity.number",      "identity.name_first",
                                        "identity.name_middle", "identity.name_last", "identity.id_card"};

// The joined tables, for the filters and sorts the list accepts.
const KnownNames::Table kJoined[] = {
    AllColumns("entity"),
    AllColumns("identity"),
    AllColumns("device"),
    AllColumns("identity_company"),
    AllColumns("identity_company_category"),
    AllColumns("device_group"),
    AllColumns("workcode"),
    AllColumns("identity_group_map"),
    AllColumns("identity_group"),
};

// Every read hands back all four details, operator_detail (which nothing fills) included.
Status complete_details(const Row&, google::protobuf::Message& msg) {
  auto* l = google::protobuf::DynamicCastToGenerated<Log>(&msg);
  if (l == nullptr) return fail(ErrorKind::Conversion, "not a log: " + msg.GetTypeName());
  l->mutable_identity_detail();
  l->mutable_device_detail();
  l->mutable_workcode_detail();
  l->mutable_operator_detail();
  return {};
}

// Logs are never soft-deleted.
Status bind_log(const google::protobuf::Message&, Params& params) {
  params.set("deleted_at", Value());
  return {};
}

// The details of the person, the device, the work code and the operator, read through the joins.
constexpr std::string_view kNotStored[] = {"identity_detail", "device_detail", "workcode_detail", "operator_detail"};

Family make_family() {
  Family f = TableFamily({Log::descriptor(), "log", "log", "logs", false, kJoined, kListFields, kNotStored});
  f.joins = kListJoins;
  f.join_list = kJoinList;
  f.search = kSearch;
  f.condition = kListed;
  f.get_sql = SelectWhere(kGetFields, f.from, kGetJoins, "log.id = ?");
  // Only the id and the person's number are always there; a detail that its join did not find
  // is all NULL and reads as an empty record.
  f.scan.nullable = {"ts",
                     "timezone",
                     "api",
                     "device",
                     "type",
                     "event",
                     "event_time",
                     "workcode",
                     "in_out",
                     "checked",
                     "operator",
                     "message",
                     "gps_valid",
                     "gps_indicator",
                     "satellites",
                     "latitude",
                     "longitude",
                     "altitude",
                     "speed",
                     "course",
                     "mdcourse",
                     "details",
                     "created_at",
                     "updated_at",
                     "deleted_at",
                     "identity_detail.*",
                     "device_detail.*",
                     "workcode_detail.*"};
  f.update_sets_message_id = false;
  f.scopable = true;
  f.after_read = complete_details;
  f.bind = bind_log;
  return f;
}

Value stamp_value(const google::protobuf::Timestamp& ts, bool present) {
  if (!present) return Value();
  auto t = ToDateTime(ts);  // outside years 1..9999: NULL, as the single write does
  return t ? Value(*t) : Value();
}

// The values of kWritten for one log of a batch: what the single write binds for the same
// message, taken straight from the fields because a batch does it once per log.
void batch_row(const Log& l, const Value& now, std::vector<Value>& out) {
  out.clear();
  out.emplace_back(l.entity());
  out.push_back(stamp_value(l.ts(), l.has_ts()));
  out.emplace_back(l.timezone());
  out.emplace_back(static_cast<int>(l.api()));
  out.emplace_back(l.device());
  out.emplace_back(static_cast<int>(l.type()));
  out.emplace_back(static_cast<int>(l.event()));
  out.emplace_back(l.event_time());
  out.emplace_back(l.workcode());
  out.emplace_back(static_cast<int>(l.in_out()));
  out.emplace_back(l.checked());
  out.emplace_back(l.operator_());
  out.emplace_back(l.message());
  out.emplace_back(static_cast<int>(l.gps_valid()));
  out.emplace_back(static_cast<int>(l.gps_indicator()));
  out.emplace_back(l.satellites());
  out.emplace_back(l.latitude());
  out.emplace_back(l.longitude());
  out.emplace_back(l.altitude());
  out.emplace_back(l.speed());
  out.emplace_back(l.course());
  out.emplace_back(l.mdcourse());
  out.emplace_back(l.details());
  out.push_back(now);  // created_at
  out.push_back(now);  // updated_at
  out.emplace_back();  // deleted_at
}

// The latest `ts` of a result row, the Unix epoch when there is none.
Result<DateTime> latest(const Row& row) {
  const Value* v = row.find("ts");
  if (v == nullptr)
    return fail(Error{ErrorKind::Conversion, "the result has no column \"ts\""}.Wrap(LogFamily().texts.row));
  if (v->is_null()) return DateTime{};
  auto t = ConvertValue<DateTime>(*v, "ts");
  if (!t) return WrapError(t, "cannot parse date");
  return t->value_or(DateTime{});
}

}  // namespace

const Family& LogFamily() {
  static const Family f = make_family();
  return f;
}

Result<QueryExe> ReportLogQuery(const Rurove::model::Query& query, const Scope& scope, ReportColumns columns) {
  const Family& f = LogFamily();
  QueryParams p;
  const bool punches = columns == ReportColumns::kPunches;
  p.fields = punches ? kReportPunchFields : kReportFields;
  const bool slim = punches && PunchJoinsServe(query, scope);
  p.from = slim ? kPunchFrom : f.from;
  p.joins = slim ? kPunchJoins : f.joins;
  p.grouped = !slim;
  p.search_fields = f.search;
  p.query = query;
  p.query.clear_sort();
  p.query.clear_sorters();
  for (const char* key : {slim ? "entity.number" : "log.entity", "log.ts", "log.id"}) {
    auto* s = p.query.add_sorters();
    s->set_property(key);
    s->set_direction("asc");
  }
  p.known = &f.known;
  p.scope = scope;
  // The list keeps a log whose person has no record; a report has nobody to put it under.
  p.condition = slim ? kPunchMatch : "entity.id IS NOT NULL";
  p.paged = false;
  auto built = QueryBuilder(p);
  if (!built) return fail(std::move(built.error()).Wrap(f.texts.list));
  return std::move(built->exe);
}

Result<std::int64_t> EachReportRow(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                   const std::function<Status(const Row& row)>& visit, ReportColumns columns) {
  auto exe = ReportLogQuery(query, scope, columns);
  if (!exe) return fail(std::move(exe.error()));

  // The visitor's failure stops the read and is the answer as it stands; only the statement's
  // own failures are the page's.
  std::int64_t count = 0;
  std::optional<Error> stop;
  auto s = db.EachNamed(exe->query, exe->bind, [&](Row& row) -> Status {
    if (Status r = visit(row); !r) {
      stop = std::move(r.error());
      return fail(ErrorKind::Other, "stopped");
    }
    ++count;
    return {};
  });
  if (stop) return fail(std::move(*stop));
  if (!s) return fail(std::move(s.error()).Wrap(LogFamily().texts.page));
  return count;
}

Result<std::int64_t> EachReportLog(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                   const std::function<Status(Log& log)>& visit) {
  const Family& f = LogFamily();
  RowScanner scanner(f.scan);
  return EachReportRow(db, query, scope, [&](const Row& row) -> Status {
    Log log;
    if (Status r = detail::ReadRow(f, row, log, &scanner); !r) return r;
    return visit(log);
  });
}

namespace {

// The labels ReportRowReader reads, by its Column.
constexpr std::string_view kReportLabels[] = {
    "id",
    "ts",
    "in_out",
    "workcode",
    "workcode_detail.event",
    "identity_detail.id",
    "identity_detail.code",
    "identity_detail.number",
    "identity_detail.name_first",
    "identity_detail.name_middle",
    "identity_detail.name_last",
    "identity_detail.id_card",
};

Error row_failure(Error e) { return std::move(e).Wrap(LogFamily().texts.row); }

// Column i into `out`, its field's default for NULL.
template <class T>
Status read_column(const Row& row, std::size_t i, T& out) {
  auto v = ReadColumn<T>(row, i);
  if (!v) return fail(row_failure(std::move(v.error())));
  out = *v ? std::move(**v) : T{};
  return {};
}

}  // namespace

ReportRowReader::ReportRowReader() : scanner_(LogFamily().scan) {}

Status ReportRowReader::Find(const Row& row) {
  if (labels_ == &row.labels()) return {};
  static_assert(std::size(kReportLabels) == kCount);
  const auto& labels = row.labels();
  for (std::size_t c = 0; c < kCount; ++c) {
    // As Row::find matches: exactly, then without regard to case.
    auto at = std::ranges::find(labels, kReportLabels[c]);
    if (at == labels.end())
      at = std::ranges::find_if(labels, [&](const std::string& l) { return text::EqualFold(l, kReportLabels[c]); });
    if (at == labels.end())
      return fail(row_failure(
          Error{ErrorKind::Conversion, "no column \"" + std::string(kReportLabels[c]) + "\" in the result"}));
    at_[c] = static_cast<std::size_t>(at - labels.begin());
  }
  labels_ = &labels;
  return {};
}

Status ReportRowReader::Punch(const Row& row, ReportPunch& out) {
  if (auto s = Find(row); !s) return s;
  if (row.ref(at_[kId]).is_null()) {
    // As the row mapper words it: the log's id is not nullable.
    return fail(row_failure(Error{ErrorKind::Conversion, "column \"" + row.label(at_[kId]) +
                                                             "\" is NULL, but field \"Rurove.model.Log.id\" is not "
                                                             "nullable"}));
  }
  auto ts = ReadColumn<DateTime>(row, at_[kTs]);
  if (!ts) return fail(row_failure(std::move(ts.error())));
  out.ts = *ts;
  Status s = read_column(row, at_[kId], out.id);
  if (s) s = read_column(row, at_[kInOut], out.in_out);
  if (s) s = read_column(row, at_[kWorkcode], out.workcode);
  if (s) s = read_column(row, at_[kEvent], out.workcode_event);
  if (s) s = read_column(row, at_[kPerson], out.person);
  return s;
}

Status ReportRowReader::Person(const Row& row, Rurove::model::User& out) {
  if (auto s = Find(row); !s) return s;
  out.Clear();
  std::uint32_t id = 0, number = 0;
  std::string code, first, middle, last, id_card;
  Status s = read_column(row, at_[kPerson], id);
  if (s) s = read_column(row, at_[kCode], code);
  if (s) s = read_column(row, at_[kNumber], number);
  if (s) s = read_column(row, at_[kFirst], first);
  if (s) s = read_column(row, at_[kMiddle], middle);
  if (s) s = read_column(row, at_[kLast], last);
  if (s) s = read_column(row, at_[kIdCard], id_card);
  if (!s) return s;
  out.set_id(id);
  out.set_code(std::move(code));
  out.set_number(number);
  out.set_name_first(std::move(first));
  out.set_name_middle(std::move(middle));
  out.set_name_last(std::move(last));
  out.set_id_card(std::move(id_card));
  return {};
}

Status ReportRowReader::Keep(const Row& row) {
  const Family& f = LogFamily();
  kept_log_.reset();
  kept_.clear();
  bool written = false;
  if (auto s = scanner_.Append(row, Log::descriptor(), row.size(), kept_, written); !s)
    return fail(row_failure(std::move(s.error())));
  if (written) return {};
  return detail::ReadRow(f, row, kept_log_.emplace(), &scanner_);
}

Status ReportRowReader::Kept(Log& out) const {
  if (kept_log_) {
    out = *kept_log_;
    return {};
  }
  out.Clear();
  if (!out.ParseFromString(kept_))
    return fail(row_failure(Error{ErrorKind::Conversion, "the kept log does not parse"}));
  // What the family's own step adds to every read.
  return complete_details(Row(), out);
}

Result<Log> CreateOrUpdateLog(Executor& db, Log log, std::optional<std::uint32_t> id, const Log* stored) {
  log.clear_deleted_at();  // as stored
  // The details are read-only: no part of the write (a bad time stamp in one cannot refuse
  // it), and back into the reply as they came.
  std::unique_ptr<Rurove::model::User> person(log.release_identity_detail()),
      operator_person(log.release_operator_detail());
  std::unique_ptr<Rurove::model::Device> device(log.release_device_detail());
  std::unique_ptr<Rurove::model::Workcode> workcode(log.release_workcode_detail());
  // An edit may make the log one the ERP runs hand: they read it again, whatever their cursor.
  auto s = id ? db.Write(
                    [&](Executor& tx) -> Status {
                      if (auto written = Write(tx, LogFamily(), log, id, stored); !written) return written;
                      return NoteErpEdit(tx, *id);
                    },
                    "cannot start transaction", "cannot commit transaction")
              : Write(db, LogFamily(), log, id, stored);
  log.set_allocated_identity_detail(person.release());
  log.set_allocated_operator_detail(operator_person.release());
  log.set_allocated_device_detail(device.release());
  log.set_allocated_workcode_detail(workcode.release());
  if (!s) return std::unexpected(std::move(s.error()));
  return log;
}

Result<std::vector<Log>> SetLogs(Executor& db, std::vector<Log> logs, std::vector<LogMisfit>* misfits) {
  const Family& f = LogFamily();
  const DateTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Value now_value(now);

  static const ColumnCheck fits(Log::descriptor(), CheckedTables(f));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    Status s = fits(logs[i]);
    if (s && misfits != nullptr && !(logs[i].has_ts() && ToDateTime(logs[i].ts())))
      s = fail(ErrorKind::Invalid, "ts: no time stamp the store can keep");
    if (!s) {
      if (misfits == nullptr) return fail(std::move(s.error()).Wrap(f.texts.create));
      misfits->push_back({i, std::move(logs[i]), std::move(s.error())});
      continue;
    }
    if (kept != i) logs[kept] = std::move(logs[i]);
    ++kept;
  }
  logs.resize(kept);

  auto named = RewriteNamed(f.insert_sql, db.lex_options());
  if (!named) return WrapError(named, "cannot create named statement");

  // The ids and stamps go to a copy first: the caller's records are only changed when the
  // whole batch is stored.
  std::vector<std::uint32_t> ids;
  ids.reserve(logs.size());
  // All of the batch or none of it.
  auto s = db.Write(
      [&](Executor& tx) -> Status {
        ids.clear();  // a run again after a race starts over
        auto stmt = tx.Prepare(named->sql);
        if (!stmt) return WrapError(stmt, "cannot create named statement");
        std::vector<Value> row;
        row.reserve(f.columns.size());
        for (const Log& l : logs) {
          batch_row(l, now_value, row);
          auto r = (*stmt)->Exec(std::span<const Value>(row));
          if (!r) return WrapError(r, f.texts.create);
          if (r->last_insert_id == 0 || r->last_insert_id > std::numeric_limits<std::uint32_t>::max())
            return fail(
                Error{ErrorKind::Other, "the database gave no usable id for the new row"}.Wrap(f.texts.created_id));
          ids.push_back(static_cast<std::uint32_t>(r->last_insert_id));
        }
        return {};
      },
      "cannot start transaction", "cannot commit transaction");
  if (!s) return std::unexpected(std::move(s.error()));

  google::protobuf::Timestamp stamp;
  FromDateTime(now, stamp);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    logs[i].set_id(ids[i]);
    logs[i].clear_deleted_at();
    *logs[i].mutable_created_at() = stamp;
    *logs[i].mutable_updated_at() = stamp;
  }
  return logs;
}

Result<std::map<std::string, DateTime>> GetLogLastByDevice(Executor& db, const Rurove::model::Device& device) {
  auto rows = db.Query("SELECT max(ts) as ts FROM log WHERE device = ?", {Value(device.code())});
  if (!rows) return WrapError(rows, "cannot get log last logs");
  if (rows->size() != 1)
    return fail(Error{ErrorKind::Conversion, "the maximum gave " + std::to_string(rows->size()) + " rows"}.Wrap(
        LogFamily().texts.row));
  auto t = latest(rows->front());
  if (!t) return std::unexpected(std::move(t.error()));
  return std::map<std::string, DateTime>{{device.code(), *t}};
}

Result<std::map<std::string, DateTime>> GetLogLastGroupDevice(Executor& db) {
  auto rows = db.Query("SELECT max(ts) as ts, device FROM log GROUP BY device");
  if (!rows) return WrapError(rows, "cannot get log last logs");
  std::map<std::string, DateTime> out;
  for (const Row& r : *rows) {
    auto t = latest(r);
    if (!t) return std::unexpected(std::move(t.error()));
    auto code = r.get<std::string>("device");
    if (!code) return WrapError(code, LogFamily().texts.row);
    out[code->value_or("")] = *t;
  }
  return out;
}

}  // namespace datastore
