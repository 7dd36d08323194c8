// The menus through the dispatcher, with the store's permission map as the server runs it.
#include "api/menus/menus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/server/token.h"

namespace api::menus {
namespace {

// The dispatcher, the services and `menusOf` all take this one key, so the tokens issued here
// verify there.
constexpr const char* kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";

// A section id and its entry ids, in reply order.
using Tree = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reduces a reply to its ids for comparison, and on the way checks the flags that `MenusFor` sets
// on leaves and leaves unset on sections. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
Tree shape(const Rurove::api::menus::GetMenusResponse& reply) {
  Tree t;
  for (const auto& section : reply.menus()) {
    EXPECT_FALSE(section.leaf());
    EXPECT_FALSE(section.selectable());
    std::vector<std::string> ids;
    for (const auto& entry : section.menus()) {
      EXPECT_TRUE(entry.leaf() && entry.selectable()) << entry.id();
      EXPECT_EQ(entry.iconcls(), "");
      ids.push_back(entry.id());
    }
    t.emplace_back(section.id(), ids);
  }
  return t;
}

// One database and store serve the whole suite, while each test gets its own dispatcher. People
// created by one test therefore stay visible to the next, and their codes must differ.
class MenusService : public ::testing::Test {
 protected:
  // Runs before the first fixture is constructed, which matters because the constructor already
  // reads `datastore::Instance()`.
  static void SetUpTestSuite() {
    auto db = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::SQLite);
    ASSERT_TRUE(db) << db.error().text;
    database_ = new datastore::testing::TestDatabase(std::move(*db));
    auto store = datastore::New();
    ASSERT_TRUE(store->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store->Update());
  }
  static void TearDownTestSuite() {
    // The store is closed before the database under it is deleted. If no database was reserved,
    // `database_` is still null and deleting it does nothing.
    if (auto store = datastore::Instance()) (void)store->Close();
    delete database_;
  }

  MenusService() : dispatcher_(options()) {
    Register(dispatcher_, {.token_key = kKey, .store = datastore::Instance()});
  }

  // Static because it runs in the constructor's initializer list, before `dispatcher_` exists. It
  // takes the rules from the real table and the permissions from the store, so a call passes the
  // actual authorisation step.
  static server::Dispatcher::Options options() {
    server::Dispatcher::Options o;
    o.token_key = kKey;
    o.rules.assign(AuthzTable().begin(), AuthzTable().end());
    o.permissions = StorePermissions(datastore::Instance());
    return o;
  }

  // A person with, unless `profile` is empty, an account of that profile.
  static std::uint32_t person(const std::string& code, std::optional<std::uint32_t> profile) {
    auto& db = datastore::Instance()->db();
    Rurove::model::User u;
    u.set_code(code);
    auto user = datastore::CreateOrUpdateUser(db, u, std::nullopt);
    EXPECT_TRUE(user) << user.error().text;
    // EXPECT does not stop the function, so a failed creation must return before `user->id()` is
    // read.
    if (!user) return 0;
    if (profile) {
      Rurove::model::UserAccount a;
      // The account shares the user's id, which is also the id that `menusOf` puts in the token.
      a.set_id(user->id());
      a.set_profile_id(*profile);
      a.set_policy_id(1);
      a.set_username("login" + code);
      EXPECT_TRUE(datastore::CreateOrUpdateUserAccount(db, a, std::nullopt));
    }
    return user->id();
  }

  server::CallReply menusOf(std::uint32_t user) {
    server::Metadata md;
    md.emplace("authorization", "Bearer " + server::IssueToken(std::to_string(user), kKey).value());
    return dispatcher_.Invoke("/Rurove.api.menus.Menus/GetMenus", google::protobuf::Empty(), std::move(md),
                              "ipv4:127.0.0.1:5000", std::nullopt);
  }

  static datastore::testing::TestDatabase* database_;
  server::Dispatcher dispatcher_;
};
datastore::testing::TestDatabase* MenusService::database_ = nullptr;

TEST_F(MenusService, TreeFollowsTheProfile) {
  // Each entry missing here is one profile 1 has no READ for: `monitoring`, `policypasswords` and
  // `accesslevels` drop out of their sections, and `visit-menu` vanishes whole because neither of
  // its entries is granted.
  const Tree administrator = {
      {"users-menu", {"usergroups", "users", "issues"}},
      {"log-menu", {"logs"}},
      {"reports-menu", {"reportspresents", "reportssummaries"}},
      {"plugin-menu", {"duvivuvdatabases", "syncs"}},
      {"configuration-menu", {"profiles", "policyaccounts", "policysecurities", "devicegroups", "devices", "version"}},
  };
  const Tree supervisor = {
      {"users-menu", {"users", "issues"}},
      {"log-menu", {"logs"}},
      {"reports-menu", {"reportspresents", "reportssummaries"}},
  };
  // The people are created while this array is initialised, so they exist before the first call.
  // Profile 3 expects an empty tree with an OK status: having nothing to show is not an error.
  struct Case {
    const char* what;
    std::uint32_t user;
    Tree tree;
  } cases[] = {
      {"profile 1, the seeded administrator", 1, administrator},
      {"profile 2", person("two", 2), supervisor},
      {"profile 3", person("three", 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const server::CallReply reply = menusOf(c.user);
    // Must be ASSERT: the message is dereferenced below, and only a successful call is sure to
    // carry a reply of this type.
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    const auto& got = static_cast<const Rurove::api::menus::GetMenusResponse&>(*reply.message);
    EXPECT_EQ(got.total(), static_cast<int>(c.tree.size()));
    EXPECT_EQ(shape(got), c.tree);
  }
}

TEST_F(MenusService, CallerThatIsNotThere) {
  // The token itself is well formed and signed with the right key; it is refused because the store
  // holds no user 4242.
  const server::CallReply nobody = menusOf(4242);
  EXPECT_EQ(nobody.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(nobody.status.error_message(), "user not found");

  // A token names an account; a person without one has no token of its own.
  const server::CallReply noAccount = menusOf(person("lone", std::nullopt));
  // The status code equals the one above, so only the message tells a missing user from a user
  // without an account.
  EXPECT_EQ(noAccount.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(noAccount.status.error_message(), server::kTokenNotValid);
}

// Values of the map: READ decides, whatever the other bits; section ids and unknown keys add
// nothing.
TEST(MenusFor, OnlyTheReadBitCounts) {
  // Runs through all 16 combinations of the low four bits. The other two keys hold all four bits
  // every time, so a tree built from either would show up as a wrong total even at `bits` 0.
  for (std::uint32_t bits = 0; bits < 16; ++bits) {
    const auto reply = MenusFor({{"issues", bits}, {"users-menu", 15}, {"vez", 15}});
    const bool read = (bits & server::kRead) != 0;
    ASSERT_EQ(reply.total(), read ? 1 : 0) << bits;
    if (read) {
      // Index 0 is valid only because the total was asserted to be 1 just above, and `MenusFor`
      // sets that total from the number of sections.
      const auto& section = reply.menus(0);
      EXPECT_EQ(section.id(), "users-menu");
      EXPECT_EQ(section.text(), "menu.users.header");
      EXPECT_EQ(section.iconcls(), "x-fa fa-users");
      ASSERT_EQ(section.menus_size(), 1);
      EXPECT_EQ(section.menus(0).xtype(), "issuesbrowse");
      EXPECT_EQ(section.menus(0).model(), "issue");
      EXPECT_EQ(section.menus(0).text(), "menu.users.issues");
    }
  }
}

}  // namespace
}  // namespace api::menus
