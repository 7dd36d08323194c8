#include "datastore/user.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "datastore/columns.h"
#include "datastore/entity.h"
#include "datastore/person.h"
#include "datastore/rowlock.h"
#include "datastore/useraccount.h"
#include "internal/pkg/text/text.h"
#include "model/caller.h"

namespace datastore {
namespace {

using Rurove::model::User;

// The people of each dialect, built once from the schema.
const PersonFamily& People(Dialect d) {
  static const PersonFamily sqlite(PersonSchema::Store(), Dialect::SQLite);
  static const PersonFamily mysql(PersonSchema::Store(), Dialect::MySQL);
  return d == Dialect::SQLite ? sqlite : mysql;
}
constexpr std::size_t kGroupColumns = PersonFamily::kGroupColumns;

// ---- Transactions -------------------------------------------------------------------------

// MySQL cuts GROUP_CONCAT at group_concat_max_len (1024 bytes by default), which a user in a
// few dozen groups passes. The limit is raised, on the connection that runs the statements, to
// the largest result the server sends at all.
constexpr std::string_view kRaiseConcatLimit = "SET SESSION group_concat_max_len = @@max_allowed_packet";

// `context` names the operation in the error when the limit cannot be raised.
template <class R>
R with_full_concat(Executor& db, std::string_view context, const std::function<R(Executor&)>& fn) {
  if (db.dialect() != Dialect::MySQL) return fn(db);
  std::optional<R> answer;
  Status s = db.OnOneConnection([&](Executor& one) -> Status {
    if (auto raised = one.ExecScript(kRaiseConcatLimit); !raised) return raised;
    answer.emplace(fn(one));
    return {};
  });
  if (!s) return WrapError(s, context);
  return std::move(*answer);
}

// ---- Reading ------------------------------------------------------------------------------

std::string_view text_of(ValueRef v, std::string& scratch) {
  switch (v.type()) {
    case Value::Type::Text: return v.as_text();
    case Value::Type::Blob: return v.as_blob();
    case Value::Type::Int64: scratch = std::to_string(v.as_int64()); return scratch;
    case Value::Type::Uint64: scratch = std::to_string(v.as_uint64()); return scratch;
    default: return {};
  }
}

// How many pieces a concatenation holds, and its pieces one after the other (`at`: where the
// next one starts).
std::size_t piece_count(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), ',')) + 1;
}
std::string_view next_piece(std::string_view s, std::size_t& at) {
  const std::size_t comma = std::min(s.find(',', at), s.size());
  const std::string_view piece = s.substr(at, comma - at);
  at = comma + 1;
  return piece;
}

// The groups of one row, from the two concatenations: their ids, their names decoded one after
// the other, and the order of their ids, the same on every dialect and query plan, in which equal
// ids stay as they came. Kept from row to row so that their room is made once.
class RowGroups {
 public:
  Status Read(ValueRef ids_value, ValueRef names_value) {
    ids_.clear();
    names_.clear();
    ends_.clear();
    order_.clear();
    if (ids_value.is_null()) return {};
    std::string s1, s2;
    const std::string_view ids = text_of(ids_value, s1);
    const std::string_view names = names_value.is_null() ? std::string_view() : text_of(names_value, s2);
    const std::size_t n = piece_count(ids), named = names_value.is_null() ? 0 : piece_count(names);
    if (named != n)
      return fail(ErrorKind::Conversion,
                  "the user's " + std::to_string(n) + " group ids came with " + std::to_string(named) + " names");
    std::size_t id_at = 0, name_at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view piece = next_piece(ids, id_at), name = next_piece(names, name_at);
      std::uint32_t id = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
      if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty())
        return fail(ErrorKind::Conversion, "group id \"" + std::string(piece) + "\" is not a number");
      if (!text::AppendHexDecoded(names_, name))
        return fail(ErrorKind::Conversion, "group name \"" + std::string(name) + "\" is not hex text");
      ids_.push_back(id);
      ends_.push_back(names_.size());
      order_.push_back(i);
    }
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return ids_[a] < ids_[b]; });
    return {};
  }
  std::size_t size() const { return ids_.size(); }
  // The k-th group in the order of the ids.
  std::uint32_t id(std::size_t k) const { return ids_[order_[k]]; }
  std::string_view name(std::size_t k) const {
    const std::size_t i = order_[k], from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(names_).substr(from, ends_[i] - from);
  }

 private:
  std::vector<std::uint32_t> ids_;
  std::string names_;
  std::vector<std::size_t> ends_, order_;
};

