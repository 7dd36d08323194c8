/*
 * Describes devices and device groups to the generic record functions: each builder fills a Family
 * with select items, joins, SQL and hooks, and the public functions hand that Family to helpers
 * such as List, Get, WriteRecord and Delete. The bind hooks adjust the named parameters of a
 * write, and the after-read hooks tidy a message whose left join matched nothing. Devices have one
 * Family per SQL dialect because the online flag is computed in SQL, while groups need only one.
 * The Families are local statics, built on first use and shared by reference.
 */
#include "datastore/device.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "datastore/rowlock.h"

namespace datastore {
namespace {

using Rurove::model::Device;
using Rurove::model::DeviceGroup;

// Floored rather than rounded, so the stamp never lies ahead of the clock it was read from.
DateTime now_seconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A null pointer gives false, so the bind hooks replace a parameter only when find returns a value
// equal to an unsigned 32-bit zero.
bool is_zero(const Value* v) { return v != nullptr && *v == Value(std::uint32_t{0}); }

// --- Device groups ---

constexpr std::string_view kGroupFields[] = {
    "device_group.id",
    "device_group.code",
    "device_group.name",
    "device_group.description",
    "device_group.pid as 'parent_id'",
    "parent.id as 'parent.id'",
    "parent.code as 'parent.code'",
    "parent.name as 'parent.name'",
    "parent.description as 'parent.description'",
    "parent.pid as 'parent.parent_id'",
};
constexpr std::string_view kGroupFrom = "FROM device_group";
constexpr std::string_view kGroupJoins = "LEFT JOIN device_group as parent ON device_group.pid = parent.id";
constexpr Join kGroupJoinList[] = {{kGroupJoins, "parent", ""}};
constexpr std::string_view kGroupSearch[] = {"device_group.code", "device_group.name"};
// The table is listed twice because the self-join exposes it under two names, its own and the
// alias parent.
const KnownNames::Table kGroupTables[] = {AllColumns("device_group"), AllColumns("device_group", "parent")};

// The left join yields NULLs when no parent row matches, which leaves parent.id at 0. Clearing the
// submessage makes has_parent() false, while parent_id keeps the stored pid: with pid 7 and no row
// 7, the reader sees parent_id 7 and no parent.
Status drop_missing_parent(const Row&, google::protobuf::Message& msg) {
  auto* g = google::protobuf::DynamicCastToGenerated<DeviceGroup>(&msg);
  if (g == nullptr) return fail(ErrorKind::Conversion, "not a device group: " + msg.GetTypeName());
  if (g->parent().id() == 0) g->clear_parent();
  return {};
}

// Replaces parent_id 0, protobuf's value for an unset number, with SQL NULL, so a top group is
// stored without a pid.
Status bind_group(const google::protobuf::Message&, Params& params) {
  if (is_zero(params.find("parent_id"))) params.set("parent_id", Value());
  return {};
}

Family make_group_family() {
  Family f;
  f.fields = kGroupFields;
  f.from = kGroupFrom;
  f.joins = kGroupJoins;
  f.join_list = kGroupJoinList;
  f.search = kGroupSearch;
  f.known = KnownNames(kGroupTables, kGroupFields);
  f.get_sql = SelectWhere(kGroupFields, kGroupFrom, kGroupJoins, "device_group.id = ?");
  f.insert_sql =
      "INSERT INTO device_group (code, pid, lvl, lft, rgt, name, description) "
      "VALUES (:code, :parent_id, 0, 0, 0, :name, :description)";
  // Like the insert, this writes 0 to lvl, lft and rgt, and no select item reads them, so pid
  // alone carries the tree. The statement has no WHERE clause: the condition on the id has to be
  // added by the code that runs it.
  f.update_sql =
      "UPDATE device_group SET code = :code, pid = :parent_id, lvl = 0, lft = 0, rgt = 0, "
      "name = :name, description = :description";
  f.delete_sql = "DELETE FROM device_group where id = ?";
  // A top group has NULL in pid and in each parent column, so NULL has to be acceptable when a row
  // is scanned.
  f.scan.all_nullable = true;
  f.update_sets_message_id = true;
  f.texts = FamilyTexts::For("device group", "device groups");
  f.scopable = true;
  f.after_read = drop_missing_parent;
  f.bind = bind_group;
  return f;
}

// --- Devices ---

// Whole seconds on both sides: a floating-point day difference (julianday) is off by some
// microseconds, which would show a device exactly two hours old as online about one time in
// three.
constexpr std::string_view kOnlineSQLite =
    "(CAST(strftime('%s', last_connection) AS INTEGER) - CAST(strftime('%s', 'now') AS INTEGER)) "
    "> -7200 as online";
// The difference is last_connection minus now, so it is negative for the past: 7199 s ago gives
// -7199, which is above the limit, 7200 s ago gives -7200, which is not, and a future stamp is
// positive. A NULL last_connection makes the result NULL rather than false, which is why the scan
// lists online as nullable.
constexpr std::string_view kOnlineMySQL = "TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), last_connection) > -7200 as online";

// The selected items in order; the online flag is the sixteenth.
constexpr std::array<std::string_view, 23> device_fields(std::string_view online) {
  // The table prefix on id, code, name and description is required, since the joined device_group
  // has columns of the same names. The dotted aliases place a joined column in the nested group
  // message.
  return {"device.id",
          "group_id",
          "device.code",
          "device.name",
          "serial_number",
          "credential",
          "device.description",
          "device.disabled",
          "connection",
          "driver",
          "ip",
          "port",
          "timezone",
          "in_out",
          "type",
          online,
          "last_connection",
          "created_at",
          "updated_at",
          "deleted_at",
          "device_group.id as 'group.id'",
          "device_group.code as 'group.code'",
          "device_group.name as 'group.name'"};
}
constexpr auto kDeviceFieldsSQLite = device_fields(kOnlineSQLite);
constexpr auto kDeviceFieldsMySQL = device_fields(kOnlineMySQL);

constexpr std::string_view kDeviceFrom = "FROM device";
constexpr std::string_view kDeviceJoins = "LEFT JOIN device_group ON device.group_id = device_group.id";
constexpr Join kDeviceJoinList[] = {{kDeviceJoins, "device_group", ""}};
constexpr std::string_view kDeviceSearch[] = {"device.code", "device.name", "device.ip", "device.description"};
const KnownNames::Table kDeviceJoined[] = {AllColumns("device_group")};

// Works as drop_missing_parent does: id 0 after the left join means no group row matched, and
// clearing the submessage makes has_group() false. A message of another type makes the cast return
// null and ends in a Conversion error.
Status drop_missing_group(const Row&, google::protobuf::Message& msg) {
  auto* d = google::protobuf::DynamicCastToGenerated<Device>(&msg);
  if (d == nullptr) return fail(ErrorKind::Conversion, "not a device: " + msg.GetTypeName());
  if (d->group().id() == 0) d->clear_group();
  return {};
}

// group_id NULL for no group; devices are never soft-deleted.
Status bind_device(const google::protobuf::Message&, Params& params) {
  if (is_zero(params.find("group_id"))) params.set("group_id", Value());
  params.set("deleted_at", Value());
  return {};
}

// The device's group, read through the join, and whether it is online, which the list works out from
// its last connection.
constexpr std::string_view kDeviceNotStored[] = {"group", "online"};

// Starts from what TableFamily derives from the Device descriptor and the table name, then sets
// the joins and replaces the SQL that needs special care. The insert and delete statements are not
// set here, so they stay as TableFamily left them.
Family make_device_family(std::span<const std::string_view> fields) {
  Family f = TableFamily(
      {Device::descriptor(), "device", "device", "devices", false, kDeviceJoined, fields, kDeviceNotStored});
  f.joins = kDeviceJoins;
  f.join_list = kDeviceJoinList;
  f.search = kDeviceSearch;
  f.get_sql = SelectWhere(fields, f.from, kDeviceJoins, "device.id = ?");
  // The serial number stays as first stored.
  f.update_sql =
      "UPDATE device SET group_id = :group_id, code = :code, name = :name, "
      "serial_number = serial_number, credential = :credential, description = :description, "
      "disabled = :disabled, connection = :connection, driver = :driver, ip = :ip, port = :port, "
      "timezone = :timezone, in_out = :in_out, type = :type, last_connection = :last_connection, "
      "created_at = :created_at, updated_at = :updated_at, deleted_at = :deleted_at";
  // The online flag of a device never connected, and the group the join did not find.
  f.scan.nullable.insert(f.scan.nullable.end(), {"online", "group.*"});
  f.update_sets_message_id = false;
  f.scopable = true;
  f.after_read = drop_missing_group;
  f.bind = bind_device;
  return f;
}

bool timestamp_valid(const google::protobuf::Timestamp& ts) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

}  // namespace

// Uses Query rather than QueryRow so that an empty result can be answered with nullopt, where
// GetDeviceGroupIDByCode reports an error. A failed query or an unreadable id is still an error,
// wrapped in the family's row text.
Result<std::optional<std::uint32_t>> GetDeviceIDByCode(Executor& db, std::string_view code) {
  auto rows = db.Query("SELECT id FROM device WHERE code = ?", {Value(code)});
  if (!rows) return fail(std::move(rows.error()).Wrap(DeviceFamily(db.dialect()).texts.row));
  if (rows->empty()) return std::nullopt;
  auto id = rows->front().required<std::uint32_t>("id");
  if (!id) return fail(std::move(id.error()).Wrap(DeviceFamily(db.dialect()).texts.row));
  return *id;
}

const Family& DeviceGroupFamily() {
  static const Family f = make_group_family();
  return f;
}

// The first call builds both families, whichever dialect it asks for. Any dialect other than
// SQLite gets the MySQL one.
const Family& DeviceFamily(Dialect dialect) {
  static const Family sqlite = make_device_family(kDeviceFieldsSQLite);
  static const Family mysql = make_device_family(kDeviceFieldsMySQL);
  return dialect == Dialect::SQLite ? sqlite : mysql;
}

// --- Device groups ---

Result<std::uint32_t> GetDeviceGroupIDByCode(Executor& db, std::string_view code) {
  const std::string& context = DeviceGroupFamily().texts.row;
  // Compared with = and not LIKE, so % and _ in a code stand for themselves: 10% does not find
  // 100%.
  auto row = db.QueryRow("SELECT id FROM device_group WHERE code = ?", {Value(code)});
  if (!row) return fail(std::move(row.error()).Wrap(context));
  auto id = row->required<std::uint32_t>("id");
  if (!id) return fail(std::move(id.error()).Wrap(context));
  return *id;
}

// --- Devices ---

Result<Page<Device>> GetDevices(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                std::size_t max_bytes) {
  return List<Device>(db, DeviceFamily(db.dialect()), query, scope, max_bytes);
}

Result<std::int32_t> GetDevicesWire(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                    std::size_t max_bytes, int field, std::string& out) {
  return ListWire(db, DeviceFamily(db.dialect()), query, scope, max_bytes, Device::default_instance(), field, out);
}

Status EachDevice(Executor& db, const Rurove::model::Query& query, const Scope& scope, std::int32_t& total,
                  const std::function<Status(Device&)>& visit) {
  return EachRecord<Device>(db, DeviceFamily(db.dialect()), query, scope, total, visit);
}

Result<Device> GetDevice(Executor& db, std::uint32_t id) { return Get<Device>(db, DeviceFamily(db.dialect()), id); }

Result<Device> CreateOrUpdateDevice(Executor& db, Device d, std::optional<std::uint32_t> id, const Device* stored) {
  // Stored in whole seconds, and the reply says so too. A stamp outside the column's range is
  // written as NULL by the engine and left as sent in the reply.
  if (d.has_last_connection() && timestamp_valid(d.last_connection())) d.mutable_last_connection()->set_nanos(0);
  const Family& f = DeviceFamily(db.dialect());
  // Checked before the write, so that an unknown group is refused with an error naming the id.
  // Zero means no group and skips the check; bind_device turns it into NULL. The error carries the
  // create text on an update too.
  if (d.group_id() != 0) {
    if (auto s = CheckReferenced(db, "device_group", d.group_id(), "group_id", "device group"); !s)
      return fail(std::move(s.error()).Wrap(f.texts.create));
  }
  return WriteRecord(db, f, std::move(d), id, stored);
}

Status DeleteDevice(Executor& db, std::uint32_t id) { return Delete(db, DeviceFamily(db.dialect()), id); }

Result<bool> LockDevice(Executor& tx, std::uint32_t id) {
  const Family& f = DeviceFamily(tx.dialect());
  return LockRecord(tx, f, id, WithId(f.texts.update, id));
}

// Writes this one column without reading the record, and the statement does not set updated_at.
// The stamp comes from this process's clock but the online flag is judged by the database's: if
// this clock runs 60 s ahead, the device counts as online for 7260 s.
Status UpdateDeviceLastConnection(Executor& db, std::uint32_t id) {
  const Params params{{"last_connection", now_seconds()}, {"id", id}};
  if (auto r = db.ExecNamed("UPDATE device SET last_connection = :last_connection where id = :id", params); !r)
    return fail(std::move(r.error()).Wrap(WithId("cannot update device last connection %d", id)));
  return {};
}

}  // namespace datastore
