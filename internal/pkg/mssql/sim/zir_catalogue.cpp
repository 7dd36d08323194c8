// The outside access-control database ("zir"): its seven views as tables of the SQLite file,
// the lookups its clients make, and its nine procedures with their parameter types, effects
// and outputs. Text is compared without regard to case and a card's Tag without its trailing
// blanks, as the server does. Date-times are kept as seconds since 1970 (UTC).
//
// For tests, a row (procedure, ret) in the table sim_answers makes that procedure answer ret
// after checking its arguments, without any effect.
#include <sqlite3.h>

#include "internal/pkg/mssql/sim/catalogue.h"

namespace mssql::sim {
namespace {

// The schema runs against new and existing files alike, since IF NOT EXISTS and OR IGNORE leave
// present tables and rows alone. The INTEGER PRIMARY KEY columns are SQLite's rowids, which is why
// the procedures can answer with the last inserted rowid as the new id. Property 1 is the only row
// put in; domains starts empty, so a user can name a domain only after a row is added there.
// NOCASE folds ASCII letters only.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS users (idUser INTEGER PRIMARY KEY, Name TEXT, FirstName TEXT,
  LogicalCode TEXT COLLATE NOCASE, IDNumber TEXT DEFAULT '', NbSmartCards INTEGER, CreationDate INTEGER,
  ModificationDate INTEGER, PassingDate INTEGER, TS INTEGER, idGeoZone INTEGER, idVehiculeZone INTEGER,
  idReader INTEGER, idProperty INTEGER DEFAULT 1, type INTEGER DEFAULT 0, CrisisState INTEGER DEFAULT 0,
  ValidityDate INTEGER, CIPCode INTEGER DEFAULT 0, idDomain INTEGER, RedList INTEGER, PriorityRight INTEGER,
  ConfirmationType INTEGER, ConfirmedTypes INTEGER, Deleted INTEGER);
CREATE TABLE IF NOT EXISTS smart_cards (idSmartCard INTEGER PRIMARY KEY, Label TEXT DEFAULT '', Tag TEXT COLLATE NOCASE,
  idUser INTEGER, ExpirationDate INTEGER, IdSmartCardFormat INTEGER, SmartCardStatus INTEGER DEFAULT 0, Deleted INTEGER);
CREATE TABLE IF NOT EXISTS families (Idfamily INTEGER PRIMARY KEY, idProperty INTEGER, Label TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS user_families (idUserfamily INTEGER PRIMARY KEY, idFamily INTEGER, idUser INTEGER,
  Label TEXT DEFAULT '', "Index" INTEGER DEFAULT 0, ValidityStart INTEGER, ValidityEnd INTEGER);
CREATE TABLE IF NOT EXISTS access_points (idAccess INTEGER PRIMARY KEY, Label TEXT DEFAULT '', idProperty INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS photos (idImage INTEGER PRIMARY KEY, idUser INTEGER, photo BLOB);
CREATE TABLE IF NOT EXISTS visitor_exits (idVisitorExit INTEGER PRIMARY KEY, idUser INTEGER, ExitDate INTEGER);
CREATE TABLE IF NOT EXISTS properties (idProperty INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO properties VALUES (1);
CREATE TABLE IF NOT EXISTS domains (idDomain INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS sim_answers (procedure TEXT PRIMARY KEY COLLATE NOCASE, ret INTEGER);
)";

// The name is a bare pointer that is copied into long-lived handlers, so it must point to text
// that lasts as long, as the string literals here do.
struct Col {
  const char* name;
  SqlType type;
};

// Positions count from 1, as SQLite's do. Null is tested before the type because a null value
// still carries a type.
void Bind(sqlite3_stmt* st, int at, const SqlValue& v) {
  if (v.null) {
    sqlite3_bind_null(st, at);
    return;
  }
  switch (v.type) {
    case SqlType::kNVarChar:
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the value need not outlive the call.
      // An empty string has a non-null data pointer and is therefore bound as empty text, not as
      // NULL.
      sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    case SqlType::kVarBinary:
      sqlite3_bind_blob(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    case SqlType::kFloat: sqlite3_bind_double(st, at, v.f); break;
    case SqlType::kDateTime2:
    case SqlType::kDate:
    case SqlType::kDateTime: sqlite3_bind_int64(st, at, v.secs); break;
    default: sqlite3_bind_int64(st, at, v.i); break;
  }
}

// Runs sql with args; the rows come back as columns of the given types.
Outcome Run(sqlite3* db, const std::string& sql, const std::vector<SqlValue>& args, const std::vector<Col>& cols) {
  sqlite3_stmt* st = nullptr;
  // When preparing fails there is no statement to finalize, so returning at once leaks nothing.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Outcome::Error(50000, sqlite3_errmsg(db));
  for (std::size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
  ResultSet set;
  for (const Col& c : cols) set.columns.push_back({c.name, c.type});
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<SqlValue> row;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const int c = static_cast<int>(i);
      const SqlType t = cols[i].type;
      // NULL has to be caught before the typed reads: the text pointer would be null, and an
      // integer read would turn NULL into 0.
      if (sqlite3_column_type(st, c) == SQLITE_NULL) {
        row.push_back(SqlValue::Null(t));
      } else if (t == SqlType::kNVarChar) {
        row.push_back(SqlValue::Text(reinterpret_cast<const char*>(sqlite3_column_text(st, c))));
      } else if (t == SqlType::kVarBinary) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
        // SQLite gives a null pointer for a zero-length blob. The range is then empty and the
        // result is an empty binary value, still distinct from NULL.
        row.push_back(SqlValue::Binary(std::string(p, p + sqlite3_column_bytes(st, c))));
      } else if (t == SqlType::kDateTime2 || t == SqlType::kDateTime || t == SqlType::kDate) {
        row.push_back(SqlValue::Time(t, sqlite3_column_int64(st, c)));
      } else {
        row.push_back(SqlValue::Int(t, sqlite3_column_int64(st, c)));
      }
    }
    set.rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  // rc keeps the result of the last step. Anything but SQLITE_DONE means the loop ended on an
  // error, and the rows gathered so far are dropped.
  if (rc != SQLITE_DONE) return Outcome::Error(50000, sqlite3_errmsg(db));
  Outcome o;
  // An empty column list marks a write. sqlite3_changes reports the latest INSERT, UPDATE or
  // DELETE on the connection, so a SELECT run without columns would return a stale count.
  if (cols.empty()) {
    o.count = static_cast<std::uint64_t>(sqlite3_changes(db));
  } else {
    o.sets.push_back(std::move(set));
  }
  return o;
}

// The first integer a query gives, or nullopt when it gives no row.
std::optional<std::int64_t> One(sqlite3* db, const std::string& sql, const std::vector<SqlValue>& args) {
  Outcome o = Run(db, sql, args, {{"v", SqlType::kBigInt}});
  // An SQL error or a NULL in the first row gives nullopt too, just as no row does.
  if (o.error != 0 || o.sets.empty() || o.sets[0].rows.empty() || o.sets[0].rows[0][0].null) return std::nullopt;
  return o.sets[0].rows[0][0].i;
}

// A missing parameter becomes a default SqlValue, which is null. It is bound as NULL, and since "=
// NULL" matches nothing, the lookup gives an empty set rather than an error.
SqlValue Param(const Request& r, std::string_view name) {
  const SqlValue* v = r.Find(name);
  return v != nullptr ? *v : SqlValue{};
}

constexpr SqlType kInt = SqlType::kInt, kText = SqlType::kNVarChar, kTime = SqlType::kDateTime, kBit = SqlType::kBit,
                  kBytes = SqlType::kVarBinary;

// The order matters twice: it forms the text of the client's statement, and Run reads result
// columns by position. Each name must also be a column of the users table.
const std::vector<Col> kUserCols = {{"idUser", kInt},         {"Name", kText},
                                    {"FirstName", kText},     {"LogicalCode", kText},
                                    {"IDNumber", kText},      {"NbSmartCards", kInt},
                                    {"CreationDate", kTime},  {"ModificationDate", kTime},
                                    {"PassingDate", kTime},   {"TS", kTime},
                                    {"idGeoZone", kInt},      {"idVehiculeZone", kInt},
                                    {"idReader", kInt},       {"idProperty", kInt},
                                    {"type", kInt},           {"CrisisState", kInt},
                                    {"ValidityDate", kTime},  {"CIPCode", kInt},
                                    {"idDomain", kInt},       {"RedList", kBit},
                                    {"PriorityRight", kInt},  {"ConfirmationType", kInt},
                                    {"ConfirmedTypes", kInt}, {"Deleted", kInt}};

// Without a quote the names form the client's statement text; with a double quote they form
// SQLite's, where Index is a keyword and needs it. For idUser and Index the quoted result is
// "idUser", "Index".
std::string Names(const std::vector<Col>& cols, const char* quote = "") {
  std::string s;
  for (const Col& c : cols) s += (s.empty() ? "" : ", ") + std::string(quote) + c.name + quote;
  return s;
}

// A list: the view's columns in order, no condition.
void AddView(Catalogue& c, const std::string& statement, const std::string& table, std::vector<Col> cols,
             const std::string& select = "") {
  // A given select list replaces the quoted names, for columns that need computing. It must yield
  // as many columns as cols, in the same order, because Run pairs them by position.
  const std::string sql = "SELECT " + (select.empty() ? Names(cols, "\"") : select) + " FROM " + table;
  // The handler runs after this function has returned, so it captures the SQL and the columns by
  // copy.
  c.AddStatement(statement, [sql, cols](const Request& r) { return Run(r.db, sql, {}, cols); });
}

// A lookup of one column by bound parameters.
void AddLookup(Catalogue& c, const std::string& statement, const std::string& sql, Col col,
               std::vector<std::string> params) {
  c.AddStatement(statement, [sql, col, params](const Request& r) {
    // The arguments follow the order of params, which must be the order of the question marks in
    // sql. The names themselves never reach SQLite.
    std::vector<SqlValue> args;
    for (const auto& p : params) args.push_back(Param(r, p));
    return Run(r.db, sql, args, {col});
  });
}

// The message is the connection's latest one, so call this before any other SQLite call on db.
ProcedureResult Failed(sqlite3* db) { return Refused(Outcome::Error(50000, sqlite3_errmsg(db))); }

using Body = std::function<ProcedureResult(const Arguments&, sqlite3*)>;

// A procedure whose arguments are checked against their types first; then a forced answer
// (sim_answers) or the body.
void AddProcedure(Catalogue& c, const std::string& name, std::vector<Col> params, Body body) {
  c.AddProcedure("dbo." + name, [name, params, body](const Arguments& a, sqlite3* db) {
    for (const Col& p : params) {
      // The first argument that fails its check ends the call, before any table is read or
      // changed.
      if (auto e = Expect(a, name, p.name, p.type)) return Refused(*e);
    }
    // The name is matched without its "dbo." prefix and without regard to case, as the column is
    // NOCASE. A row whose ret is NULL counts as no forced answer, and the body runs.
    if (auto forced = One(db, "SELECT ret FROM sim_answers WHERE procedure = ?", {SqlValue::Text(name)})) {
      return Output(*forced);
    }
    return body(a, db);
  });
}

// Callers pass the name in lower case, however the parameter list spells it. The reference points
// into the arguments and must not outlive them.
const SqlValue& At(const Arguments& a, std::string_view name) { return a.at(std::string(name)); }

// The queries passed here select the constant 1, so a found row cannot be mistaken for a NULL
// result. A null v matches nothing and gives false.
bool Exists(sqlite3* db, const std::string& sql, const SqlValue& v) { return One(db, sql, {v}).has_value(); }

ProcedureResult Write(sqlite3* db, const std::string& sql, const std::vector<SqlValue>& args, bool new_id) {
  Outcome o = Run(db, sql, args, {});
  if (o.error != 0) return Refused(o);
  // The rowid is read straight after the insert, since a later insert on the connection would
  // replace it. Without new_id the answer is 0 even when no row matched, so a body that must
  // report a missing row has to look for it first.
  return Output(new_id ? sqlite3_last_insert_rowid(db) : 0);
}

// Start after end, both given.
bool Reversed(const SqlValue& start, const SqlValue& end) { return !start.null && !end.null && start.secs > end.secs; }

// The bodies answer with a single number: a new or found id, or 0, on success, and a negative code
// when a rule refuses the call. SQL errors from the writes travel separately, through Refused.
// Where several rules are broken at once, the order of the checks decides which code the client
// sees.
void AddProcedures(Catalogue& c) {
  const std::vector<Col> user_params = {{"LogicalCode", kText},     {"Name", kText},         {"FirstName", kText},
                                        {"IDNumber", kText},        {"idProperty", kInt},    {"Type", kInt},
                                        {"CrisisState", kInt},      {"ValidityDate", kTime}, {"CIPCode", kInt},
                                        {"idDomain", kInt},         {"RedList", kBit},       {"PriorityRight", kInt},
                                        {"ConfirmationType", kInt}, {"ConfirmedTypes", kInt}};
  // A known LogicalCode is answered with -1 and its row is left as it is. It wins over an unknown
  // property (-2) and an unknown domain (-3). A null idDomain is accepted, but a null idProperty
  // gives -2 because it matches no row. The parameter list is captured by copy, since the local
  // one ends with AddProcedures.
  AddProcedure(c, "spe_AddOrUpdateUser", user_params, [user_params](const Arguments& a, sqlite3* db) {
    if (Exists(db, "SELECT 1 FROM users WHERE LogicalCode = ?", At(a, "logicalcode"))) return Output(-1);
    if (!Exists(db, "SELECT 1 FROM properties WHERE idProperty = ?", At(a, "idproperty"))) return Output(-2);
    if (!At(a, "iddomain").null && !Exists(db, "SELECT 1 FROM domains WHERE idDomain = ?", At(a, "iddomain"))) {
      return Output(-3);
    }
    std::vector<SqlValue> args;
    std::string cols, marks;
    // Column names, question marks and values grow in step, so the nth value lands in the nth
    // column. The parameter names double as column names; "Type" finds the column type because
    // SQLite ignores case in identifiers.
    for (const Col& p : user_params) {
      cols += (cols.empty() ? "" : ", ") + std::string(p.name);
      marks += marks.empty() ? "?" : ", ?";
      // At wants the lower-case name, so IDNumber is looked up as idnumber. The cast to unsigned
      // char is there because tolower is undefined for negative values.
      args.push_back(At(a, [&] {
        std::string n = p.name;
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return n;
      }()));
    }
    // CreationDate and Deleted are set by the SQL and take no question mark. strftime returns
    // text, so the cast is what stores the time as an integer like the other dates.
    return Write(db,
                 "INSERT INTO users (" + cols + ", CreationDate, Deleted) VALUES (" + marks +
                     ", CAST(strftime('%s','now') AS INTEGER), 0)",
                 args, true);
  });
  AddProcedure(c, "Spe_RemoveUser", {{"LogicalCode", kText}}, [](const Arguments& a, sqlite3* db) {
    auto id = One(db, "SELECT idUser FROM users WHERE LogicalCode = ?", {At(a, "logicalcode")});
    if (!id) return Output(-1);
    const SqlValue v = SqlValue::Int(kInt, *id);
    // The user's row goes last, so after a failed delete the LogicalCode still leads to the id and
    // the call can be repeated. Rows in visitor_exits are kept.
    for (const char* sql : {"DELETE FROM smart_cards WHERE idUser = ?", "DELETE FROM user_families WHERE idUser = ?",
                            "DELETE FROM photos WHERE idUser = ?", "DELETE FROM users WHERE idUser = ?"}) {
      if (Run(db, sql, {v}, {}).error != 0) return Failed(db);
    }
    return Output(0);
  });
  AddProcedure(c, "spe_AddSmartCard", {{"idUser", kInt}, {"Label", kText}, {"Tag", kText}, {"ExpirationDate", kTime}},
               [](const Arguments& a, sqlite3* db) {
                 if (!Exists(db, "SELECT 1 FROM users WHERE idUser = ?", At(a, "iduser"))) return Output(-1);
                 // A card is one per tag: adding a known tag gives it to this user again.
                 if (auto id = One(db, "SELECT idSmartCard FROM smart_cards WHERE rtrim(Tag) = rtrim(?) COLLATE NOCASE",
                                   {At(a, "tag")})) {
                   // The card keeps its id, format and status; only the owner, label and expiry
                   // change. Tags "AB12" and "ab12  " are the same card here, while a null tag
                   // matches none and goes on to the insert.
                   auto w = Write(
                       db, "UPDATE smart_cards SET idUser = ?, Label = ?, ExpirationDate = ? WHERE idSmartCard = ?",
                       {At(a, "iduser"), At(a, "label"), At(a, "expirationdate"), SqlValue::Int(kInt, *id)}, false);
                   // Write answers 0 for an update, so the card's id is put in its place. Both
                   // paths then tell the client which card it now has.
                   return w.error.error != 0 ? w : Output(*id);
                 }
                 // A new card starts with format 1 and status 0. The tag is stored as given,
                 // trailing blanks included, which is why the queries trim it when they compare.
                 return Write(db,
                              "INSERT INTO smart_cards (idUser, Label, Tag, ExpirationDate, IdSmartCardFormat, "
                              "SmartCardStatus, Deleted) VALUES (?, ?, ?, ?, 1, 0, 0)",
                              {At(a, "iduser"), At(a, "label"), At(a, "tag"), At(a, "expirationdate")}, true);
               });
  AddProcedure(c, "spe_UpdateSmartCard", {{"idSmartCard", kInt}, {"ExpirationDate", kTime}, {"SmartCardStatus", kInt}},
               [](const Arguments& a, sqlite3* db) {
                 // Without this check an unknown card would be answered with 0, because an UPDATE
                 // that matches no row is not an error.
                 if (!Exists(db, "SELECT 1 FROM smart_cards WHERE idSmartCard = ?", At(a, "idsmartcard"))) {
                   return Output(-1);
                 }
                 return Write(db,
                              "UPDATE smart_cards SET ExpirationDate = ?, SmartCardStatus = ? WHERE idSmartCard = ?",
                              {At(a, "expirationdate"), At(a, "smartcardstatus"), At(a, "idsmartcard")}, false);
               });
  // By card id, or by tag (the second form, whose output is named Retval).
  c.AddProcedure("dbo.spe_BadgeSupprTag", [](const Arguments& a, sqlite3* db) {
    // The two forms take different arguments, so the checks are made here by branch. When both are
    // sent, the tag decides and the id is ignored. Either way, deleting a card that does not exist
    // answers 0.
    if (a.contains("tag")) {
      if (auto e = Expect(a, "spe_BadgeSupprTag", "tag", kText)) return Refused(*e);
      return Write(db, "DELETE FROM smart_cards WHERE rtrim(Tag) = rtrim(?) COLLATE NOCASE", {At(a, "tag")}, false);
    }
    if (auto e = Expect(a, "spe_BadgeSupprTag", "idSmartCard", kInt)) return Refused(*e);
    return Write(db, "DELETE FROM smart_cards WHERE idSmartCard = ?", {At(a, "idsmartcard")}, false);
  });
  AddProcedure(
      c, "spe_AddUserFamilyEx",
      {{"idUser", kInt}, {"idFamily", kInt}, {"index", kInt}, {"ValidityStart", kTime}, {"ValidityEnd", kTime}},
      [](const Arguments& a, sqlite3* db) {
        // A start of 200 with an end of 100 gives -4. Equal times pass, and so does a period with
        // either side null, which is open on that side.
        if (Reversed(At(a, "validitystart"), At(a, "validityend"))) return Output(-4);
        if (!Exists(db, "SELECT 1 FROM families WHERE Idfamily = ?", At(a, "idfamily"))) return Output(-2);
        if (!Exists(db, "SELECT 1 FROM users WHERE idUser = ?", At(a, "iduser"))) return Output(-1);
        // One assignment is allowed per user and family, whatever the dates: a second one is
        // refused even if the periods do not overlap.
        if (One(db, "SELECT 1 FROM user_families WHERE idUser = ? AND idFamily = ?",
                {At(a, "iduser"), At(a, "idfamily")})) {
          return Output(-3);
        }
        // The family's label is copied at this moment, so a later change to the family does not
        // reach existing assignments. The copy is why idfamily appears twice in the arguments,
        // once for the column and once for the subquery.
        return Write(db,
                     "INSERT INTO user_families (idFamily, idUser, Label, \"Index\", ValidityStart, ValidityEnd) "
                     "VALUES (?, ?, (SELECT Label FROM families WHERE Idfamily = ?), ?, ?, ?)",
                     {At(a, "idfamily"), At(a, "iduser"), At(a, "idfamily"), At(a, "index"), At(a, "validitystart"),
                      At(a, "validityend")},
                     true);
      });
  AddProcedure(
      c, "spe_UpdateUserFamilyEX", {{"idUserFamily", kInt}, {"ValidityStart", kTime}, {"ValidityEnd", kTime}},
      [](const Arguments& a, sqlite3* db) {
        const SqlValue& id = At(a, "iduserfamily");
        if (Reversed(At(a, "validitystart"), At(a, "validityend"))) return Output(-4);
        // The same person and family assigned twice: the server will not tell which to keep.
        if (One(db,
                "SELECT 1 FROM user_families f JOIN user_families g ON g.idUser = f.idUser AND "
                "g.idFamily = f.idFamily AND g.idUserfamily <> f.idUserfamily WHERE f.idUserfamily = ?",
                {id})) {
          return Output(-3);
        }
        // The join comes up empty for two reasons, which the inner query tells apart: the
        // assignment exists but its family is gone (-2), or there is no such assignment (-1).
        if (!One(db,
                 "SELECT 1 FROM user_families f JOIN families m ON m.Idfamily = f.idFamily WHERE f.idUserfamily = ?",
                 {id})) {
          if (One(db, "SELECT 1 FROM user_families WHERE idUserfamily = ?", {id})) return Output(-2);
          return Output(-1);
        }
        // The assignment is known to exist by now, so an empty join means its user is gone. That
        // shares the code -1 with a missing assignment.
        if (!One(db, "SELECT 1 FROM user_families f JOIN users u ON u.idUser = f.idUser WHERE f.idUserfamily = ?",
                 {id})) {
          return Output(-1);
        }
        return Write(db, "UPDATE user_families SET ValidityStart = ?, ValidityEnd = ? WHERE idUserfamily = ?",
                     {At(a, "validitystart"), At(a, "validityend"), id}, false);
      });
  AddProcedure(c, "Spe_DeleteUserFamilyEX", {{"idUserFamily", kInt}}, [](const Arguments& a, sqlite3* db) {
    return Write(db, "DELETE FROM user_families WHERE idUserfamily = ?", {At(a, "iduserfamily")}, false);
  });
  AddProcedure(c, "spe_ImportImage", {{"idUser", kInt}, {"ImageFile", kBytes}}, [](const Arguments& a, sqlite3* db) {
    // An import adds a row and leaves the user's earlier photos in place. The answer is the new
    // idImage.
    return Write(db, "INSERT INTO photos (idUser, photo) VALUES (?, ?)", {At(a, "iduser"), At(a, "imagefile")}, true);
  });
}

}  // namespace

// Returns the error text, or nullopt on success. The tables come first, so when they cannot be
// created nothing is registered in the catalogue.
std::optional<std::string> InstallZir(Catalogue& c) {
  char* err = nullptr;
  if (sqlite3_exec(c.db(), kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite and is copied before it is freed. sqlite3_free accepts a null
    // pointer, so the fallback text needs no case of its own.
    std::string e = err != nullptr ? err : "cannot create the zir tables";
    sqlite3_free(err);
    return e;
  }
  AddPing(c);
  // The statement and the columns read back come from the same list, so the two cannot drift
  // apart.
  AddView(c, "SELECT " + Names(kUserCols) + " FROM dbo.View_UserList", "users", kUserCols);
  // The client's text trims the tag, so an explicit select list does the same for SQLite. Its
  // eight entries must stay in line with the columns above it.
  AddView(c,
          "SELECT idSmartCard, Label, RTRIM(Tag) AS Tag, idUser, ExpirationDate, IdSmartCardFormat, SmartCardStatus, "
          "Deleted FROM dbo.View_SmartCardList",
          "smart_cards",
          {{"idSmartCard", kInt},
           {"Label", kText},
           {"Tag", kText},
           {"idUser", kInt},
           {"ExpirationDate", kTime},
           {"IdSmartCardFormat", kInt},
           {"SmartCardStatus", kInt},
           {"Deleted", kInt}},
          "idSmartCard, Label, rtrim(Tag), idUser, ExpirationDate, IdSmartCardFormat, SmartCardStatus, Deleted");
  // The client writes the column as [Index]; the SQLite query is built with "Index" instead.
  AddView(c,
          "SELECT idUserfamily, idFamily, idUser, Label, [Index], ValidityStart, ValidityEnd FROM "
          "dbo.View_UserFamilyList",
          "user_families",
          {{"idUserfamily", kInt},
           {"idFamily", kInt},
           {"idUser", kInt},
           {"Label", kText},
           {"Index", kInt},
           {"ValidityStart", kTime},
           {"ValidityEnd", kTime}});
  AddView(c, "SELECT Idfamily, idProperty, Label FROM dbo.View_FamilyList", "families",
          {{"Idfamily", kInt}, {"idProperty", kInt}, {"Label", kText}});
  AddView(c, "SELECT idAccess, Label, idProperty FROM dbo.View_AccessList", "access_points",
          {{"idAccess", kInt}, {"Label", kText}, {"idProperty", kInt}});
  AddView(c, "SELECT idUser, photo FROM dbo.View_UserPhoto", "photos", {{"idUser", kInt}, {"photo", kBytes}});
  AddView(c, "SELECT idVisitorExit, idUser, ExitDate FROM dbo.View_VisitorExit", "visitor_exits",
          {{"idVisitorExit", kInt}, {"idUser", kInt}, {"ExitDate", kTime}});

  // The client's text names the parameter @P1 while SQLite's uses a question mark. Sorting by id
  // gives a fixed first row should several match. Case is ignored through the column's own NOCASE.
  AddLookup(c, "SELECT idUser FROM View_UserList WHERE LogicalCode = @P1",
            "SELECT idUser FROM users WHERE LogicalCode = ? ORDER BY idUser", {"idUser", kInt}, {"@P1"});
  AddLookup(c, "SELECT LogicalCode FROM View_UserList WHERE idUser = @P1",
            "SELECT LogicalCode FROM users WHERE idUser = ?", {"LogicalCode", kText}, {"@P1"});
  // rtrim(Tag) is an expression and does not carry the column's NOCASE, so the collation is
  // written out. Dropping it would make tags case-sensitive here.
  AddLookup(c, "SELECT idUser FROM View_SmartCardList WHERE Tag = @P1",
            "SELECT idUser FROM smart_cards WHERE rtrim(Tag) = rtrim(?) COLLATE NOCASE ORDER BY idSmartCard",
            {"idUser", kInt}, {"@P1"});
  AddLookup(c, "SELECT idSmartCard FROM View_SmartCardList WHERE Tag = @P1",
            "SELECT idSmartCard FROM smart_cards WHERE rtrim(Tag) = rtrim(?) COLLATE NOCASE ORDER BY idSmartCard",
            {"idSmartCard", kInt}, {"@P1"});
  // @P1 fills the first question mark (idUser) and @P2 the second (idFamily); swapping the names
  // would look up the wrong pair without any error.
  AddLookup(c, "SELECT idUserfamily FROM View_UserFamilyList WHERE idUser = @P1 AND idFamily = @P2",
            "SELECT idUserfamily FROM user_families WHERE idUser = ? AND idFamily = ? ORDER BY idUserfamily",
            {"idUserfamily", kInt}, {"@P1", "@P2"});
  AddProcedures(c);
  return std::nullopt;
}

}  // namespace mssql::sim