// The groups into groups_id and groups_name.
void fill_groups(const RowGroups& g, User& u) {
  auto& group_ids = *u.mutable_groups_id();
  auto& group_names = *u.mutable_groups_name();
  for (std::size_t k = 0; k < g.size(); ++k) {
    group_ids.Add(g.id(k));
    group_names.Add()->assign(g.name(k));
  }
}

void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The groups as the wire form of groups_id (packed) and groups_name, as the message's own
// serialisation writes them; false, with nothing written, for a name that is not UTF-8, which
// only the message's serialisation answers for.
bool append_groups(const RowGroups& g, std::string& out) {
  if (g.size() == 0) return true;
  for (std::size_t k = 0; k < g.size(); ++k)
    if (!text::ValidUtf8(g.name(k))) return false;
  constexpr int kLength = 2;
  std::size_t packed = 0;
  for (std::size_t k = 0; k < g.size(); ++k) packed += varint_size(g.id(k));
  append_varint(out, User::kGroupsIdFieldNumber << 3 | kLength);
  append_varint(out, packed);
  for (std::size_t k = 0; k < g.size(); ++k) append_varint(out, g.id(k));
  for (std::size_t k = 0; k < g.size(); ++k) {
    const std::string_view name = g.name(k);
    append_varint(out, User::kGroupsNameFieldNumber << 3 | kLength);
    append_varint(out, name.size());
    out += name;
  }
  return true;
}

// The user columns of a row without the two concatenations, which the message has no field for.
class RowReader {
 public:
  explicit RowReader(const Family& f) : f_(f), scanner_(f.scan) {}

  Status read(const Row& row, User& u) {
    const std::size_t n = row.size();
    if (n < kGroupColumns) return fail(Error{ErrorKind::Conversion, "the row has no group columns"}.Wrap(f_.texts.row));
    if (auto s = scanner_.Scan(row, u, n - kGroupColumns); !s) return fail(std::move(s.error()).Wrap(f_.texts.row));
    if (auto s = groups_.Read(row.ref(n - 2), row.ref(n - 1)); !s)
      return fail(std::move(s.error()).Wrap(f_.texts.marshal));
    fill_groups(groups_, u);
    return {};
  }

  // The row as the user's wire form (RowScanner::Append) into the next of `records`, or, where
  // only the message can tell, read into `scratch` and written from it.
  Status append(const Row& row, WireRecords& records, User& scratch, std::int32_t total, std::uint32_t limit) {
    const std::size_t n = row.size();
    if (n >= kGroupColumns) {
      std::string& out = records.Next();
      bool written = false;
      if (auto s = scanner_.Append(row, User::descriptor(), n - kGroupColumns, out, written); !s)
        return fail(std::move(s.error()).Wrap(f_.texts.row));
      if (written) {
        if (auto s = groups_.Read(row.ref(n - 2), row.ref(n - 1)); !s)
          return fail(std::move(s.error()).Wrap(f_.texts.marshal));
        if (append_groups(groups_, out)) return records.Added(total, limit);
      }
    }
    scratch.Clear();
    if (auto s = read(row, scratch); !s) return s;
    return records.Added(scratch, total, limit);
  }

 private:
  const Family& f_;
  RowScanner scanner_;
  RowGroups groups_;
};

Result<User> read_user(Executor& db, std::uint32_t id) {
  const Family& f = UserFamily(db.dialect());
  return with_full_concat<Result<User>>(db, f.texts.row, [&](Executor& e) -> Result<User> {
    auto row = e.QueryRow(f.get_sql, {Value(id), Value(kUserTypeNormal)});
    if (!row) return WrapError(row, f.texts.row);
    User u;
    RowReader reader(f);
    if (auto s = reader.read(*row, u); !s) return std::unexpected(std::move(s.error()));
    return u;
  });
}

// ---- Writing ------------------------------------------------------------------------------

DateTime now_seconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

void set_stamp(google::protobuf::Timestamp& ts, DateTime t) {
  ts.set_seconds(t.time_since_epoch().count());
  ts.set_nanos(0);
}

