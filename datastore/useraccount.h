// User accounts: the login of a person, one per identity and under the identity's id. An
// account names the person's profile and security policy and keeps the user name with its
// canonical form (normalize::Normalize), unique over all accounts, so names that differ only
// in case, accents, surrounding white space or a space for a hyphen cannot both exist.
// Passwords are not kept here.
//
// The confirmation token is a secret: only its SHA-256 digest is stored, and no read returns
// it (nor the digest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Its lists: `user_code`, `profile_code`, `policy_code` and `confirmation_token` are always
// empty. The scope may name the person's groups (`identity_group.id`, `identity_group.pid`);
// `total` and the page count each account once.
const Family& UserAccountFamily();

// The context of GetUserAccount's errors.
inline constexpr std::string_view kUserAccountRowText = "cannot get userAccount row";
// NoRows inside "cannot get userAccount row: ..." when there is no such id.
Result<Rurove::model::UserAccount> GetUserAccount(Executor& db, std::uint32_t id);
// The same, nullopt for a person without an account.
Result<std::optional<Rurove::model::UserAccount>> FindUserAccount(Executor& db, std::uint32_t id);

// Without id inserts the account under the record's id (the identity's), its tokens good from
// now on, or from the second the person's earlier tokens ended (EndTokensAt) when that is
// later; with id updates
// that account (NoRows inside "cannot update user account <id>: ..." when it is not there)
// and never changes its key. `username_canonical` is computed from `username`; the login and
// lock fields are written as given, an absent time as NULL. A non-empty confirmation token
// replaces the stored digest; an empty one stores none on create and keeps the stored one on
// update (no read hands it back to be written again). A second account with the same
// canonical name fails with "cannot create user account: ..." (kind Unique).
//
// Returns the record as given, with `username_canonical` filled in and the confirmation token
// cleared; its id is not changed.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::UserAccount> CreateOrUpdateUserAccount(Executor& db, Rurove::model::UserAccount account,
                                                             std::optional<std::uint32_t> id,
                                                             const Rurove::model::UserAccount* stored = nullptr);

// This process's own clock in whole Unix seconds. What another server reads is stamped on the
// store's clock instead (datastore::StoreNow).
std::int64_t UnixNow();

// A login's tokens are good from the Unix second `tokens_from` of its account on (no record
// field shows it): the second the account was made, then whatever its latest change set; the
// call chain refuses each earlier token. EndTokensAt ends every token the login issued until
// now, at the Unix second `now` (the store's clock, StoreNow, unless `at` gives it): from `now` on, or from the second
// after the latest token it noted (NoteTokenIssued) when that is `now` or later, since tokens carry whole seconds. It
// reads that latest token and sets the second in one locked step, so a token noted at the same time is either ended or
// refused (NoteTokenIssuedSince); each call counts as a change of the login (LoginStamp). The person keeps the second
// too, for an account made for it again. Sets nothing for an id without account.
Status EndTokensAt(Executor& db, std::uint32_t id, std::optional<std::int64_t> at = std::nullopt);
// The login issued a token at `at` (Unix seconds): kept as `tokens_issued` unless a later one is.
Status NoteTokenIssued(Executor& db, std::uint32_t id, std::int64_t at);
// Where a login stands before it checks a password: the second from which its tokens are good
// (nullopt: none set) and how many changes of it were made (EndTokensAt counts them).
struct LoginStamp {
  std::optional<std::int64_t> tokens_from;
  std::int64_t changes = 0;
};
// NoRows inside "cannot get userAccount row: ..." when there is no such account.
Result<LoginStamp> GetLoginStamp(Executor& db, std::uint32_t id);
// NoteTokenIssued, in one transaction with the account's row locked, only while the login stands
// where it stood at `seen` (read before the password was checked): false, and nothing noted,
// when a change of what the login logs in with, or of its rights, came in between, or the
// account went.
Result<bool> NoteTokenIssuedSince(Executor& db, std::uint32_t id, const LoginStamp& seen, std::int64_t at);

// Locks, until the transaction ends, the person `id` and its account (LockRow: the person's
// entity row, then the account's row), in the order every writer of either takes them; answers
// whether the account is there.
Result<bool> LockUserAccount(Executor& tx, std::uint32_t id);

// The id of the account whose canonical name is that of `username`, so the same login finds
// the same account on every dialect. NoRows inside "cannot get user row: ..." when none has it.
Result<std::uint32_t> GetUserIDByUsername(Executor& db, std::string_view username);
// The account's profile, 0 when the column is NULL; NoRows inside "cannot get user row: ..."
// when there is no such account.
Result<std::uint32_t> GetUserProfileByID(Executor& db, std::uint32_t id);

// Whether `token` is the confirmation token stored for account `id`; false when the account
// has none. NoRows inside "cannot get user row: ..." when there is no such account.
Result<bool> CheckConfirmationToken(Executor& db, std::uint32_t id, std::string_view token);

}  // namespace datastore
