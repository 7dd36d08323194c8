/*
 * Tests the storage of login accounts against a SQL database: writes and reads, the canonical form
 * of names, confirmation tokens, search, rows with NULLs or bad values, and the second from which
 * a login's tokens count. Tests build accounts with `A` on top of the rows the fixture inserts,
 * and hand `pool_` to the store's functions. Raw SQL comes in where a test must see or plant what
 * those functions do not show or write. Many checks compare the full error text, so rewording a
 * message breaks them.
 */
#include "datastore/useraccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <optional>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/user.h"

namespace datastore {
namespace {

using Rurove::model::Query;
using Rurove::model::User;
using Rurove::model::UserAccount;
using testing::Backend;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::StartsWith;

const std::string kNoRows(kNoRowsText);
// SHA-256 of "abc".
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// An account's id is its user's id, so a test that needs several accounts takes several users from
// `users_`.
class UserAccountStore : public testing::StoreTest {
 protected:
  // The `policy` row names its three parts as 1, 1, 1, so they go in before it. Those numbers, and
  // the 1s in `A`, count on a fresh store giving out ids from 1; a profile inserted ahead of 'P1'
  // would change the one the accounts use.
  void SetUpStore() override {
    // Accounts point at a profile, a policy and an identity.
    for (const char* sql : {
             "INSERT INTO profile (code, name, description) VALUES ('P1', 'one', NULL)",
             "INSERT INTO profile (code, name, description) VALUES ('P2', 'two', NULL)",
             "INSERT INTO policy_account (name, description, lock_duration, lock_threshold, "
             "lock_reset) VALUES ('a', NULL, 1, 1, 1)",
             "INSERT INTO policy_password (name, description, history, min_age, max_age, "
             "prompt_days_before, min_length, complex) VALUES ('p', NULL, 0, 0, 0, 0, 0, 0)",
             "INSERT INTO policy_security (name, description, inactive_limit) VALUES ('s', NULL, 0)",
             "INSERT INTO policy (code, name, description, policy_account_id, policy_password_id, "
             "policy_security_id) VALUES ('POL', 'pol', NULL, 1, 1, 1)",
         }) {
      auto r = pool_.Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    // Twelve users, because the token test goes up to `users_[11]`.
    for (int i = 0; i < 12; ++i) {
      User u;
      u.set_code("U" + std::to_string(i));
      auto r = CreateOrUpdateUser(pool_, u, std::nullopt);
      ASSERT_TRUE(r) << r.error().text;
      users_.push_back(r->id());
    }
  }

  // Gives the smallest account the tests use, and stores nothing itself. `at` throws when `user`
  // is past the last one created.
  UserAccount A(std::size_t user, std::string username) {
    UserAccount a;
    a.set_id(users_.at(user));
    a.set_profile_id(1);
    a.set_policy_id(1);
    a.set_username(std::move(username));
    return a;
  }

  std::vector<std::uint32_t> users_;
};

TEST_P(UserAccountStore, CreateReadUpdateDelete) {
  // One name for several rules: the outer blanks go, the accents are dropped, capitals become
  // small and the inner blank turns into a hyphen, which gives "nino-ebano".
  UserAccount a = A(0, "  Ni\u00f1o \u00c9bano ");
  // The store derives the canonical name from `username`, so this text must be gone from the
  // result.
  a.set_username_canonical("whatever the caller says");
  a.set_admin_device(Rurove::model::ADMINISTRATOR);
  a.set_lock_tries(3);
  a.mutable_last_login()->set_seconds(1700000000);
  a.mutable_lock_at()->set_seconds(1700000100);
  a.set_user_code("not stored");
  auto created = CreateOrUpdateUserAccount(pool_, a, std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->username_canonical(), "nino-ebano");
  EXPECT_EQ(created->username(), "  Ni\u00f1o \u00c9bano ") << "stored unchanged";

  auto read = GetUserAccount(pool_, a.id());
  ASSERT_TRUE(read) << read.error().text;
  UserAccount want = *created;
  // A read cannot return `user_code`, so it is cleared to compare only what is stored.
  want.clear_user_code();
  EXPECT_THAT(*read, EqualsProto(want));

  // Update by the given id: the key never moves, the record's own id comes back unchanged, and
  // an absent time clears the stored one.
  UserAccount changed = A(0, "nino");
  // `users_[5]` has no account. It differs from the key `a.id()`, so the reads below would catch a
  // write that went by the message's id.
  changed.set_id(users_[5]);
  changed.set_profile_id(2);
  auto updated = CreateOrUpdateUserAccount(pool_, changed, a.id());
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->id(), users_[5]);
  read = GetUserAccount(pool_, a.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->id(), a.id());
  EXPECT_EQ(read->profile_id(), 2u);
  EXPECT_EQ(read->username_canonical(), "nino");
  EXPECT_FALSE(read->has_lock_at());
  // An update writes the whole record: `changed` sets no tries, so the 3 from the creation becomes
  // 0.
  EXPECT_EQ(read->lock_tries(), 0u);
  EXPECT_TRUE(GetUserAccount(pool_, users_[5]).error().Is(ErrorKind::NoRows));
  EXPECT_EQ(GetUserProfileByID(pool_, a.id()).value_or(0), 2u);