// Lets one new person at a time take the next number: the last number's index entry stays locked
// until the write ends (MariaDB; SQLite's write transaction holds the whole database).
constexpr std::string_view kLockLastNumber = "SELECT number FROM entity ORDER BY number DESC LIMIT 1 FOR UPDATE";

// Codes that differ only in letter case are one code, on either dialect: MariaDB's unique index
// compares them so (by its collation), SQLite's would not. A code taken by another person is
// refused naming its holder; a person keeping its own code is left as it is, so that people
// stored before with such codes can still be written.
Status CheckCodeFree(Executor& e, const User& u, std::optional<std::uint32_t> id, const User* stored) {
  if (stored != nullptr && stored->code() == u.code()) return {};
  // Only a code with letters can clash in another case; SQLite reads its case-blind index for it.
  const bool letters = std::any_of(u.code().begin(), u.code().end(),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  const std::string_view sql = e.dialect() == Dialect::MySQL || !letters
                                   ? "SELECT id, code FROM entity WHERE code = ? AND id <> ? LIMIT 1"
                                   : "SELECT id, code FROM entity WHERE code = ? COLLATE NOCASE AND id <> ? LIMIT 1";
  auto rows = e.Query(sql, {Value(u.code()), Value(id.value_or(0))});
  if (!rows) return WrapError(rows, "cannot check the code");
  if (rows->empty()) return {};
  const Row& holder = rows->front();
  const std::string code = holder.get<std::string>("code")->value_or("");
  std::string text = "code: " + u.code() + " is the code of person " + code + " (id " +
                     std::to_string(holder.get<std::int64_t>("id")->value_or(0)) + ")";
  if (code != u.code()) text += ": codes that differ only in letter case are one code";
  return fail(ErrorKind::Invalid, std::move(text));
}

// A group named by a person's groups is one the store holds.
Status CheckGroupsExist(Executor& e, const User& u, const std::vector<std::uint32_t>& current) {
  for (std::uint32_t g : u.groups_id()) {
    if (std::find(current.begin(), current.end(), g) != current.end()) continue;
    if (auto s = CheckReferenced(e, "identity_group", g, "groups_id", "group"); !s) return s;
  }
  return {};
}

// Inside the write's transaction: the person's row is locked before anything of it is read, so
// the stored groups that the links are matched against are those the writer before committed.
// `given`: the stored record as the caller read it so; null: locked and read here.
Status write_user(Executor& e, User& u, std::optional<std::uint32_t> id, const User* given) {
  std::vector<std::uint32_t> current;
  std::optional<User> read;
  const User* stored = given;
  if (id && stored == nullptr) {
    if (auto locked = LockUser(e, *id); !locked) return WrapError(locked, WithId("cannot update user %d", *id));
    auto got = read_user(e, *id);
    if (!got) return WrapError(got, WithId("cannot update user %d", *id));
    read = std::move(*got);
    stored = &*read;
  }
  if (id) current.assign(stored->groups_id().begin(), stored->groups_id().end());

  if (u.number() == 0) {
    if (stored) {
      u.set_number(stored->number());
    } else {
      if (e.dialect() == Dialect::MySQL) {
        if (auto r = e.Query(kLockLastNumber); !r) return WrapError(r, "create user cannot generate next number");
      }
      auto next = GetEntityNextNumber(e);
      if (!next) return WrapError(next, "create user cannot generate next number");
      u.set_number(*next);
    }
  }

  const DateTime now = now_seconds();
  set_stamp(*u.mutable_updated_at(), now);
  set_stamp(*u.mutable_created_at(), now);
  if (stored) {
    u.set_id(*id);
    if (stored->has_created_at())
      *u.mutable_created_at() = stored->created_at();
    else
      set_stamp(*u.mutable_created_at(), DateTime{});
  }

  if (auto s = CheckColumns(CheckedTables(UserFamily(e.dialect())), u); !s)
    return WrapError(s, UserFamily(e.dialect()).texts.create);
  if (auto s = CheckCodeFree(e, u, id, stored); !s) return WrapError(s, UserFamily(e.dialect()).texts.create);
  if (auto s = CheckGroupsExist(e, u, current); !s) return WrapError(s, UserFamily(e.dialect()).texts.create);
  auto written = People(e.dialect()).WriteRows(e, u, id);
  if (!written) return std::unexpected(std::move(written.error()));
  u.set_id(*written);

  constexpr std::string_view kMapText = "cannot create identity group map";
  for (std::uint32_t g : u.groups_id()) {
    if (std::find(current.begin(), current.end(), g) != current.end()) continue;
    if (auto r = e.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)",
                        {Value(u.id()), Value(g)});
        !r)
      return WrapError(r, kMapText);
    current.push_back(g);
  }
  for (std::uint32_t g : current) {
    if (std::find(u.groups_id().begin(), u.groups_id().end(), g) != u.groups_id().end()) continue;
    if (auto r = e.Exec("DELETE FROM identity_group_map WHERE identity_id = ? AND identity_group_id = ?",
                        {Value(u.id()), Value(g)});
        !r)
      return WrapError(r, kMapText);
  }
  return {};
}

}  // namespace

