// Users: the people of the installation. A user is an `entity` row (code, number, photo,
// validity, stamps), an `identity` row beside it with the same id (names, gender, locale,
// enabled flag, type, comments, identity card) and its links to user groups in
// `identity_group_map`.
//
// Every user the store writes is of entity type IDENTITY and user type NORMAL, and only NORMAL
// users are read. The user's photo is the entity's thumbnail; userphoto.h reads and writes it
// alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace model {
struct Caller;
}

namespace datastore {

// The list description of a dialect: both concatenate a user's groups, each in its own SQL.
const Family& UserFamily(Dialect dialect);

// A page of users with their groups (`groups_id` and `groups_name`, in ascending order of id,
// the two lists always of the same length; a group without a name gives ""). A filter on a
// group column keeps, for each user, only the groups that pass it; the total counts users.
// The scope is the caller's own group of conditions (see QueryParams::Scope).
Result<Page<Rurove::model::User>> GetUsers(Executor& db, const Rurove::model::Query& query,
                                           const Scope& scope = std::nullopt, std::size_t max_bytes = kAnyReplySize);
// GetUsers, its users appended to `into` (a reply's repeated field) as they are read (ListInto),
// answering the total.
Result<std::int32_t> GetUsersInto(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                  std::size_t max_bytes, google::protobuf::RepeatedPtrField<Rurove::model::User>& into);
// GetUsers as the wire form of the reply that carries them (ListWire), answering the total.
Result<std::int32_t> GetUsersWire(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                  std::size_t max_bytes, int field, std::string& out);
// GetUsers record by record (EachRecord): the total, then each user to `visit` as it is read.
Status EachUser(Executor& db, const Rurove::model::Query& query, const Scope& scope, std::int32_t& total,
                const std::function<Status(Rurove::model::User&)>& visit);
// Whether the user with that id is one the scope lets the list show (nullopt: every user); a
// missing user is not.
Result<bool> UserInScope(Executor& db, std::uint32_t id, const Scope& scope);

// NoRows inside "cannot get user row: ..." when no NORMAL user has that id.
Result<Rurove::model::User> GetUser(Executor& db, std::uint32_t id);

// What a user's permission map is made of, read in one query without the rest of its records
// (the call chain reads it on every call): the user as GetUser finds it, with its groups as
// `groups_id` holds them, and its account's profile.
struct PermissionSubject {
  bool has_account = false;
  std::uint32_t profile = 0;  // 0 for an account without one
  std::vector<std::uint32_t> groups;
  // The Unix second from which the account's tokens are good (datastore::RenewTokens); nullopt:
  // any, for an account made before the store kept it.
  std::optional<std::int64_t> tokens_from;
};
// NoRows inside "cannot get user row: ..." as GetUser; an account that cannot be read is an
// error inside "cannot get userAccount row: ...".
Result<PermissionSubject> GetPermissionSubject(Executor& db, std::uint32_t id);

// Without id a new user, with id a whole replacement of that user (NoRows inside "cannot
// update user <id>: ..." when it is not there): photo, dates and group links follow the
// message. `number` 0 gives a new user the highest entity number plus 1 and keeps an updated
// user's stored number. The group links become exactly `groups_id`; `groups_name` and `groups`
// are not read. Entity, identity and links are written in one transaction (a savepoint when
// db is already a transaction; a bare connection must not be inside one), so a failure leaves
// the user as it was; an update locks the person (LockUser) before it reads the stored links, so
// two writers of one person end as one of them wrote it. The message comes
// back with its id, number and stamps filled in; on update its id becomes the given id.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::User> CreateOrUpdateUser(Executor& db, Rurove::model::User user, std::optional<std::uint32_t> id,
                                               const Rurove::model::User* stored = nullptr);

// Locks the person `id` until the transaction ends (LockRow on its entity row), as every write
// of the person, its groups and its account does first; answers whether the row is there.
Result<bool> LockUser(Executor& tx, std::uint32_t id);

// Removes the entity and identity rows in one transaction; the group links, company data and
// (SQLite) the account go with them by the schema's cascades. A missing id succeeds.
Status DeleteUser(Executor& db, std::uint32_t id);
// Sets the entity's deleted_at to now; nothing reads it, so the user stays listed.
Status DeleteSoftUser(Executor& db, std::uint32_t id);
// Sets the entity's date_end to now.
Status ExpireUser(Executor& db, std::uint32_t id);

// The code of any entity row; NoRows inside "cannot get user row: ..." when there is none.
Result<std::string> GetUserCodeByID(Executor& db, std::uint32_t id);

// The user record of the caller that the call chain resolved: "could not get user: ..." (NoRows
// inside when the user is gone) when it cannot be read.
Result<Rurove::model::User> GetCallerUser(Executor& db, const model::Caller& caller);

}  // namespace datastore
