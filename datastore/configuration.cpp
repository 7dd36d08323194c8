#include "datastore/configuration.h"

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/secret.h"
#include "internal/pkg/text/text.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/query_text.h"
#include "pkg/config/logger.h"

namespace datastore {
namespace {

using Rurove::model::Configuration;
using Rurove::model::Database;
using Rurove::model::Query;
using Rurove::model::Synchronization;

constexpr std::string_view kColumns[] = {"id", "code", "type", "mode", "data"};
constexpr std::string_view kWritten[] = {"code", "type", "mode", "data"};
constexpr std::string_view kSearch[] = {"code"};
// What filters and sorting may name: `data` holds the connections' sealed passwords, so no
// filter on it may probe them.
constexpr std::string_view kFilterable[] = {"id", "code", "type", "mode"};
const KnownNames::Table kTables[] = {{"configuration", "", kFilterable}};

// A row's texts go out through the JSON mappings, which take UTF-8 only.
Status check_texts(const Row&, google::protobuf::Message& msg) {
  auto* c = google::protobuf::DynamicCastToGenerated<Configuration>(&msg);
  if (c == nullptr) return fail(ErrorKind::Conversion, "not a configuration: " + msg.GetTypeName());
  if (!text::ValidUtf8(c->code())) return fail(ErrorKind::Conversion, "code is not valid UTF-8");
  if (!text::ValidUtf8(c->data())) return fail(ErrorKind::Conversion, "data is not valid UTF-8");
  return {};
}

// The column is a blob in both dialects.
Status bind_data(const google::protobuf::Message& msg, Params& params) {
  const auto& c = static_cast<const Configuration&>(msg);
  params.set("data", Blob{c.data()});
  return {};
}

Family make_family() {
  Family f;
  f.fields = kColumns;
  f.from = "FROM configuration";
  f.search = kSearch;
  f.known = KnownNames(kTables, kColumns);
  f.get_sql = SelectWhere(kColumns, "FROM configuration", "", "id = ?");
  f.insert_sql = InsertNamed("configuration", kWritten);
  f.update_sql = UpdateNamed("configuration", kWritten);
  f.delete_sql = "DELETE FROM configuration where id = ?";
  f.texts = FamilyTexts::For("configuration", "configurations");
  f.after_read = check_texts;
  f.bind = bind_data;
  return f;
}

Error no_row(std::string_view context) {
  return MakeError(ErrorKind::NoRows, std::string(kNoRowsText)).Wrap(ConfigurationFamily().texts.row).Wrap(context);
}

bool holds_database(Rurove::model::ConfigurationType t) {
  return t == Rurove::model::PLUGIN_VEZ || t == Rurove::model::PLUGIN_DUVIVUV ||
         t == Rurove::model::PLUGIN_DUVIVUV_MIGRATION;
}

// The raw list, with the pseudo row only where the caller may have it.
Result<Page<Configuration>> ListRows(Executor& db, const Query& query, bool local_allowed, std::size_t max_bytes) {
  Query q = query;
  bool local = false;
  if (!q.filter().empty()) {
    auto decoded = model::ReadFilterText(q.filter());
    if (!decoded)
      return fail(MakeError(ErrorKind::Argument, std::move(decoded.error())).Wrap("cannot unmarshal filter"));
    for (auto& f : *decoded) {
      if (f.property() == "mode" && f.value() == "102") local = true;
      *q.add_filters() = std::move(f);
    }
    q.clear_filter();
  }
  auto page = List<Configuration>(db, ConfigurationFamily(), q, std::nullopt, max_bytes);
  if (!page || !local || !local_allowed) return page;

  // One more row after the stored ones: it is counted once, and shown on the page whose span
  // covers its position (paging as the builder computes it).
  // Unsigned 64 bits: (page - 1) * limit of two 32-bit numbers fits there and nowhere smaller.
  const auto position = static_cast<std::uint64_t>(page->total);
  std::uint64_t start = q.start();
  if (q.start() == 0 && q.page() > 1) start = (static_cast<std::uint64_t>(q.page()) - 1) * q.limit();
  if (start <= position && position - start < q.limit()) page->data.push_back(LocalConfiguration());
  page->total += 1;
  return page;
}

// Writes a row as given; `locked`: an update of a row the caller has locked and read in `db`.
Result<Configuration> write_row(Executor& db, Configuration c, std::optional<std::uint32_t> id, bool locked) {
  // The family keeps no stamps: nothing of the stored row is needed to write over it.
  if (auto s = id && locked ? WriteLocked(db, ConfigurationFamily(), c, *id, nullptr)
                            : Write(db, ConfigurationFamily(), c, id);
      !s)
    return std::unexpected(std::move(s.error()));
  return c;
}

// A row of one of the Database types whose data holds a clear password gets it sealed. Data
// that does not read as a Database is kept as given, unless a password can be found in it
// anyway: that is refused rather than stored in clear.
Status seal_raw_password(Configuration& c) {
  if (!holds_database(c.type())) return {};
  Database d;
  if (auto strict = model::ReadJson(c.data(), d); !strict) {
    Database loose;
    if (model::ReadJson(c.data(), loose, {.ignore_unknown_fields = true}) && !loose.password().empty() &&
        !IsSealed(loose.password()))
      return fail(ErrorKind::Argument,
                  "data holds a password but does not read as a database connection: " + strict.error());
    return {};
  }
  if (d.password().empty() || IsSealed(d.password())) return {};
  auto sealed = SealSecret(d.password());
  if (!sealed) return fail(std::move(sealed.error()));
  d.set_password(std::move(*sealed));
  auto data = model::WriteJson(d, model::kRecordJson);
  if (!data) return fail(ErrorKind::Conversion, std::move(data.error()));
  c.set_data(std::move(*data));
  return {};
}

// --- Typed records ---

struct Kind {
  Rurove::model::ConfigurationType type;
  Rurove::model::ConfigurationMode mode;
  std::string_view list;    // "cannot get smi databases"
  std::string_view decode;  // "cannot unmarshal smi database"
  std::string_view read;    // "cannot get smi database"
  std::string_view encode;  // "cannot marshal json smi database"
  std::string_view update;  // "cannot update smi database"
  std::string_view create;  // "cannot create smi database"
  std::string_view remove;  // "cannot delete smi database %d"
};

constexpr Kind kDuvivuvDatabase{Rurove::model::PLUGIN_DUVIVUV,      Rurove::model::UNKNOWN_ConfigurationMode,
                                "cannot get duvivuv databases",     "cannot unmarshal duvivuv database",
                                "cannot get duvivuv database",      "cannot marshal json duvivuv database",
                                "cannot update duvivuv database",   "cannot create duvivuv database",
                                "cannot delete duvivuv database %d"};
constexpr Kind kDuvivuvMigration{Rurove::model::PLUGIN_DUVIVUV_MIGRATION, Rurove::model::UNKNOWN_ConfigurationMode,
                                 "cannot get duvivuv migrations",         "cannot unmarshal duvivuv migration",
                                 "cannot get duvivuv migration",          "cannot marshal json duvivuv migration",
                                 "cannot update duvivuv migration",       "cannot create duvivuv migration",
                                 "cannot delete duvivuv migration %d"};
constexpr Kind kVezDB{Rurove::model::PLUGIN_VEZ,       Rurove::model::DATA_SOURCE,   "cannot get smi databases",
                      "cannot unmarshal smi database", "cannot get smi database",    "cannot marshal json smi database",
                      "cannot update smi database",    "cannot create smi database", "cannot delete smi database %d"};
constexpr Kind kSync{Rurove::model::PLUGIN_SYNC, Rurove::model::UNKNOWN_ConfigurationMode,
                     "cannot get syncs",         "cannot unmarshal sync",
                     "cannot get sync",          "cannot marshal json sync",
                     "cannot update sync",       "cannot create sync",
                     "cannot delete sync %d"};

// What a read does with a Database whose password does not open (sealed under another key: a
// second server without the same database.secret_key, a recreated data folder).
enum class Password : std::uint8_t {
  Blank,     // the record reads with an empty password, and an Error line says so
  Required,  // the read fails: the caller is about to connect with it
};

// The record of a row's data, its id the row's; a Database's password opened.
Status decode(const Configuration& row, Database& d, Password password_rule = Password::Blank) {
  if (auto r = model::ReadJson(row.data(), d); !r) return fail(ErrorKind::Conversion, std::move(r.error()));
  d.set_id(row.id());
  auto password = OpenSecret(d.password());
  if (!password) {
    auto unreadable = std::move(password.error())
                          .Wrap("the password of database connection " + std::to_string(row.id()) + " (" + d.code() +
                                ") cannot be opened and must be entered again");
    if (password_rule == Password::Required) return fail(std::move(unreadable));
    config::log.Error(unreadable.text);
    d.clear_password();
    return {};
  }
  d.set_password(std::move(*password));
  return {};
}

Status decode(const Configuration& row, Synchronization& s, Password = Password::Blank) {
  if (auto r = model::ReadJson(row.data(), s); !r) return fail(ErrorKind::Conversion, std::move(r.error()));
  s.set_id(row.id());
  return {};
}

// The data text of a record: the record form, a Database's password sealed.
Result<std::string> encode(const Database& d) {
  if (d.password().empty()) {
    auto data = model::WriteJson(d, model::kRecordJson);
    if (!data) return fail(ErrorKind::Conversion, std::move(data.error()));
    return std::move(*data);
  }
  auto sealed = SealSecret(d.password());
  if (!sealed) return fail(std::move(sealed.error()));
  Database copy = d;
  copy.set_password(std::move(*sealed));
  auto data = model::WriteJson(copy, model::kRecordJson);
  if (!data) return fail(ErrorKind::Conversion, std::move(data.error()));
  return std::move(*data);
}

Result<std::string> encode(const Synchronization& s) {
  auto data = model::WriteJson(s, model::kRecordJson);
  if (!data) return fail(ErrorKind::Conversion, std::move(data.error()));
  return std::move(*data);
}

template <class R>
Result<Page<R>> typed_list(Executor& db, const Kind& kind, const Query& query, std::size_t max_bytes) {
  Query q = query;
  auto* f = q.add_filters();
  f->set_property("type");
  f->set_operator_("=");
  f->set_value(std::to_string(static_cast<int>(kind.type)));
  auto rows = ListRows(db, q, false, max_bytes);
  if (!rows) return fail(std::move(rows.error()).Wrap(kind.list));
  Page<R> out;
  out.total = rows->total;
  out.data.reserve(rows->data.size());
  for (const Configuration& row : rows->data) {
    if (auto s = decode(row, out.data.emplace_back()); !s) return fail(std::move(s.error()).Wrap(kind.decode));
  }
  return out;
}

// The row of that id when it holds this kind; NoRows under `context` when it holds another.
Result<Configuration> typed_row(Executor& db, const Kind& kind, std::uint32_t id, std::string_view context) {
  auto row = GetConfiguration(db, id);
  if (!row) return fail(std::move(row.error()).Wrap(context));
  if (row->type() != kind.type) return fail(no_row(context));
  return row;
}

template <class R>
Result<R> typed_get(Executor& db, const Kind& kind, std::uint32_t id, Password password_rule = Password::Blank) {
  auto row = typed_row(db, kind, id, kind.read);
  if (!row) return fail(std::move(row.error()));
  R r;
  if (auto s = decode(*row, r, password_rule); !s) return fail(std::move(s.error()).Wrap(kind.decode));
  return r;
}

// `locked`: an update of a row the caller has locked and read, as this kind, in `db`.
template <class R>
Result<R> typed_write(Executor& db, const Kind& kind, R record, std::optional<std::uint32_t> id, bool locked) {
  const std::string_view context = id ? kind.update : kind.create;
  auto write = [&](Executor& e) -> Status {
    if (id && !locked) {
      // Only a row of this kind may be rewritten, and it stays of this kind until the write ends.
      const std::string update = WithId(ConfigurationFamily().texts.update, *id);
      if (auto locked = LockRecord(e, ConfigurationFamily(), *id, update); !locked)
        return fail(std::move(locked.error()).Wrap(context));
      auto row = typed_row(e, kind, *id, update);
      if (!row) return fail(std::move(row.error()).Wrap(context));
    }
    auto data = encode(record);
    if (!data) return fail(std::move(data.error()).Wrap(kind.encode));
    Configuration c;
    c.set_code(record.code());
    c.set_type(kind.type);
    c.set_mode(kind.mode);
    c.set_data(std::move(*data));
    // Locked and read by now, here or by the caller.
    auto written = write_row(e, std::move(c), id, true);
    if (!written) return fail(std::move(written.error()).Wrap(context));
    record.set_id(written->id());
    return {};
  };
  const std::string begin(context);
  Status s = id && !locked ? db.Write(write, begin, begin) : write(db);
  if (!s) return std::unexpected(std::move(s.error()));
  return record;
}

Status typed_delete(Executor& db, const Kind& kind, std::uint32_t id) {
  const std::string context = WithId(kind.remove, id);
  auto row = GetConfiguration(db, id);
  if (!row) {
    if (row.error().Is(ErrorKind::NoRows)) return {};  // a missing row is no error
    return fail(std::move(row.error()).Wrap(context));
  }
  if (row->type() != kind.type) return fail(no_row(context));
  // The type again in the statement, so a row rewritten meanwhile as another kind stays.
  if (auto r = db.Exec("DELETE FROM configuration where id = ? AND type = ?",
                       {Value(id), Value(static_cast<int>(kind.type))});
      !r)
    return fail(std::move(r.error()).Wrap(context));
  return {};
}

// The sealed passwords of the rows that hold database connections.
Result<std::vector<std::string>> sealed_passwords(Executor& db) {
  std::vector<std::string> out;
  auto read = db.Each("SELECT data FROM configuration WHERE type IN (?, ?, ?)",
                      std::vector<Value>{Value(static_cast<int>(Rurove::model::PLUGIN_VEZ)),
                                         Value(static_cast<int>(Rurove::model::PLUGIN_DUVIVUV)),
                                         Value(static_cast<int>(Rurove::model::PLUGIN_DUVIVUV_MIGRATION))},
                      [&](Row& row) -> Status {
                        auto data = row.required<std::string>("data");
                        if (!data) return fail(std::move(data.error()));
                        Database d;
                        if (model::ReadJson(*data, d, {.ignore_unknown_fields = true}) && IsSealed(d.password()))
                          out.push_back(d.password());
                        return {};
                      });
  if (!read) return fail(std::move(read.error()));
  return out;
}

Result<std::optional<std::string>> stored_check(Executor& db) {
  auto row = db.QueryRow("SELECT check_value FROM sealing_key WHERE id = 1");
  if (!row) {
    if (row.error().Is(ErrorKind::NoRows)) return std::nullopt;
    return fail(std::move(row.error()));
  }
  auto value = row->required<std::string>("check_value");
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace

Configuration LocalConfiguration() {
  Configuration c;
  c.set_id(kLocalStoreID);
  c.set_code("Local");
  c.set_type(Rurove::model::INTERNAL);
  c.set_mode(Rurove::model::DATA_SOURCE_TARGET);
  return c;
}

const Family& ConfigurationFamily() {
  static const Family f = make_family();
  return f;
}

// --- Raw rows ---

Result<Page<Configuration>> GetConfigurations(Executor& db, const Query& query, std::size_t max_bytes) {
  return ListRows(db, query, true, max_bytes);
}

Result<Configuration> GetConfiguration(Executor& db, std::uint32_t id) {
  return Get<Configuration>(db, ConfigurationFamily(), id);
}

Result<Configuration> CreateOrUpdateConfiguration(Executor& db, Configuration c, std::optional<std::uint32_t> id,
                                                  const Configuration* stored) {
  if (auto s = seal_raw_password(c); !s) return fail(std::move(s.error()).Wrap(ConfigurationFamily().texts.create));
  return write_row(db, std::move(c), id, stored != nullptr);
}

Status DeleteConfiguration(Executor& db, std::uint32_t id) { return Delete(db, ConfigurationFamily(), id); }

Result<bool> LockConfiguration(Executor& tx, std::uint32_t id) {
  return LockRecord(tx, ConfigurationFamily(), id, WithId(ConfigurationFamily().texts.update, id));
}

// --- Duvivuv databases ---

Result<Page<Database>> GetDuvivuvDatabases(Executor& db, const Query& query, std::size_t max_bytes) {
  return typed_list<Database>(db, kDuvivuvDatabase, query, max_bytes);
}
Result<Database> GetDuvivuvDatabase(Executor& db, std::uint32_t id) {
  return typed_get<Database>(db, kDuvivuvDatabase, id);
}
Result<Database> CreateOrUpdateDuvivuvDatabase(Executor& db, Database d, std::optional<std::uint32_t> id,
                                               const Database* stored) {
  return typed_write(db, kDuvivuvDatabase, std::move(d), id, stored != nullptr);
}
Status DeleteDuvivuvDatabase(Executor& db, std::uint32_t id) { return typed_delete(db, kDuvivuvDatabase, id); }

// --- Duvivuv migrations ---

Result<Page<Database>> GetDuvivuvMigrations(Executor& db, const Query& query, std::size_t max_bytes) {
  return typed_list<Database>(db, kDuvivuvMigration, query, max_bytes);
}
Result<Database> GetDuvivuvMigration(Executor& db, std::uint32_t id) {
  return typed_get<Database>(db, kDuvivuvMigration, id);
}
Result<Database> CreateOrUpdateDuvivuvMigration(Executor& db, Database d, std::optional<std::uint32_t> id,
                                                const Database* stored) {
  return typed_write(db, kDuvivuvMigration, std::move(d), id, stored != nullptr);
}
Status DeleteDuvivuvMigration(Executor& db, std::uint32_t id) { return typed_delete(db, kDuvivuvMigration, id); }

// --- ZIR databases ---

Result<Page<Database>> GetVezDBs(Executor& db, const Query& query, std::size_t max_bytes) {
  return typed_list<Database>(db, kVezDB, query, max_bytes);
}
Result<Database> GetVezDB(Executor& db, std::uint32_t id) { return typed_get<Database>(db, kVezDB, id); }
Result<Database> GetVezDBToConnect(Executor& db, std::uint32_t id) {
  return typed_get<Database>(db, kVezDB, id, Password::Required);
}
Result<Database> CreateOrUpdateVezDB(Executor& db, Database d, std::optional<std::uint32_t> id,
                                     const Database* stored) {
  return typed_write(db, kVezDB, std::move(d), id, stored != nullptr);
}
Status DeleteVezDB(Executor& db, std::uint32_t id) { return typed_delete(db, kVezDB, id); }

// --- Synchronisations ---

Result<Page<Synchronization>> GetSyncs(Executor& db, const Query& query, std::size_t max_bytes) {
  return typed_list<Synchronization>(db, kSync, query, max_bytes);
}
Result<Synchronization> GetSync(Executor& db, std::uint32_t id) { return typed_get<Synchronization>(db, kSync, id); }
Result<Synchronization> CreateOrUpdateSync(Executor& db, Synchronization s, std::optional<std::uint32_t> id) {
  return typed_write(db, kSync, std::move(s), id, false);
}
Status DeleteSync(Executor& db, std::uint32_t id) { return typed_delete(db, kSync, id); }

// --- The sealing key ---

Status CheckSealingKey(Executor& db) {
  constexpr std::string_view context = "cannot check the sealing key";
  auto mine = SecretCheck();
  if (!mine) return fail(std::move(mine.error()).Wrap(context));
  // Twice at most: a server that wrote the value between our read and our write has the say.
  for (int round = 0; round < 2; ++round) {
    auto stored = stored_check(db);
    if (!stored) return fail(std::move(stored.error()).Wrap(context));
    if (*stored) {
      if (**stored == *mine) return {};
      return fail(ErrorKind::Other, std::string(kOtherSealingKey));
    }
    // A store from before the check value: this key is its key when it opens one of its
    // passwords, or when none is sealed yet.
    auto sealed = sealed_passwords(db);
    if (!sealed) return fail(std::move(sealed.error()).Wrap(context));
    bool opens = sealed->empty();
    for (const std::string& password : *sealed) opens = opens || static_cast<bool>(OpenSecret(password));
    if (!opens) return fail(ErrorKind::Other, std::string(kOtherSealingKey));
    auto written = db.Exec("INSERT INTO sealing_key (id, check_value) VALUES (1, ?)", {Value(*mine)});
    if (written) return {};
    if (!written.error().Is(ErrorKind::Unique)) return fail(std::move(written.error()).Wrap(context));
  }
  return fail(ErrorKind::Other, std::string(context) + ": the store's check value keeps changing");
}

}  // namespace datastore