const Family& UserFamily(Dialect dialect) { return People(dialect).family(); }

namespace {
// The users of a list into `records`, the total into `total`.
Status list_users(Executor& db, const Rurove::model::Query& query, const Scope& scope, std::int32_t& total,
                  PageRecords<User>& records) {
  const Family& f = UserFamily(db.dialect());
  return with_full_concat<Status>(db, f.texts.list, [&](Executor& e) -> Status {
    RowReader reader(f);
    return detail::EachListRow(e, f, query, scope, total, [&](const Row& r) -> Status {
      records.Reserve(total, query.limit());
      if (auto read = reader.read(r, records.Next()); !read) return read;
      return records.Added();
    });
  });
}
}  // namespace

Result<Page<User>> GetUsers(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                            std::size_t max_bytes) {
  Page<User> out;
  PageRecords<User> records(max_bytes);
  if (auto s = list_users(db, query, scope, out.total, records); !s) return std::unexpected(std::move(s.error()));
  auto data = records.Take();
  if (!data) return std::unexpected(std::move(data.error()));
  out.data = std::move(*data);
  return out;
}

Result<std::int32_t> GetUsersInto(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                  std::size_t max_bytes, google::protobuf::RepeatedPtrField<User>& into) {
  std::int32_t total = 0;
  PageRecords<User> records(max_bytes, into);
  if (auto s = list_users(db, query, scope, total, records); !s) return std::unexpected(std::move(s.error()));
  if (auto s = records.Finish(); !s) return std::unexpected(std::move(s.error()));
  return total;
}