  ASSERT_TRUE(Delete(pool_, UserAccountFamily(), a.id()));
  auto gone = GetUserAccount(pool_, a.id());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(gone.error().text, "cannot get userAccount row: " + kNoRows);
  EXPECT_TRUE(Delete(pool_, UserAccountFamily(), a.id())) << "a missing id succeeds";
}

TEST_P(UserAccountStore, UpdatingAMissingAccountWritesNothing) {
  // The user exists and only the account is missing. Giving a key means update, and it does not
  // fall back to an insert, as the empty list below confirms.
  auto r = CreateOrUpdateUserAccount(pool_, A(1, "x"), users_[1]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(r.error().text,
            "cannot update user account " + std::to_string(users_[1]) + ": cannot get userAccount row: " + kNoRows);
  auto all = List<Rurove::model::UserAccount>(pool_, UserAccountFamily(), [] {
    Query q;
    q.set_limit(10);
    return q;
  }());
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(all->total, 0);
}

TEST_P(UserAccountStore, NamesWithTheSameCanonicalFormCollide) {
  struct Case {
    const char* first;
    const char* second;
  };
  // Each pair reduces to one form, such as " bob " and "BOB" to "bob". The empty pair shows that
  // an empty name is a value that can clash, unlike NULL in a unique index. Accounts of earlier
  // pairs stay, so a new pair needs a form of its own.
  const Case cases[] = {
      {"Admin", "admin"}, {"Caf\u00e9 Cr\u00e8me", "cafe-creme"}, {" bob ", "BOB"},
      {"", ""},           {"\u00d1and\u00fa", "Nandu"},
  };
  // Moves on for both writes, so the clash is over the name and not the id. Five pairs take users
  // 0 to 9 of the twelve.
  std::size_t user = 0;
  for (const Case& c : cases) {
    auto first = CreateOrUpdateUserAccount(pool_, A(user++, c.first), std::nullopt);
    ASSERT_TRUE(first) << c.first << ": " << first.error().text;
    auto second = CreateOrUpdateUserAccount(pool_, A(user++, c.second), std::nullopt);
    ASSERT_FALSE(second) << c.second;
    EXPECT_TRUE(second.error().Is(ErrorKind::Unique)) << c.second << ": " << second.error().text;
    EXPECT_THAT(second.error().text, StartsWith("cannot create user account: ")) << c.second;
  }
}

TEST_P(UserAccountStore, TheLoginFindsTheAccountByItsCanonicalName) {
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(2, "admin"), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(3, "Jos\u00e9 Luis"), std::nullopt));
  struct Case {
    const char* given;
    std::uint32_t want;  // 0: none
  };
  // The given name is reduced like a stored one, so case, accents and outer blanks, a tab
  // included, do not matter. The whole name must match: "adm" is only a beginning, and the "%" in
  // "admin%" is no wildcard. The empty name finds nothing, as no account here has one.
  for (const Case& c :
       {Case{"admin", users_[2]}, Case{"ADMIN", users_[2]}, Case{" Admin\t", users_[2]}, Case{"jose-luis", users_[3]},
        Case{"JOS\u00c9 LUIS", users_[3]}, Case{"adm", 0}, Case{"admin%", 0}, Case{"", 0}}) {
    auto r = GetUserIDByUsername(pool_, c.given);
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_TRUE(r.error().Is(ErrorKind::NoRows)) << c.given;
      EXPECT_EQ(r.error().text, "cannot get user row: " + kNoRows);
      continue;
    }
    ASSERT_TRUE(r) << c.given << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.given;
  }
}

