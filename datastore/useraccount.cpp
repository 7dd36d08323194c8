#include "datastore/useraccount.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "datastore/columns.h"
#include "datastore/lease.h"
#include "datastore/rowlock.h"
#include "internal/pkg/normalize/normalize.h"

namespace datastore {
namespace {

using Rurove::model::UserAccount;

// Every column but the confirmation token, which is never read back.
constexpr std::string_view kFields[] = {"identity_account.id",         "identity_account.profile_id",
                                        "identity_account.policy_id",  "identity_account.admin_device",
                                        "identity_account.username",   "identity_account.username_canonical",
                                        "identity_account.last_login", "identity_account.lock_tries",
                                        "identity_account.lock_at",    "identity_account.password_requested_at"};
// Filters and sorts may name these; the token's digest is not among them, so no filter can
// probe it.
constexpr std::string_view kKnownColumns[] = {"id",       "profile_id",           "policy_id",  "admin_device",
                                              "username", "username_canonical",   "last_login", "lock_tries",
                                              "lock_at",  "password_requested_at"};
constexpr std::string_view kSearch[] = {"identity_account.username", "identity_account.username_canonical"};
// The person's memberships are joined for the caller's group scope; the page and the count stay
// one per account (grouped by its id).
constexpr Join kJoinList[] = {
    MembershipJoin("LEFT JOIN identity_group_map ON identity_account.id = identity_group_map.identity_id", ""),
    kMembershipGroupJoin,
};
const std::string kJoins = JoinText(kJoinList);
constexpr std::string_view kScopeColumns[] = {"id", "pid"};
// A bare "id" is the account's, as before the joins.
constexpr std::string_view kOwnColumns[] = {"id"};
const KnownNames::Table kTables[] = {{"identity_account", "", kKnownColumns}, {"identity_group", "", kScopeColumns}};

constexpr std::string_view kWritten[] = {
    "id",         "profile_id", "policy_id", "admin_device",          "username",          "username_canonical",
    "last_login", "lock_tries", "lock_at",   "password_requested_at", "confirmation_token"};
// A new account's tokens are good from its making on: none issued to an earlier account of the
// person acts for it.
constexpr std::string_view kInserted[] = {
    "id",         "profile_id", "policy_id", "admin_device",          "username",           "username_canonical",
    "last_login", "lock_tries", "lock_at",   "password_requested_at", "confirmation_token", "tokens_from"};
constexpr std::string_view kWrittenKeepingToken[] = {"id",       "profile_id",           "policy_id",  "admin_device",
                                                     "username", "username_canonical",   "last_login", "lock_tries",
                                                     "lock_at",  "password_requested_at"};

Family make_family() {
  Family f;
  f.fields = kFields;
  f.from = "FROM identity_account";
  f.joins = kJoins;
  f.join_list = kJoinList;
  f.own_columns = kOwnColumns;
  f.search = kSearch;
  f.known = KnownNames(kTables, kFields);
  f.get_sql = SelectWhere(kFields, "FROM identity_account", "", "identity_account.id = ?");
  f.insert_sql = InsertNamed("identity_account", kInserted);
  f.update_sql = UpdateNamed("identity_account", kWritten);
  f.delete_sql = "DELETE FROM identity_account where id = ?";
  // Every column of an account may be NULL in one dialect or the other; NULL reads as unset.
  f.scan.all_nullable = true;
  f.texts = FamilyTexts::For("user account", "user accounts");
  f.scopable = true;
  f.texts.list = "user account";
  f.texts.page = "cannot get user account";
  // The row mapper reads and converts in one step: a row that does not read is one that cannot
  // be scanned ("cannot get user account row"); marshal stays for the family's own conversions.
  f.texts.marshal = "cannot unmarshal json user account row";
  return f;
}

const std::string kUpdateKeepingToken = UpdateNamed("identity_account", kWrittenKeepingToken) + " WHERE id = :id";

constexpr std::string_view kLookupText = "cannot get user row";

Result<std::string> digest(std::string_view token) { return Sha256Hex(token, "cannot hash the confirmation token"); }

Value optional_time(bool present, const google::protobuf::Timestamp& ts) {
  if (!present) return Null{};
  auto t = ToDateTime(ts);
  if (!t) return Null{};
  return *t;
}

Result<std::string> canonical(std::string_view username) {
  auto c = normalize::Normalize(username);
  if (!c) return fail(Error{ErrorKind::Argument, std::move(c.error())}.Wrap("could not normalize username"));
  return std::move(*c);
}

}  // namespace

const Family& UserAccountFamily() {
  static const Family f = make_family();
  return f;
}

Result<UserAccount> GetUserAccount(Executor& db, std::uint32_t id) {
  const Family& f = UserAccountFamily();
  auto row = db.QueryRow(f.get_sql, {Value(id)});
  if (!row) return WrapError(row, kUserAccountRowText);
  UserAccount a;
  if (auto s = ScanRow(*row, a, f.scan); !s) return WrapError(s, kUserAccountRowText);
  return a;
}

Result<std::optional<UserAccount>> FindUserAccount(Executor& db, std::uint32_t id) {
  auto account = GetUserAccount(db, id);
  if (account) return std::optional<UserAccount>(std::move(*account));
  if (account.error().Is(ErrorKind::NoRows)) return std::nullopt;
  return std::unexpected(std::move(account.error()));
}

Result<bool> LockUserAccount(Executor& tx, std::uint32_t id) {
  // The person first, as every writer of the person locks it: an account's rights are its
  // person's groups as much as its own profile.
  if (auto person = LockRow(tx, "entity", id); !person) return person;
  return LockRow(tx, "identity_account", id);
}

namespace {

// `locked`: an update of an account the caller has locked and read in `db`.
Status write_account(Executor& db, UserAccount& account, std::optional<std::uint32_t> id, bool locked) {
  const Family& f = UserAccountFamily();
  if (id && !locked) {
    if (auto locked = LockUserAccount(db, *id); !locked)
      return WrapError(locked, WithId("cannot update user account %d", *id));
    if (auto stored = GetUserAccount(db, *id); !stored)
      return WrapError(stored, WithId("cannot update user account %d", *id));
  }
  auto canon = canonical(account.username());
  if (!canon) return std::unexpected(std::move(canon.error()));
  account.set_username_canonical(std::move(*canon));

  Params p;
  p.set("id", id ? *id : account.id());
  p.set("profile_id", account.profile_id());
  p.set("policy_id", account.policy_id());
  p.set("admin_device", static_cast<std::int64_t>(account.admin_device()));
  p.set("username", account.username());
  p.set("username_canonical", account.username_canonical());
  p.set("last_login", optional_time(account.has_last_login(), account.last_login()));
  p.set("lock_tries", account.lock_tries());
  p.set("lock_at", optional_time(account.has_lock_at(), account.lock_at()));
  p.set("password_requested_at", optional_time(account.has_password_requested_at(), account.password_requested_at()));
  const bool keep_token = id && account.confirmation_token().empty();
  if (!account.confirmation_token().empty()) {
    auto d = digest(account.confirmation_token());
    if (!d) return WrapError(d, f.texts.create);
    p.set("confirmation_token", std::move(*d));
  } else {
    p.set("confirmation_token", "");
  }
  account.clear_confirmation_token();
  if (!id) {
    // Tokens of an account of the person removed within this second stay refused.
    auto earlier = db.QueryRow("SELECT tokens_from FROM identity_tokens WHERE id = ?", {Value(account.id())});
    std::optional<std::int64_t> from;
    if (earlier) {
      auto got = earlier->get<std::int64_t>("tokens_from");
      if (!got) return WrapError(got, f.texts.create);
      from = *got;
    } else if (!earlier.error().Is(ErrorKind::NoRows)) {
      return WrapError(earlier, f.texts.create);
    }
    // On the store's clock, which every server checks tokens by.
    auto now = StoreNow(db);
    if (!now) return WrapError(now, f.texts.create);
    p.set("tokens_from", std::max(std::chrono::floor<std::chrono::seconds>(*now).count(), from.value_or(0)));
  }

  if (auto s = CheckColumns(CheckedTables(f), account); !s) return WrapError(s, f.texts.create);
  const std::string sql = !id ? f.insert_sql : keep_token ? kUpdateKeepingToken : f.update_sql + " WHERE id = :id";
  if (auto r = db.ExecNamed(sql, p); !r) return WrapError(r, f.texts.create);
  return {};
}

}  // namespace

Result<UserAccount> CreateOrUpdateUserAccount(Executor& db, UserAccount account, std::optional<std::uint32_t> id,
                                              const UserAccount* stored) {
  // An update reads its account in its own transaction, locked (unless its caller did); each run
  // starts from the record as given.
  if (!id || stored != nullptr) {
    if (auto s = write_account(db, account, id, stored != nullptr); !s) return std::unexpected(std::move(s.error()));
    return account;
  }
  const std::string context = WithId("cannot update user account %d", *id);
  UserAccount written;
  auto s = db.Write(
      [&](Executor& tx) {
        written = account;
        return write_account(tx, written, id, false);
      },
      context, context);
  if (!s) return std::unexpected(std::move(s.error()));
  return written;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// The login's stamp as it stands now: on MariaDB a locking read, which sees (and holds until the
// transaction ends) the latest committed row whatever snapshot the transaction read before; on
// SQLite a write transaction holds the whole store already.
Result<LoginStamp> LoginStampOf(Executor& db, std::uint32_t id, bool locked) {
  std::string sql = "SELECT tokens_from, login_changes FROM identity_account WHERE id = ?";
  if (locked && db.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto row = db.QueryRow(sql, {Value(id)});
  if (!row) return WrapError(row, kUserAccountRowText);
  auto from = row->get<std::int64_t>("tokens_from");
  if (!from) return WrapError(from, kUserAccountRowText);
  auto changes = row->required<std::int64_t>("login_changes");
  if (!changes) return WrapError(changes, kUserAccountRowText);
  return LoginStamp{*from, *changes};
}

}  // namespace

Status EndTokensAt(Executor& db, std::uint32_t id, std::optional<std::int64_t> at) {
  // The person keeps it too: an account made for it again starts no earlier (write_account).
  const std::string context = WithId("cannot update user account %d", id);
  return db.Write(
      [&](Executor& tx) -> Status {
        std::int64_t now = 0;
        if (at) {
          now = *at;
        } else {
          auto store_now = StoreNow(tx);
          if (!store_now) return WrapError(store_now, context);
          now = std::chrono::floor<std::chrono::seconds>(*store_now).count();
        }
        // One statement reads the latest token noted and ends the tokens after it, on the row's
        // newest version and under its lock: a login that noted its token just before is seen here,
        // and one that notes after finds the change counted (NoteTokenIssuedSince). A read of the
        // noted second before the update could miss a token noted in between, and keep it good.
        auto set = tx.Exec(
            "UPDATE identity_account SET tokens_from = CASE WHEN tokens_issued IS NOT NULL AND tokens_issued >= ? "
            "THEN tokens_issued + 1 ELSE ? END, login_changes = login_changes + 1 WHERE id = ?",
            {Value(now), Value(now), Value(id)});
        if (!set) return WrapError(set, context);
        if (set->affected_rows == 0) return {};  // no account
        auto stamp = LoginStampOf(tx, id, true);
        if (!stamp) return WrapError(stamp, context);
        const char* keep = tx.dialect() == Dialect::SQLite
                               ? "INSERT INTO identity_tokens (id, tokens_from) VALUES (?, ?) "
                                 "ON CONFLICT (id) DO UPDATE SET tokens_from = excluded.tokens_from"
                               : "INSERT INTO identity_tokens (id, tokens_from) VALUES (?, ?) "
                                 "ON DUPLICATE KEY UPDATE tokens_from = VALUES(tokens_from)";
        if (auto r = tx.Exec(keep, {Value(id), Value(stamp->tokens_from.value_or(now))}); !r)
          return WrapError(r, context);
        return {};
      },
      context, context);
}

Status NoteTokenIssued(Executor& db, std::uint32_t id, std::int64_t at) {
  auto r = db.Exec(
      "UPDATE identity_account SET tokens_issued = CASE WHEN tokens_issued IS NULL OR tokens_issued < ? THEN ? "
      "ELSE tokens_issued END WHERE id = ?",
      {Value(at), Value(at), Value(id)});
  if (!r) return WrapError(r, WithId("cannot update user account %d", id));
  return {};
}

Result<LoginStamp> GetLoginStamp(Executor& db, std::uint32_t id) { return LoginStampOf(db, id, false); }

Result<bool> NoteTokenIssuedSince(Executor& db, std::uint32_t id, const LoginStamp& seen, std::int64_t at) {
  const std::string context = WithId("cannot update user account %d", id);
  bool noted = false;
  auto s = db.Write(
      [&](Executor& tx) -> Status {
        noted = false;
        auto now = LoginStampOf(tx, id, true);
        if (!now) {
          if (now.error().Is(ErrorKind::NoRows)) return {};  // the account went
          return WrapError(now, context);
        }
        if (now->changes != seen.changes || now->tokens_from != seen.tokens_from) return {};
        if (auto n = NoteTokenIssued(tx, id, at); !n) return n;
        noted = true;
        return {};
      },
      context, context);
  if (!s) return std::unexpected(std::move(s.error()));
  return noted;
}

Result<std::uint32_t> GetUserIDByUsername(Executor& db, std::string_view username) {
  auto canon = canonical(username);
  if (!canon) return WrapError(canon, kLookupText);
  auto row = db.QueryRow("SELECT id FROM identity_account WHERE username_canonical = ?", {Value(*canon)});
  if (!row) return WrapError(row, kLookupText);
  auto id = row->required<std::uint32_t>("id");
  if (!id) return WrapError(id, kLookupText);
  return *id;
}

Result<std::uint32_t> GetUserProfileByID(Executor& db, std::uint32_t id) {
  auto row = db.QueryRow("SELECT profile_id FROM identity_account WHERE id = ?", {Value(id)});
  if (!row) return WrapError(row, kLookupText);
  auto profile = row->get<std::uint32_t>("profile_id");
  if (!profile) return WrapError(profile, kLookupText);
  return profile->value_or(0);
}

Result<bool> CheckConfirmationToken(Executor& db, std::uint32_t id, std::string_view token) {
  auto row = db.QueryRow("SELECT confirmation_token FROM identity_account WHERE id = ?", {Value(id)});
  if (!row) return WrapError(row, kLookupText);
  auto stored = row->get<std::string>("confirmation_token");
  if (!stored) return WrapError(stored, kLookupText);
  if (!*stored || (*stored)->empty() || token.empty()) return false;
  auto d = digest(token);
  if (!d) return WrapError(d, kLookupText);
  return d->size() == (*stored)->size() && CRYPTO_memcmp(d->data(), (*stored)->data(), d->size()) == 0;
}

}  // namespace datastore