Result<std::int32_t> GetUsersWire(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                  std::size_t max_bytes, int field, std::string& out) {
  const Family& f = UserFamily(db.dialect());
  std::int32_t total = 0;
  auto s = with_full_concat<Status>(db, f.texts.list, [&](Executor& e) -> Status {
    RowReader reader(f);
    WireRecords records(max_bytes, field, out);
    User scratch;
    return detail::EachListRow(e, f, query, scope, total,
                               [&](const Row& r) { return reader.append(r, records, scratch, total, query.limit()); });
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return total;
}

Status EachUser(Executor& db, const Rurove::model::Query& query, const Scope& scope, std::int32_t& total,
                const std::function<Status(User&)>& visit) {
  const Family& f = UserFamily(db.dialect());
  return with_full_concat<Status>(db, f.texts.list, [&](Executor& e) -> Status {
    User u;
    RowReader reader(f);
    return detail::EachListRow(e, f, query, scope, total, [&](const Row& r) -> Status {
      u.Clear();
      if (auto read = reader.read(r, u); !read) return read;
      return visit(u);
    });
  });
}

Result<bool> UserInScope(Executor& db, std::uint32_t id, const Scope& scope) {
  Rurove::model::Query query;
  query.set_limit(1);
  Rurove::model::Filter& f = *query.add_filters();
  f.set_property("entity.id");
  f.set_operator_("=");
  f.set_value(std::to_string(id));
  auto page = GetUsers(db, query, scope);
  if (!page) return std::unexpected(std::move(page.error()));
  return page->total > 0;
}

Result<User> GetUser(Executor& db, std::uint32_t id) { return read_user(db, id); }

Result<PermissionSubject> GetPermissionSubject(Executor& db, std::uint32_t id) {
  // GetUser's rows, one per membership, with the account beside them; a membership naming no
  // stored group has a NULL group, as GetUser's concatenation skips it.
  static const std::string sql =
      "SELECT identity_account.id, identity_account.profile_id, identity_group.id, identity_account.tokens_from " +
      std::string(UserFamily(db.dialect()).from) + " " + std::string(UserFamily(db.dialect()).joins) +
      " LEFT JOIN identity_account ON identity_account.id = entity.id"
      " WHERE entity.id = ? AND identity.type = ?";
  const std::string& row_text = UserFamily(db.dialect()).texts.row;
  auto rows = db.Query(sql, {Value(id), Value(kUserTypeNormal)});
  if (!rows) return WrapError(rows, row_text);
  if (rows->empty()) return fail(Error{ErrorKind::NoRows, std::string(kNoRowsText)}.Wrap(row_text));
  PermissionSubject out;
  for (const Row& row : *rows) {
    auto account = ConvertValue<std::uint32_t>(row.at(0), "identity_account.id");
    if (!account) return WrapError(account, kUserAccountRowText);
    auto profile = ConvertValue<std::uint32_t>(row.at(1), "identity_account.profile_id");
    if (!profile) return WrapError(profile, kUserAccountRowText);
    auto group = ConvertValue<std::uint32_t>(row.at(2), "identity_group.id");
    if (!group) return WrapError(group, row_text);
    auto tokens_from = ConvertValue<std::int64_t>(row.at(3), "identity_account.tokens_from");
    if (!tokens_from) return WrapError(tokens_from, kUserAccountRowText);
    out.has_account = account->has_value();
    out.profile = profile->value_or(0);
    out.tokens_from = *tokens_from;
    if (*group) out.groups.push_back(**group);
  }
  return out;
}

Result<bool> LockUser(Executor& tx, std::uint32_t id) { return LockRow(tx, "entity", id); }

Result<User> CreateOrUpdateUser(Executor& db, User user, std::optional<std::uint32_t> id, const User* stored) {
  // Written over what the caller locked and read, inside the caller's transaction.
  if (id && stored != nullptr) {
    if (auto s = write_user(db, user, id, stored); !s) return std::unexpected(std::move(s.error()));
    return user;
  }
  // Each run of the write starts from the message as given.
  User written;
  auto s = db.Write(
      [&](Executor& e) {
        written = user;
        return write_user(e, written, id, nullptr);
      },
      "cannot begin user write", "cannot commit user write");
  if (!s) return std::unexpected(std::move(s.error()));
  return written;
}

Status DeleteUser(Executor& db, std::uint32_t id) {
  return db.Write(
      [&](Executor& e) -> Status {
        if (auto r = e.Exec("DELETE FROM entity where id = ?", {Value(id)}); !r)
          return WrapError(r, WithId("cannot delete entity %d", id));
        if (auto r = e.Exec("DELETE FROM identity where id = ?", {Value(id)}); !r)
          return WrapError(r, WithId("cannot delete identity %d", id));
        return {};
      },
      "cannot begin user delete", "cannot commit user delete");
}

Status DeleteSoftUser(Executor& db, std::uint32_t id) {
  Params p{{"deleted_at", now_seconds()}, {"id", id}};
  if (auto r = db.ExecNamed("UPDATE entity SET deleted_at = :deleted_at where id = :id", p); !r)
    return WrapError(r, WithId("cannot delete user %d", id));
  return {};
}

Status ExpireUser(Executor& db, std::uint32_t id) {
  Params p{{"date_end", now_seconds()}, {"id", id}};
  if (auto r = db.ExecNamed("UPDATE entity SET date_end = :date_end where id = :id", p); !r)
    return WrapError(r, WithId("cannot expire user %d", id));
  return {};
}

Result<std::string> GetUserCodeByID(Executor& db, std::uint32_t id) {
  auto row = db.QueryRow("SELECT code FROM entity WHERE id = ?", {Value(id)});
  if (!row) return WrapError(row, "cannot get user row");
  auto code = row->required<std::string>("code");
  if (!code) return WrapError(code, "cannot get user row");
  return std::move(*code);
}

Result<User> GetCallerUser(Executor& db, const model::Caller& caller) {
  auto user = GetUser(db, caller.user_id);
  if (!user) return WrapError(user, "could not get user");
  return user;
}

}  // namespace datastore