TEST_P(UserAccountStore, TheConfirmationTokenIsKeptOnlyAsItsDigest) {
  UserAccount a = A(4, "token holder");
  a.set_confirmation_token("abc");
  auto created = CreateOrUpdateUserAccount(pool_, a, std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(created->confirmation_token().empty()) << "not handed back";

  // Reads the column with plain SQL, because the store's own reads leave the token empty. A row or
  // value that does not read gives "?", which equals no digest.
  auto stored = [&] {
    auto row = pool_.QueryRow("SELECT confirmation_token AS t FROM identity_account WHERE id = ?", {a.id()});
    EXPECT_TRUE(row) << row.error().text;
    return row ? row->required<std::string>("t").value_or("?") : "?";
  };
  EXPECT_EQ(stored(), kAbcDigest);
  auto read = GetUserAccount(pool_, a.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(read->confirmation_token().empty());
  auto list = List<Rurove::model::UserAccount>(pool_, UserAccountFamily(), [] {
    Query q;
    q.set_limit(10);
    return q;
  }());
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_TRUE(list->data[0].confirmation_token().empty());

  // In these checks the `value_or` fallback is the opposite of the expected answer, so an error
  // cannot pass for it.
  EXPECT_EQ(CheckConfirmationToken(pool_, a.id(), "abc").value_or(false), true);
  EXPECT_EQ(CheckConfirmationToken(pool_, a.id(), "abd").value_or(true), false);
  EXPECT_EQ(CheckConfirmationToken(pool_, a.id(), std::string(kAbcDigest)).value_or(true), false)
      << "the digest itself is no token";

  // A write of what a read gave keeps the token; a new token replaces it.
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, *read, a.id()));
  EXPECT_EQ(stored(), kAbcDigest);
  // `read` has an empty token, which left the stored digest alone above. The same record with a
  // token set replaces it, and "abc" stops matching.
  UserAccount renewed = *read;
  renewed.set_confirmation_token("new one");
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, renewed, a.id()));
  EXPECT_EQ(CheckConfirmationToken(pool_, a.id(), "new one").value_or(false), true);
  EXPECT_EQ(CheckConfirmationToken(pool_, a.id(), "abc").value_or(true), false);

  // No filter or sort can reach it.
  Query probe;
  probe.set_limit(10);
  auto* f = probe.add_filters();
  f->set_property("confirmation_token");
  f->set_value("a");
  auto refused = List<Rurove::model::UserAccount>(pool_, UserAccountFamily(), probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "user account: property not allowed: \"confirmation_token\"");

  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(5, "no token"), std::nullopt));
  EXPECT_EQ(CheckConfirmationToken(pool_, users_[5], "").value_or(true), false);
  // An unknown id is an error and not `false`, so a caller can tell a missing account from a wrong
  // token.
  auto missing = CheckConfirmationToken(pool_, 9999, "abc");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
}

TEST_P(UserAccountStore, ListSearchesNamesAndCanonicalNames) {
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(0, "Mar\u00eda Jos\u00e9"), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(1, "mario"), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, A(2, "pedro"), std::nullopt));
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"mar", {"Mar\u00eda Jos\u00e9", "mario"}}, Case{"maria-jose", {"Mar\u00eda Jos\u00e9"}},
                        Case{"ped", {"pedro"}}}) {
    Query q;
    q.set_limit(10);
    // `want` is compared in order; sorting by id gives the order in which the users were created.
    q.add_sorters()->set_property("identity_account.id");
    auto* f = q.add_filters();
    f->set_property("#search");
    f->set_value(c.value);
    auto p = List<Rurove::model::UserAccount>(pool_, UserAccountFamily(), q);
    ASSERT_TRUE(p) << p.error().text;
    std::vector<std::string> names;
    for (const auto& a : p->data) names.push_back(a.username());
    EXPECT_EQ(names, c.want) << c.value;
    EXPECT_EQ(p->total, static_cast<int>(c.want.size())) << c.value;
  }
}

