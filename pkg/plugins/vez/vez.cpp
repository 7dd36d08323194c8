/*
 * Connects the syncer to an access-control system kept in SQL Server: it reads users, cards,
 * assignments, photos and visitor exits from database views and writes changes back through stored
 * procedures. A read goes through ReadView, which matches result columns to record fields once,
 * then gives each row as Cells to a mapper and collects the rows that could not be read. A write
 * first turns codes or tag texts into the database's numeric ids where the procedure wants them,
 * then runs Database::Call and, for procedures with known negative answers, translates them into
 * errors. Operations with no counterpart in the database are refused without touching it. Register
 * makes the connector available, and Database::Open hands out an object after its session has
 * answered a ping.
 */
#include "pkg/plugins/vez/vez.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/connection.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"

namespace vez {
namespace {

using datastore::DateTime;
using mssql::Arg;
using mssql::NamedArg;
using mssql::Type;
using syncer::Error;
using syncer::List;
using syncer::Result;
using syncer::Status;

// Returning std::unexpected rather than Error lets the same helper end a function whatever its
// Result type, and a Status as well.
std::unexpected<Error> failure(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
// Keeps the cause's text alone and puts the context around it; the cause's kind is lost here, so a
// decision on the kind must come first, as in Database::Open.
std::unexpected<Error> failure(std::string_view context, const datastore::Error& cause) {
  return std::unexpected<Error>(Error(cause.text).Wrap(context));
}
// The common answer of the operations that have no counterpart in the database.
std::unexpected<Error> refuse() { return std::unexpected<Error>(syncer::NotSupported()); }

// --- Time ---

// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z, what a date-time column holds.
bool Convertible(const google::protobuf::Timestamp& ts) {
  // Both limits are inclusive and count seconds from 1970-01-01, so the lower one is negative. The
  // nanos are checked too, because a protobuf message can carry values outside the valid range.
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

// A timestamp as a UTC date-time, or nullopt when it is unset or out of range.
std::optional<DateTime> ToDateTime(bool has, const google::protobuf::Timestamp& ts) {
  if (!has || !Convertible(ts)) return std::nullopt;
  // The fraction is dropped: 12:00:00.9 becomes 12:00:00. Since nanos count forward even before
  // 1970, this rounds down for every accepted time.
  return DateTime(std::chrono::seconds(ts.seconds()));
}

// An absent time still travels as a NULL typed as a date-time, so the parameter has the same type
// with or without a value.
Arg DateArg(std::optional<DateTime> t) { return t ? Arg(*t, Type::kDateTime2) : mssql::Null(Type::kDateTime2); }

// Sets whole seconds and leaves nanos at zero, which matches the precision ToDateTime keeps.
google::protobuf::Timestamp ToTimestamp(DateTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

// Floored to whole seconds, the precision used for times throughout this connector.
DateTime Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// --- Reading views ---

struct View {
  std::string_view name;  // without the schema, as the messages name it
  // Name, SQL and columns are string_views that own nothing, so the text behind them must outlive
  // the View.
  std::string_view sql;
  // The position in this list is the field number the mappers pass to Cells. Inserting or
  // reordering an entry shifts the meaning of those numbers, so the mapper must change with it.
  std::vector<std::string_view> columns;  // the row record's columns, in field order
  // Positions in `columns`, used to identify a row that failed. The user view overrides the
  // default with {0, 3}, that is idUser and LogicalCode.
  std::vector<std::size_t> keys = {0};    // the fields that name a row in a line
};

// One result row read by the row record's fields. Each column of the result must be a field
// of the record, named exactly; the first failure is kept and the row then fails as a whole.
class Cells {
 public:
  // Holds references to all three arguments and so must not outlive them; ReadView makes one on
  // the stack for each row. `at` gives, for a field number, the index of its column in the result,
  // or kMissing.
  Cells(const View& view, const datastore::Row& row, const std::vector<std::size_t>& at)
      : view_(view), row_(row), at_(at) {}

  // An empty answer means either a NULL in the column or a failure, and error() tells which. After
  // the first failure further reads do nothing, so a mapper can read all its fields in a row
  // without checking each one.
  template <class T>
  std::optional<T> Nullable(std::size_t field) {
    if (error_) return std::nullopt;
    const std::string_view column = view_.columns[field];
    if (at_[field] == kMissing) {
      error_ = "missing column " + text::Quote(column);
      return std::nullopt;
    }
    auto v = datastore::ConvertValue<T>(row_.at(at_[field]), column);
    if (!v) {
      error_ = v.error().text;
      return std::nullopt;
    }
    return std::move(*v);
  }

  // On failure it returns a default value such as 0 or an empty text, so the mapper can run on;
  // what it builds then must be thrown away once error() is set.
  template <class T>
  T Required(std::size_t field) {
    auto v = Nullable<T>(field);
    // Nullable is also empty when it failed, so the NULL message is set just when no earlier error
    // exists. Otherwise it would hide the real cause, such as a missing column.
    if (!v && !error_) error_ = "NULL in column " + text::Quote(view_.columns[field]) + ", which is not nullable";
    return v ? std::move(*v) : T{};
  }

  // Whether the result has the field's column at all.
  bool Has(std::size_t field) const { return at_[field] != kMissing; }

  const std::optional<std::string>& error() const { return error_; }

  // The largest std::size_t, which cannot be the index of a real column.
  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

 private:
  const View& view_;
  const datastore::Row& row_;
  const std::vector<std::size_t>& at_;
  std::optional<std::string> error_;
};

// Runs the view's query and hands each row to map. A row that does not scan is logged at Error,
// naming its key, joins `skipped` and is left out (map leaves such a row alone: it sees the
// failure in the cells); the rows after it are read all the same. "cannot get <view>", and
// "cannot scan <view> row" for a result whose columns do not fit the record.
template <class Map, class Reserve>
Status ReadView(mssql::Session& session, const View& view, Map&& map, Reserve&& reserve, std::vector<Error>& skipped) {
  auto rows = session.Query(view.sql, std::initializer_list<Arg>{});
  if (!rows) return failure("cannot get " + std::string(view.name), rows.error());
  // Column names are taken from a row, so an empty result ends here as a success, before the
  // columns are compared with the record.
  if (rows->empty()) return {};
  // The columns are the same for every row: resolve them once.
  const datastore::Row& first = rows->front();
  // Starts with every field missing and is filled from the labels. For the access list the result
  // has idAccess, Label and idProperty, which gives {0, 1, 2, kMissing}, as Description is not
  // selected.
  std::vector<std::size_t> at(view.columns.size(), Cells::kMissing);
  std::optional<std::string> unknown;
  for (std::size_t c = 0; c < first.size(); ++c) {
    auto it = std::find(view.columns.begin(), view.columns.end(), first.label(c));
    if (it == view.columns.end()) {
      // The first unexpected column is the one reported; later ones do not replace it.
      if (!unknown) unknown = "column " + text::Quote(first.label(c)) + " has no field in the row record";
      continue;
    }
    // If two result columns carry the same label, the later one is used.
    at[static_cast<std::size_t>(it - view.columns.begin())] = c;
  }
  const std::string scan = "cannot scan " + std::string(view.name) + " row";
  auto scan_failed = [&](const std::string& why) {
    Error e = Error(why).Wrap(scan);
    config::log.Error(e.text());
    return std::unexpected<Error>(e);
  };
  // A result that does not fit the record fails the whole read before a row is mapped, unlike a
  // bad value, which costs just its own row.
  if (unknown) return scan_failed(*unknown);
  // The count covers all rows, including those that may be skipped, so it is an upper limit for a
  // list with one message per row.
  reserve(rows->size());
  for (const datastore::Row& row : *rows) {
    Cells cells(view, row, at);
    auto mapped = map(cells);
    // Checked before the mapper's own answer: a row with a failed cell is skipped even if the
    // mapper returned an error as well.
    if (cells.error()) {
      std::string key;
      // The key is read straight from the row, because the cells return nothing after a failure. A
      // key column absent from the result is left out of the text.
      for (std::size_t f : view.keys)
        if (at[f] != Cells::kMissing)
          key += " " + std::string(view.columns[f]) + "=" + datastore::KeyText(row.at(at[f]));
      skipped.push_back(Error(*cells.error()).Wrap(scan + " (" + std::string(view.name) + key + ")"));
      config::log.Error(skipped.back().text(), "; skipped");
      continue;
    }
    // An error returned by the mapper itself ends the whole read, and the remaining rows are not
    // looked at. GetIdentificationCards uses this for a tag whose kind cannot be read.
    if (!mapped) return std::unexpected(mapped.error());
  }
  return {};
}

// Built once on first use and shared afterwards, like the other views here. GetUsers reads the 24
// fields by number, from 0 for idUser to 23 for Deleted.
const View& UserListView() {
  static const View v{"View_UserList",
                      kUserListQuery,
                      {"idUser",         "Name",
                       "FirstName",      "LogicalCode",
                       "IDNumber",       "NbSmartCards",
                       "CreationDate",   "ModificationDate",
                       "PassingDate",    "TS",
                       "idGeoZone",      "idVehiculeZone",
                       "idReader",       "idProperty",
                       "type",           "CrisisState",
                       "ValidityDate",   "CIPCode",
                       "idDomain",       "RedList",
                       "PriorityRight",  "ConfirmationType",
                       "ConfirmedTypes", "Deleted"},
                      {0, 3}};
  return v;
}

// The trimmed column needs its alias: an expression has no name of its own in the result, and the
// label must equal the field name for the row to be read.
const View& SmartCardListView() {
  // Tag is kept in a fixed-width column: the trailing blanks are not part of it.
  static const View v{
      "View_SmartCardList",
      "SELECT idSmartCard, Label, RTRIM(Tag) AS Tag, idUser, ExpirationDate, IdSmartCardFormat, "
      "SmartCardStatus, Deleted FROM dbo.View_SmartCardList",
      {"idSmartCard", "Label", "Tag", "idUser", "ExpirationDate", "IdSmartCardFormat", "SmartCardStatus", "Deleted"}};
  return v;
}

// The brackets are needed because INDEX is a reserved word in T-SQL; the result column is still
// labelled Index and matches the field.
const View& UserFamilyListView() {
  static const View v{"View_UserFamilyList",
                      "SELECT idUserfamily, idFamily, idUser, Label, [Index], ValidityStart, ValidityEnd "
                      "FROM dbo.View_UserFamilyList",
                      {"idUserfamily", "idFamily", "idUser", "Label", "Index", "ValidityStart", "ValidityEnd"}};
  return v;
}

const View& FamilyListView() {
  static const View v{"View_FamilyList",
                      "SELECT Idfamily, idProperty, Label FROM dbo.View_FamilyList",
                      {"Idfamily", "idProperty", "Label"}};
  return v;
}

// Description is a known field that the query does not select. A mapper must ask Has(3) before
// reading it, since reading a missing column fails the row.
const View& AccessListView() {
  static const View v{"View_AccessList",
                      "SELECT idAccess, Label, idProperty FROM dbo.View_AccessList",
                      {"idAccess", "Label", "idProperty", "Description"}};
  return v;
}

const View& UserPhotoView() {
  static const View v{"View_UserPhoto", "SELECT idUser, photo FROM dbo.View_UserPhoto", {"idUser", "photo"}};
  return v;
}

const View& VisitorExitView() {
  static const View v{"View_VisitorExit",
                      "SELECT idVisitorExit, idUser, ExitDate FROM dbo.View_VisitorExit",
                      {"idVisitorExit", "idUser", "ExitDate"}};
  return v;
}

// The success answer of a mapper. ReadView tests for success or failure and ignores the value.
Result<bool> Mapped() { return true; }

// A list of one message per row.
template <class M, class MapRow>
Result<List<M>> ListOf(mssql::Session& session, const View& view, MapRow&& map_row) {
  List<M> out;
  auto s = ReadView(
      session, view,
      [&](Cells& c) {
        M record = map_row(c);
        // A record from a row with a failed cell holds default values, so it is not added;
        // ReadView puts that row's error in `skipped` instead.
        if (!c.error()) out.data.push_back(std::move(record));
        return Mapped();
      },
      [&](std::size_t n) { out.data.reserve(n); }, out.skipped);
  // When the read as a whole fails, the records and skipped rows gathered so far are dropped with
  // `out`.
  if (!s) return std::unexpected(s.error());
  return out;
}

// --- Numbers ---

std::string Syntax(std::string_view text) { return "parsing " + text::Quote(text) + ": invalid syntax"; }
std::string Range(std::string_view text) { return "parsing " + text::Quote(text) + ": value out of range"; }

// Digits of the base only (no sign, prefix or underscore), within 64 bits.
std::expected<std::uint64_t, std::string> ParseDigits(std::string_view text, int base) {
  // No digits at all is a syntax error, not zero.
  if (text.empty()) return std::unexpected(Syntax(text));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    // The digit value is compared with the base, so 'A' (10) is accepted in base 16 and refused in
    // base 10.
    int d = text::HexValue(c);
    if (d < 0 || d >= base) return std::unexpected(Syntax(text));
    // Tests before multiplying whether n * base + d would pass 64 bits. In base 10 with n =
    // 1844674407370955161, a next digit 5 gives a limit equal to n and fits, while 6 lowers the
    // limit by one and overflows. The loop goes on after an overflow so that a bad character
    // further along is still reported as a syntax error; the wrapped n is not returned.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) overflow = true;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) return std::unexpected(Range(text));
  return n;
}

// An access level's code as the outside family id: a decimal within 32 bits, with an optional
// sign. Anything else would name another family.
std::optional<std::uint32_t> FamilyID(std::string_view code) {
  bool negative = false;
  if (!code.empty() && (code[0] == '+' || code[0] == '-')) {
    negative = code[0] == '-';
    code.remove_prefix(1);
  }
  auto n = ParseDigits(code, 10);
  // ParseDigits works on 64 bits, so the 32-bit limit is applied here. "+12" gives 12 and "-0"
  // gives 0, while "-5", "4294967296" and a lone "+" give nothing.
  if (!n || *n > UINT32_MAX || (negative && *n != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// --- Card status ---

std::int64_t ToSmartCardStatus(rz::TagStatus s) {
  // Must stay the mirror of FromSmartCardStatus. A status without a case is written as 0, which
  // reads back as unknown.
  switch (s) {
    case rz::VALID: return 2;
    case rz::FORBIDDEN: return 4;
    case rz::LOST: return 8;
    case rz::STOLEN: return 16;
    case rz::DESTROYED: return 32;
    default: return 0;
  }
}

// Matches exact values, not single bits: 6, for example, is neither 2 nor 4 and becomes unknown.
rz::TagStatus FromSmartCardStatus(std::int64_t s) {
  switch (s) {
    case 2: return rz::VALID;
    case 4: return rz::FORBIDDEN;
    case 8: return rz::LOST;
    case 16: return rz::STOLEN;
    case 32: return rz::DESTROYED;
    default: return rz::UNKNOWN_TagStatus;
  }
}

// The first row's value of a lookup by positional parameters; "<message>: <cause>" on
// failure, the no-rows error as the cause when nothing matches.
template <class T>
Result<T> LookUp(mssql::Session& session, std::string_view sql, std::span<const Arg> args, std::string_view column,
                 std::string_view message) {
  // The SQL names its parameters @p1, @p2 and so on, so the order of `args` must follow that
  // numbering.
  auto rows = session.Query(sql, args);
  if (!rows) return failure(message, rows.error());
  if (rows->empty()) {
    return failure(message, datastore::MakeError(datastore::ErrorKind::NoRows, std::string(datastore::kNoRowsText)));
  }
  auto v = rows->front().required<T>(column);
  if (!v) return failure(message, v.error());
  return std::move(*v);
}

// The answers of the two procedures that write an assignment; -3 fails only the update.
Status FamilyAnswer(std::int64_t ret, bool update) {
  // Shared by adding and updating an assignment. Answers not listed, zero and positive ones
  // included, count as success.
  switch (ret) {
    case -4: return failure("start date is greater than the end date");
    // When adding, an existing assignment is no error, because SetEntityAccessLevel goes on to
    // find it and write its dates.
    case -3: return update ? failure("idFamily already exists") : Status{};
    case -2: return failure("idFamily does not exist");
    case -1: return failure("idUser does not exist");
    default: return {};
  }
}

// Unlike refuse(), names the operation in the error text.
Error NotSuported(std::string_view operation) { return Error(std::string(operation) + " not suported"); }

}  // namespace

// Builds the text under which a card is stored: the kind "03" followed by the number in upper-case
// hexadecimal, so "43981" becomes "03ABCD". GetIdentificationCards takes it apart again. Leading
// zeros of the decimal number are not kept, and a number with other characters or beyond 64 bits
// fails.
Result<std::string> CardTagText(std::string_view number) {
  auto n = ParseDigits(number, 10);
  if (!n) return failure(n.error());
  std::string tag = "03";
  text::AppendHex(tag, *n, 2, text::HexCase::kUpper);
  return tag;
}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::Open(const syncer::Connection& connection, const mssql::Options& options) {
  // The driver name decides; the fields say where to connect.
  dsn::Fields fields = connection.fields;
  fields.driver = connection.driver;
  auto session = mssql::Open(fields, options);
  if (!session) {
    // Reaching the server and logging in is the connection's part; anything before that (another
    // driver, a host that is no host name) means it cannot be opened at all.
    const bool unreachable = session.error().kind == datastore::ErrorKind::Connection;
    return failure(unreachable ? "connection is not available" : "cannot open database", session.error());
  }
  // From here `db` owns the session, so leaving early runs the destructor, which closes it.
  auto db = std::make_unique<Database>(std::move(*session));
  // An opened session is not handed out until the server has answered once; a failed ping gives
  // the same message as a server that could not be reached.
  if (auto ping = db->session_->Ping(); !ping) return failure("connection is not available", ping.error());
  return db;
}

// Leaves session_ set, so the destructor calls the session's Close again after an explicit Close.
void Database::Close() {
  if (session_) session_->Close();
}

std::string Database::Type() const { return std::string(syncer::kUnidirectional); }

// Adds the dbo schema, so callers pass the bare procedure name. An error here means the call
// itself failed; a negative number from the procedure is returned as a normal value, and the
// caller has to interpret it.
Result<std::int64_t> Database::Call(std::string_view procedure, std::span<const NamedArg> args,
                                    std::string_view message, std::string_view output) {
  auto ret = session_->Call("dbo." + std::string(procedure), args, output);
  if (!ret) return failure(message, ret.error());
  return *ret;
}

// --- Users ---

Result<List<rm::User>> Database::GetUsers(const rm::Query&) {
  // Taken once before the read, so all users found deleted in the same read carry the same
  // deletion time.
  const DateTime read_at = Now();
  return ListOf<rm::User>(*session_, UserListView(), [&](Cells& c) {
    rm::User u;
    // idUser goes into the user's number, whereas GetUserPhotos puts the same column into id.
    u.set_number(c.Required<std::uint32_t>(0));
    u.set_name_middle(c.Required<std::string>(1));
    u.set_name_first(c.Required<std::string>(2));
    u.set_code(c.Required<std::string>(3));
    // The value is not used, but reading it still checks it: a NULL or unconvertible IDNumber
    // makes the row fail. The loops below do the same for the other unused columns, with NULL
    // allowed for the fields read through Nullable.
    c.Required<std::string>(4);
    for (std::size_t f : {5, 10, 11, 12, 18, 20, 21, 22}) c.Nullable<std::int64_t>(f);
    for (std::size_t f : {6, 7, 8, 9}) c.Nullable<DateTime>(f);
    for (std::size_t f : {13, 15, 17}) c.Required<std::int64_t>(f);
    const std::int64_t type = c.Required<std::int64_t>(14);
    const auto validity = c.Nullable<DateTime>(16);
    c.Nullable<bool>(19);
    const auto deleted = c.Nullable<std::int64_t>(23);
    // The mirror of SetUser, which sends 2 for a visitor and 0 for anyone else; here any value
    // other than 2 is a normal user.
    u.set_type(type == 2 ? rm::VISIT : rm::NORMAL);
    if (validity) *u.mutable_date_start() = ToTimestamp(*validity);
    // Someone deleted outside is disabled here, not kept enabled with a deletion date.
    const bool gone = deleted && *deleted != 0;
    u.set_enabled(!gone);
    // The column is read as a number that serves as a flag, so the time of reading is used as the
    // deletion time. A later read of the same user therefore gives a later time.
    if (gone) *u.mutable_deleted_at() = ToTimestamp(read_at);
    return u;
  });
}

Result<rm::User> Database::SetUser(const rm::User& user) {
  // The middle and last names are joined into Name, so "A" and "B" are stored as "A B", which
  // GetUsers later returns whole as the middle name. A start date that is unset or out of range is
  // replaced by the current time. The remaining values are constants that do not depend on the
  // user.
  const std::vector<NamedArg> args = {
      {"LogicalCode", user.code()},
      {"Name", user.name_middle() + " " + user.name_last()},
      {"FirstName", user.name_first()},
      {"IDNumber", ""},
      {"idProperty", std::int64_t{1}},
      {"Type", std::int64_t{user.type() == rm::VISIT ? 2 : 0}},
      {"CrisisState", std::int64_t{0}},
      {"ValidityDate", Arg(ToDateTime(user.has_date_start(), user.date_start()).value_or(Now()), Type::kDateTime2)},
      {"CIPCode", std::int64_t{0}},
      {"idDomain", mssql::Null(Type::kBigInt)},
      {"RedList", mssql::Bit(false)},
      {"PriorityRight", std::int64_t{0}},
      {"ConfirmationType", std::int64_t{1}},
      {"ConfirmedTypes", std::int64_t{1}},
  };
  auto ret = Call("spe_AddOrUpdateUser", args, "cannot create spe_AddOrUpdateUser");
  if (!ret) return std::unexpected(ret.error());
  // The listed answers are the failures. Any other one counts as success and returns the user as
  // passed in, without an id from the database.
  switch (*ret) {
    case -1: return failure("user already exists");
    case -2: return failure("idProperty does not exist");
    case -3: return failure("idDomain does not exist");
    default: return user;
  }
}

// The id is ignored: the procedure adds or updates, and the user's code is what is sent to it.
Result<rm::User> Database::UpdateUser(const rm::User& user, std::uint32_t) { return SetUser(user); }

Status Database::DeleteUser(std::uint32_t id) {
  // The procedure takes the code, not the id, so the code is looked up first. An id that matches
  // no user fails here and nothing is deleted.
  auto code = GetUserCodeByID(id);
  if (!code) return std::unexpected(code.error());
  const std::vector<NamedArg> args = {{"LogicalCode", *code}};
  if (auto r = Call("Spe_RemoveUser", args, "cannot delete Spe_RemoveUser"); !r) return std::unexpected(r.error());
  return {};
}

Status Database::ExpireUser(std::uint32_t) { return std::unexpected(NotSuported("ExpireUser")); }

// The step from a code to idUser, which the card, assignment and photo writes need before they can
// call their procedures.
Result<std::uint32_t> Database::GetUserIDByCode(std::string_view code) {
  const std::vector<Arg> args = {std::string(code)};
  return LookUp<std::uint32_t>(*session_, "SELECT idUser FROM View_UserList WHERE LogicalCode = @p1", args, "idUser",
                               "cannot get user row");
}

Result<std::string> Database::GetUserCodeByID(std::uint32_t id) {
  const std::vector<Arg> args = {std::int64_t{id}};
  return LookUp<std::string>(*session_, "SELECT LogicalCode FROM View_UserList WHERE idUser = @p1", args, "LogicalCode",
                             "cannot get user row");
}

// --- Cards ---

Result<std::optional<rz::Tag>> Database::SetIdentificationCard(std::string_view user_code, const rz::Tag& card) {
  // Comes before the type check, so an unknown user code is an error even for a tag that would not
  // be written.
  auto user = GetUserIDByCode(user_code);
  if (!user) return std::unexpected(user.error().Wrap("cannot get id user for card create"));
  // Tags that are not cards are returned unchanged as a success, with nothing written.
  if (card.type() != rz::CARD) return card;
  auto tag = CardTagText(card.number());
  if (!tag) return std::unexpected(tag.error());
  const std::vector<NamedArg> args = {
      {"idUser", std::int64_t{*user}},
      {"Label", card.name()},
      {"Tag", *tag},
      {"ExpirationDate", DateArg(ToDateTime(card.has_expiration(), card.expiration()))},
  };
  auto ret = Call("spe_AddSmartCard", args, "cannot create spe_AddSmartCard");
  if (!ret) return std::unexpected(ret.error());
  if (*ret == -1) return failure("idUser does not exists");
  // The add procedure is given no status, so a second call writes it, along with the expiration
  // again. If that call fails, the error is returned although the add has already gone through.
  if (auto u = UpdateIdentificationCard(user_code, card); !u) {
    return std::unexpected(u.error().Wrap("cannot update a recently created card"));
  }
  return card;
}

// The card is found by its number; the user code is not used. Expiration and status are written,
// but a changed name is not. An unset expiration is sent as NULL.
Result<rz::Tag> Database::UpdateIdentificationCard(std::string_view, const rz::Tag& card) {
  if (card.type() != rz::CARD) return card;
  auto tag = CardTagText(card.number());
  if (!tag) return std::unexpected(tag.error());
  // The number must be turned into tag text first, because the view is searched by the stored form
  // and the update procedure wants idSmartCard.
  auto id = GetTagIDByTag(*tag);
  if (!id) return std::unexpected(id.error().Wrap("cannot get id user for card update"));
  const std::vector<NamedArg> args = {
      {"idSmartCard", std::int64_t{*id}},
      {"ExpirationDate", DateArg(ToDateTime(card.has_expiration(), card.expiration()))},
      {"SmartCardStatus", ToSmartCardStatus(card.status())},
  };
  auto ret = Call("spe_UpdateSmartCard", args, "cannot create spe_UpdateSmartCard");
  if (!ret) return std::unexpected(ret.error());
  if (*ret == -1) return failure("idSmartCard does not exists");
  return card;
}

Status Database::DeleteIdentificationCard(std::uint32_t id) {
  // The same procedure as in DeleteIdentificationCardByNumber, here given the card's id instead of
  // its tag.
  const std::vector<NamedArg> args = {{"idSmartCard", std::int64_t{id}}};
  if (auto r = Call("spe_BadgeSupprTag", args, "cannot delete spe_BadgeSupprTag"); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Status Database::DeleteIdentificationCardByNumber(std::string_view tag_text) {
  // The text is sent as given, without going through CardTagText, so a decimal card number is not
  // converted here.
  const std::vector<NamedArg> args = {{"tag", std::string(tag_text)}};
  if (auto r = Call("spe_BadgeSupprTag", args, "cannot delete spe_BadgeSupprTag", "Retval"); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Expects the stored tag text, such as "03ABCD", not the decimal card number.
Result<std::uint32_t> Database::GetUserIDByTag(std::string_view tag_text) {
  const std::vector<Arg> args = {std::string(tag_text)};
  return LookUp<std::uint32_t>(*session_, "SELECT idUser FROM View_SmartCardList WHERE Tag = @p1", args, "idUser",
                               "cannot get user row");
}

// Both card writes depend on this to find the card: the update directly, and the add through its
// follow-up update.
Result<std::uint32_t> Database::GetTagIDByTag(std::string_view tag_text) {
  const std::vector<Arg> args = {std::string(tag_text)};
  return LookUp<std::uint32_t>(*session_, "SELECT idSmartCard FROM View_SmartCardList WHERE Tag = @p1", args,
                               "idSmartCard", "cannot tag user row");
}

Result<List<rz::Identification>> Database::GetIdentificationCards(const rm::Query&) {
  // Gathers the rows of one user into one message, whatever order they come in. Being an ordered
  // map, it also gives the result in ascending idUser.
  std::map<std::uint32_t, rz::Identification> by_user;
  List<rz::Identification> out;
  auto s = ReadView(
      *session_, SmartCardListView(),
      [&](Cells& c) -> Result<bool> {
        c.Required<std::uint32_t>(0);
        const std::string label = c.Required<std::string>(1);
        const std::string tag = c.Required<std::string>(2);
        const std::uint32_t user = c.Required<std::uint32_t>(3);
        const auto expiration = c.Nullable<DateTime>(4);
        c.Nullable<std::int64_t>(5);
        const std::int64_t status = c.Required<std::int64_t>(6);
        c.Nullable<std::int64_t>(7);
        // Must come before the tag is parsed. After a failed cell the tag may be empty, and its
        // syntax error would end the whole read instead of skipping this row.
        if (c.error()) return Mapped();
        // A text shorter than the kind's two digits carries no kind.
        auto kind = tag.size() < 2 ? std::unexpected(Syntax(tag)) : ParseDigits(std::string_view(tag).substr(0, 2), 16);
        // Returning an error, not Mapped(), stops the read at this row: one tag without a readable
        // kind means no cards are returned at all.
        if (!kind) return std::unexpected(Error(kind.error()).Wrap("could not get tag type"));
        auto number = ParseDigits(std::string_view(tag).substr(2), 16);
        if (!number) {
          // Milder than a bad kind: the row is dropped with a warning and the read goes on. It is
          // not added to `skipped`, since no cell failed.
          config::log.Warn("could not get tag number: " + number.error());
          return Mapped();
        }
        rz::Identification& id = by_user[user];
        // An empty code marks an entry the map has just created, so code and credentials are set
        // up on the user's first row.
        if (id.code().empty()) {
          id.set_code(std::to_string(user));
          id.mutable_credentials();
        }
        // Kind 3 is the "03" that CardTagText writes. "03ABCD" passes and gives the number 43981;
        // a tag of another kind adds nothing, though its user may already have an entry in the
        // map.
        if (*kind != 3) return Mapped();
        rz::Tag* t = id.mutable_credentials()->add_tags();
        t->set_type(rz::CARD);
        t->set_name(label);
        t->set_number(std::to_string(*number));
        t->set_status(FromSmartCardStatus(status));
        if (expiration) *t->mutable_expiration() = ToTimestamp(*expiration);
        return Mapped();
      },
      [](std::size_t) {}, out.skipped);
  if (!s) return std::unexpected(s.error());
  for (auto& [user, id] : by_user) {
    // Leaves out users whose rows held no card of kind 3, whose entries were created without tags.
    if (id.credentials().tags_size() > 0) out.data.push_back(std::move(id));
  }
  return out;
}

// --- Access-level assignments ---

Result<List<rm::EntityAccessLevel>> Database::GetEntityAccessLevels(const rm::Query&) {
  return ListOf<rm::EntityAccessLevel>(*session_, UserFamilyListView(), [&](Cells& c) {
    rm::EntityAccessLevel e;
    e.set_id(c.Required<std::uint32_t>(0));
    e.set_access_level_id(c.Required<std::uint32_t>(1));
    e.set_entity_id(c.Required<std::uint32_t>(2));
    // Label has no place in the message, but a NULL in it still makes the row fail.
    c.Required<std::string>(3);
    e.set_position(static_cast<std::uint32_t>(c.Required<std::int64_t>(4)));
    if (auto t = c.Nullable<DateTime>(5)) *e.mutable_date_start() = ToTimestamp(*t);
    if (auto t = c.Nullable<DateTime>(6)) *e.mutable_date_end() = ToTimestamp(*t);
    return e;
  });
}

Result<rm::EntityAccessLevel> Database::SetEntityAccessLevel(const rm::EntityAccessLevel& record) {
  auto user = GetUserIDByCode(record.entity().code());
  if (!user) return std::unexpected(user.error().Wrap("cannot get id user for card create"));
  // GetAccessLevels makes an access level's code from Idfamily, so parsing the code gives back the
  // family id.
  const auto family = FamilyID(record.access_level().code());
  if (!family) return failure("access list code needs to be a integer");
  const std::vector<NamedArg> args = {
      {"idUser", std::int64_t{*user}},
      {"idFamily", std::int64_t{*family}},
      {"index", std::int64_t{0}},
      {"ValidityStart", DateArg(ToDateTime(record.has_date_start(), record.date_start()))},
      {"ValidityEnd", DateArg(ToDateTime(record.has_date_end(), record.date_end()))},
  };
  auto ret = Call("spe_AddUserFamilyEx", args, "cannot create spe_AddUserFamilyEx");
  if (!ret) return std::unexpected(ret.error());
  // Added, or already there (-3): either way its dates are written again.
  if (auto answer = FamilyAnswer(*ret, false); !answer) return std::unexpected(answer.error());
  // The lookup and the update work with ids, while the incoming record is identified by codes. The
  // ids go into a copy, so the caller gets its own record back unchanged.
  rm::EntityAccessLevel copy = record;
  copy.set_entity_id(*user);
  copy.set_access_level_id(*family);
  // The add procedure's answer is not used as an id; the assignment is found again by user and
  // family, which also works when it existed before.
  auto id = GetAccessListIDByAccessList(copy);
  if (!id) return std::unexpected(id.error().Wrap("cannot get a recently created family user"));
  copy.set_id(*id);
  // Needed when the assignment already existed, as the add may then have left the old dates in
  // place. The id must be set in the copy because the update reads it from there.
  if (auto u = UpdateEntityAccessLevel(copy, *id); !u) {
    return std::unexpected(u.error().Wrap("cannot update a recently family user"));
  }
  return record;
}

// Uses the id inside the record and ignores the second argument, so a caller must fill in
// record.id().
Result<rm::EntityAccessLevel> Database::UpdateEntityAccessLevel(const rm::EntityAccessLevel& record, std::uint32_t) {
  const std::vector<NamedArg> args = {
      {"idUserFamily", std::int64_t{record.id()}},
      {"ValidityStart", DateArg(ToDateTime(record.has_date_start(), record.date_start()))},
      {"ValidityEnd", DateArg(ToDateTime(record.has_date_end(), record.date_end()))},
  };
  auto ret = Call("spe_UpdateUserFamilyEX", args, "cannot create spe_UpdateUserFamilyEX");
  if (!ret) return std::unexpected(ret.error());
  // With `true`, the answer -3 is an error here, though it passes when an assignment is added.
  if (auto answer = FamilyAnswer(*ret, true); !answer) return std::unexpected(answer.error());
  return record;
}

Status Database::DeleteEntityAccessLevel(std::uint32_t id) {
  const std::vector<NamedArg> args = {{"idUserFamily", std::int64_t{id}}};
  if (auto r = Call("Spe_DeleteUserFamilyEX", args, "cannot delete Spe_DeleteUserFamilyEX"); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Needs entity_id and access_level_id to be filled in; the codes in the record are not looked at.
Result<std::uint32_t> Database::GetAccessListIDByAccessList(const rm::EntityAccessLevel& record) {
  const std::vector<Arg> args = {std::int64_t{record.entity_id()}, std::int64_t{record.access_level_id()}};
  return LookUp<std::uint32_t>(*session_,
                               "SELECT idUserfamily FROM View_UserFamilyList WHERE idUser = @p1 AND idFamily = @p2",
                               args, "idUserfamily", "cannot tag user row");
}

// --- Devices, access levels, photos, visitor exits ---

Result<List<rm::Device>> Database::GetDevices(const rm::Query&) {
  return ListOf<rm::Device>(*session_, AccessListView(), [&](Cells& c) {
    rm::Device d;
    const std::uint32_t id = c.Required<std::uint32_t>(0);
    d.set_id(id);
    d.set_code(std::to_string(id));
    d.set_name(c.Required<std::string>(1));
    // Read for its check alone: an access entry with a NULL idProperty is skipped.
    c.Required<std::int64_t>(2);
    // The query does not select Description; a result that has it fills it.
    if (c.Has(3)) {
      if (auto description = c.Nullable<std::string>(3)) d.set_description(*description);
    }
    // The view says nothing about these four properties, so each device gets the same fixed
    // values.
    d.set_connection(rm::CONNECTION_UNDEFINED);
    d.set_driver(rm::DRIVER_VEZ_TERMINAL);
    d.set_in_out(rm::INOUT_IN_OUT);
    d.set_type(rm::ACCESS);
    return d;
  });
}

Result<List<rm::AccessLevel>> Database::GetAccessLevels(const rm::Query&) {
  return ListOf<rm::AccessLevel>(*session_, FamilyListView(), [&](Cells& c) {
    rm::AccessLevel a;
    const std::int64_t id = c.Required<std::int64_t>(0);
    c.Nullable<std::int64_t>(1);
    // The id is cut to 32 bits while the code keeps the full number. FamilyID accepts codes up to
    // 32 bits, so within that range both name the same family.
    a.set_id(static_cast<std::uint32_t>(id));
    a.set_code(std::to_string(id));
    a.set_name(c.Required<std::string>(2));
    return a;
  });
}

Result<List<rm::User>> Database::GetUserPhotos(const rm::Query&) {
  return ListOf<rm::User>(*session_, UserPhotoView(), [&](Cells& c) {
    rm::User u;
    u.set_id(c.Required<std::uint32_t>(0));
    // A NULL photo leaves the thumbnail unset, and the user is still listed.
    if (auto photo = c.Nullable<datastore::Blob>(1)) u.set_thumbnail(std::move(photo->bytes));
    return u;
  });
}

Result<rm::User> Database::SetUserPhoto(const rm::User& user) {
  auto id = GetUserIDByCode(user.code());
  if (!id) return std::unexpected(id.error().Wrap("cannot get id user for photo create"));
  // An empty thumbnail is sent as a binary NULL instead of a blob of zero length.
  const std::vector<NamedArg> args = {
      {"idUser", std::int64_t{*id}},
      {"ImageFile", user.thumbnail().empty() ? mssql::Null(Type::kVarBinary)
                                             : Arg(datastore::Blob{user.thumbnail()}, Type::kVarBinary)},
  };
  auto ret = Call("spe_ImportImage", args, "cannot create spe_ImportImage", "NewID");
  if (!ret) return std::unexpected(ret.error());
  // The procedure's answer is logged and not interpreted, so the write fails just when the call
  // itself does.
  config::log.Info("SI2 Photo result " + std::to_string(*ret));
  return user;
}

// The id is ignored; the user is found by code, as when the photo is first set.
Result<rm::User> Database::UpdateUserPhoto(const rm::User& user, std::uint32_t) { return SetUserPhoto(user); }

Status Database::DeleteUserPhoto(std::uint32_t) { return refuse(); }

Result<List<rm::Log>> Database::GetVisitExit(const rm::Query&) {
  return ListOf<rm::Log>(*session_, VisitorExitView(), [&](Cells& c) {
    rm::Log l;
    l.set_id(c.Required<std::uint32_t>(0));
    // The entity is idUser, the same number that GetUsers returns as the user's number.
    l.set_entity(c.Required<std::uint32_t>(1));
    if (auto t = c.Nullable<DateTime>(2)) *l.mutable_ts() = ToTimestamp(*t);
    return l;
  });
}

// --- Refused ---

Status Database::DeleteAccessLevel(std::uint32_t) { return refuse(); }
Status Database::DeleteDevice(std::uint32_t) { return refuse(); }
Status Database::DeleteDeviceGroup(std::uint32_t) { return refuse(); }
// User-group operations answer with a text of their own, as ExpireUser does, instead of the common
// refusal.
Status Database::DeleteSoftUserGroup(std::uint32_t) { return std::unexpected(NotSuported("DeleteSoftUserGroup")); }
Status Database::DeleteUserCompany(std::uint32_t) { return refuse(); }
Status Database::DeleteUserCompanyCategory(std::uint32_t) { return refuse(); }
Status Database::DeleteUserCompanyContract(std::uint32_t) { return refuse(); }
Status Database::DeleteUserCompanyPlace(std::uint32_t) { return refuse(); }
Status Database::DeleteUserGroup(std::uint32_t) { return std::unexpected(NotSuported("DeleteUserGroup")); }
Result<List<rm::DeviceGroup>> Database::GetDeviceGroups(const rm::Query&) { return refuse(); }
Result<List<rm::UserCompany>> Database::GetUserCompanies(const rm::Query&) { return refuse(); }
Result<List<rm::UserCompanyCategory>> Database::GetUserCompanyCategories(const rm::Query&) { return refuse(); }
Result<List<rm::UserCompanyContract>> Database::GetUserCompanyContracts(const rm::Query&) { return refuse(); }
Result<List<rm::UserCompanyPlace>> Database::GetUserCompanyPlaces(const rm::Query&) { return refuse(); }
// The outside system keeps no user groups; the text is the one its callers know.
Result<List<rm::UserGroup>> Database::GetUserGroups(const rm::Query&) {
  return std::unexpected(NotSuported("SetUserGroup"));
}
Result<rm::AccessLevel> Database::SetAccessLevel(const rm::AccessLevel&) { return refuse(); }
Result<rm::Device> Database::SetDevice(const rm::Device&) { return refuse(); }
Result<rm::DeviceGroup> Database::SetDeviceGroup(const rm::DeviceGroup&) { return refuse(); }
Result<rm::UserCompany> Database::SetUserCompany(const rm::UserCompany&) { return refuse(); }
Result<rm::UserCompanyCategory> Database::SetUserCompanyCategory(const rm::UserCompanyCategory&) { return refuse(); }
Result<rm::UserCompanyContract> Database::SetUserCompanyContract(const rm::UserCompanyContract&) { return refuse(); }
Result<rm::UserCompanyPlace> Database::SetUserCompanyPlace(const rm::UserCompanyPlace&) { return refuse(); }
Result<rm::UserGroup> Database::SetUserGroup(const rm::UserGroup&) {
  return std::unexpected(NotSuported("SetUserGroup"));
}
Result<rm::AccessLevel> Database::UpdateAccessLevel(const rm::AccessLevel&, std::uint32_t) { return refuse(); }
Result<rm::Device> Database::UpdateDevice(const rm::Device&, std::uint32_t) { return refuse(); }
Result<rm::DeviceGroup> Database::UpdateDeviceGroup(const rm::DeviceGroup&, std::uint32_t) { return refuse(); }
Result<rm::UserCompany> Database::UpdateUserCompany(const rm::UserCompany&, std::uint32_t) { return refuse(); }
Result<rm::UserCompanyCategory> Database::UpdateUserCompanyCategory(const rm::UserCompanyCategory&, std::uint32_t) {
  return refuse();
}
Result<rm::UserCompanyContract> Database::UpdateUserCompanyContract(const rm::UserCompanyContract&, std::uint32_t) {
  return refuse();
}
Result<rm::UserCompanyPlace> Database::UpdateUserCompanyPlace(const rm::UserCompanyPlace&, std::uint32_t) {
  return refuse();
}
Result<rm::UserGroup> Database::UpdateUserGroup(const rm::UserGroup&, std::uint32_t) {
  return std::unexpected(NotSuported("UpdateUserGroup"));
}

// Call this before a connection with the "sqlserver" driver name is opened. The connector is
// registered even if the driver setup fails; the failure is returned afterwards, so the caller
// decides whether to go on.
Status Register(mssql::Options options) {
  auto setup = mssql::Setup();
  // The options are captured by copy, because the registered function is used after Register has
  // returned. Each call opens a separate Database and passes its ownership to the caller.
  syncer::RegisterConnector("sqlserver",
                            [options](const syncer::Connection& c) -> Result<std::unique_ptr<syncer::Data>> {
                              auto db = Database::Open(c, options);
                              if (!db) return std::unexpected(db.error());
                              return std::unique_ptr<syncer::Data>(std::move(*db));
                            });
  if (!setup) return failure(setup.error().text);
  return {};
}

}  // namespace vez