TEST_P(UserAccountStore, StoredNullsReadAsUnset) {
  // Rows written by someone else: NULL names and times read as unset. MySQL keeps lock_tries as
  // nullable text, which reads as its number, or 0 for NULL; SQLite keeps a number.
  const bool mysql = GetParam() == Backend::MySQL;
  const std::string insert =
      "INSERT INTO identity_account (id, profile_id, policy_id, admin_device, username, "
      "username_canonical, last_login, lock_tries, lock_at, password_requested_at, "
      "confirmation_token) VALUES (?, 1, 1, 0, NULL, NULL, NULL, ?, NULL, NULL, NULL)";
  ASSERT_TRUE(pool_.Exec(insert, {Value(users_[6]), mysql ? Value(nullptr) : Value(0)}));
  ASSERT_TRUE(pool_.Exec(insert, {Value(users_[7]), mysql ? Value("7") : Value(7)}));
  auto a = GetUserAccount(pool_, users_[6]);
  ASSERT_TRUE(a) << a.error().text;
  // The times stay absent in `want`, so a NULL time read as a timestamp of zero would fail the
  // comparison.
  UserAccount want;
  want.set_id(users_[6]);
  want.set_profile_id(1);
  want.set_policy_id(1);
  EXPECT_THAT(*a, EqualsProto(want));
  auto b = GetUserAccount(pool_, users_[7]);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->lock_tries(), 7u);
  EXPECT_EQ(GetUserProfileByID(pool_, users_[7]).value_or(0), 1u);
  auto none = GetUserProfileByID(pool_, 9999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot get user row: " + kNoRows);
}

TEST_P(UserAccountStore, ARowThatDoesNotReadIsNamedInBothReads) {
  // A lock count that is no number (text on both dialects' columns) does not read.
  ASSERT_TRUE(
      pool_.Exec("INSERT INTO identity_account (id, profile_id, policy_id, admin_device, username, "
                 "username_canonical, lock_tries) VALUES (?, 1, 1, 0, 'x', 'x', 'many')",
                 {Value(users_[8])}));
  Rurove::model::Query query;
  query.set_limit(10);
  auto list = List<Rurove::model::UserAccount>(pool_, UserAccountFamily(), query);
  // One bad row fails the whole list; it is not skipped.
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().text.starts_with("cannot get user account row: ")) << list.error().text;
  auto one = GetUserAccount(pool_, users_[8]);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().text.starts_with("cannot get userAccount row: ")) << one.error().text;
  // A row that exists but does not read must not look like a missing one.
  EXPECT_FALSE(one.error().Is(ErrorKind::NoRows));
}

// Ending a login's tokens starts them at the change's second, or at the second after the latest
// token noted when that is no earlier (tokens carry whole seconds); each end is a change of the
// login, so a token checked against the stamp from before it is not noted.
TEST_P(UserAccountStore, EndingTokensStartsAfterTheLatestNotedOne) {
  constexpr std::int64_t kAt = 1700000000;
  // `from` is the later of `kAt` and `issued + 1`. A token noted at kAt - 1 leaves the start at
  // kAt; one at kAt would share its second with the start, so that moves to kAt + 1; one at kAt +
  // 3 gives kAt + 4.
  const struct {
    std::optional<std::int64_t> issued;
    std::int64_t from;
  } cases[] = {{std::nullopt, kAt}, {kAt - 1, kAt}, {kAt, kAt + 1}, {kAt + 3, kAt + 4}};
  std::size_t user = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issued.value_or(0));
    const UserAccount a = A(user, "ends" + std::to_string(user));
    ++user;
    ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, a, std::nullopt));
    // Noted before the first stamp is read, so the difference in `changes` counts the ending
    // alone.
    if (c.issued) ASSERT_TRUE(NoteTokenIssued(pool_, a.id(), *c.issued));
    auto before = GetLoginStamp(pool_, a.id());
    ASSERT_TRUE(before) << before.error().text;
    ASSERT_TRUE(EndTokensAt(pool_, a.id(), kAt));
    auto after = GetLoginStamp(pool_, a.id());
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->tokens_from, c.from);
    EXPECT_EQ(after->changes, before->changes + 1);
    auto kept = pool_.QueryRow("SELECT tokens_from FROM identity_tokens WHERE id = ?", {Value(a.id())});
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->get<std::int64_t>("tokens_from").value(), c.from);
    // Both calls offer the same second and differ only in the stamp. The outdated one is answered
    // with `false`, not with an error.
    EXPECT_EQ(NoteTokenIssuedSince(pool_, a.id(), *before, c.from).value_or(true), false);
    EXPECT_EQ(NoteTokenIssuedSince(pool_, a.id(), *after, c.from).value_or(false), true);
  }
  // The four cases used users 0 to 3, so user 11 has no account.
  EXPECT_TRUE(EndTokensAt(pool_, users_[11], kAt)) << "an id without account sets nothing";
  EXPECT_TRUE(GetLoginStamp(pool_, users_[11]).error().Is(ErrorKind::NoRows));
}

// TEST_P bodies run only once parameters are supplied; these are the values `GetParam` returns.
DATASTORE_INSTANTIATE_STORE_TEST(UserAccountStore);

}  // namespace
}  // namespace datastore
