/*
 * Exercises a person's company data and its three catalogues through the fixture's pool. Rows
 * build on one another: a person and any catalogue entries come first, then the company row that
 * points to them. Company rows are written by CreateOrUpdateUserCompany and catalogue entries by
 * the generic WriteRecord, while both are read back with Get and List through their Family.
 * Expected records are built by hand and compared whole, and many error texts are compared word
 * for word, so a changed wording in a Family shows up here.
 */
#include "datastore/company.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Query;
using Rurove::model::UserCompany;
using Rurove::model::UserCompanyCategory;
using Rurove::model::UserCompanyContract;
using Rurove::model::UserCompanyPlace;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::StartsWith;

const std::string kNoRows(kNoRowsText);

// The description is derived from the name ("Staff" gives "about Staff"), so it is filled in
// whenever the name is, and a read that wrongly embeds it in company data differs from what
// Embedded builds. The id stays 0.
template <class M>
M Entry(std::string code, std::string name) {
  M m;
  m.set_code(std::move(code));
  m.set_name(std::move(name));
  m.set_description("about " + m.name());
  return m;
}

// As company data embeds an entry: id, code and name, no description.
template <class M>
M Embedded(const M& entry) {
  M m;
  m.set_id(entry.id());
  m.set_code(entry.code());
  m.set_name(entry.name());
  return m;
}

// The references go in the order category, place, contract. All four arguments have the same type,
// so a swapped pair still compiles. A reference of 0 means none.
UserCompany Company(std::uint32_t id, std::uint32_t category, std::uint32_t place, std::uint32_t contract) {
  UserCompany c;
  c.set_id(id);
  c.set_category_id(category);
  c.set_place_id(place);
  c.set_contract_id(contract);
  return c;
}

// The sort makes positions in the page predictable. The column is qualified because in this
// family's known names a bare "id" belongs to the group scope, not to the company row.
Query all_by_id() {
  Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("identity_company.id");
  return q;
}

class CompanyStore : public testing::StoreTest {
 protected:
  // A person (entity and identity rows) whose company data the tests write.
  std::uint32_t person(const std::string& code, std::uint32_t number) {
    const DateTime now{std::chrono::seconds{1700000000}};
    // The entity row goes first, since the id it generates becomes the key of the identity row and
    // later of the company row.
    auto e = pool_.Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
        "VALUES (1, 0, ?, ?, ?, ?)",
        {code, number, now, now});
    EXPECT_TRUE(e) << e.error().text;
    // EXPECT_TRUE lets the function go on, so the failed result must not be dereferenced below.
    if (!e) return 0;
    const auto id = static_cast<std::uint32_t>(e->last_insert_id);
    auto i = pool_.Exec("INSERT INTO identity (id, gender, enabled, type) VALUES (?, 0, 1, 1)", {id});
    EXPECT_TRUE(i) << i.error().text;
    return id;
  }

  // Writes without an id, so the returned record carries the generated one that company rows refer
  // to. ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
  // and an empty record with id 0 comes back.
  template <class M>
  M add(const Family& family, M m) {
    auto r = WriteRecord(pool_, family, std::move(m));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : M{};
  }

  UserCompany read(std::uint32_t id) {
    auto r = Get<Rurove::model::UserCompany>(pool_, UserCompanyFamily(), id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : UserCompany{};
  }
};

TEST_P(CompanyStore, CataloguesAreAlwaysPresentInCompanyData) {
  auto cat = add(UserCompanyCategoryFamily(), Entry<UserCompanyCategory>("C1", "Staff"));
  auto place = add(UserCompanyPlaceFamily(), Entry<UserCompanyPlace>("P1", "Head office"));
  auto contract = add(UserCompanyContractFamily(), Entry<UserCompanyContract>("K1", "Permanent"));
  const std::uint32_t full = person("ANN", 1);
  const std::uint32_t bare = person("BOB", 2);
  // Without an id this is an insert, keyed by the person's id inside the record.
  ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, Company(full, cat.id(), place.id(), contract.id()), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, Company(bare, 0, 0, 0), std::nullopt));

  // Looks at the columns themselves, because a record shows 0 for NULL as well and could not tell
  // the two apart.
  auto nulls = pool_.QueryRow(
      "SELECT category_id IS NULL AS c, place_id IS NULL AS p, "
      "contract_id IS NULL AS k FROM identity_company WHERE id = ?",
      {bare});
  ASSERT_TRUE(nulls) << nulls.error().text;
  for (const char* col : {"c", "p", "k"})
    EXPECT_EQ(nulls->required<bool>(col).value_or(false), true) << "0 is stored as NULL: " << col;

  UserCompany want_full = Company(full, cat.id(), place.id(), contract.id());
  // Company never sets the code: it is read from the person's entity row through the join.
  want_full.set_code("ANN");
  *want_full.mutable_category() = Embedded(cat);
  *want_full.mutable_place() = Embedded(place);
  *want_full.mutable_contract() = Embedded(contract);
  UserCompany want_bare = Company(bare, 0, 0, 0);
  want_bare.set_code("BOB");
  want_bare.mutable_category();  // present and empty
  want_bare.mutable_place();
  want_bare.mutable_contract();

  EXPECT_THAT(read(full), EqualsProto(want_full));
  EXPECT_THAT(read(bare), EqualsProto(want_bare));
  UserCompany r = read(bare);
  EXPECT_TRUE(r.has_category() && r.has_place() && r.has_contract());

  // The list uses the longer set of joins, with the memberships, where the single read does not,
  // so both paths must give the same records and count each person once.
  auto page = List<Rurove::model::UserCompany>(pool_, UserCompanyFamily(), all_by_id());
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_THAT(page->data[0], EqualsProto(want_full));
  EXPECT_THAT(page->data[1], EqualsProto(want_bare));
  EXPECT_TRUE(page->data[1].has_category() && page->data[1].has_place() && page->data[1].has_contract());

  // Deleting a catalogue entry empties the reference and leaves the record in place.
  ASSERT_TRUE(Delete(pool_, UserCompanyPlaceFamily(), place.id()));
  // The record is read afresh: the place is gone from it, while the category next to it must be
  // untouched.
  UserCompany after = read(full);
  EXPECT_EQ(after.place_id(), 0u);
  EXPECT_TRUE(after.has_place());
  EXPECT_THAT(after.place(), EqualsProto(UserCompanyPlace{}));
  EXPECT_THAT(after.category(), EqualsProto(Embedded(cat)));
}

TEST_P(CompanyStore, TheKeyComesFromTheRecordOnCreateAndStaysOnUpdate) {
  auto cat = add(UserCompanyCategoryFamily(), Entry<UserCompanyCategory>("C1", "Staff"));
  const std::uint32_t a = person("A", 1);
  const std::uint32_t b = person("B", 2);

  auto created = CreateOrUpdateUserCompany(pool_, Company(a, 0, 0, 0), std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->id(), a);
  EXPECT_EQ(read(a).id(), a);

  // The record's id (b) is neither what is updated nor written; the reply keeps it as sent.
  UserCompany changed = Company(b, cat.id(), 0, 0);
  changed.set_code("IGNORED");
  // The id argument `a` picks the row and the record's own id `b` is passed over. The reply is the
  // record as sent, so even the code "IGNORED" comes back although the store keeps "A".
  auto updated = CreateOrUpdateUserCompany(pool_, changed, a);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_THAT(*updated, EqualsProto(changed));
  UserCompany stored = read(a);
  EXPECT_EQ(stored.category_id(), cat.id());
  EXPECT_EQ(stored.code(), "A");
  // `b` is a person without company data, so NoRows here proves that the update did not write a
  // row under the record's id.
  auto none = Get<Rurove::model::UserCompany>(pool_, UserCompanyFamily(), b);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(none.error().text, "cannot get user company row: " + kNoRows);

  // An update never falls back to an insert, even though the person exists and could have a row.
  auto missing = CreateOrUpdateUserCompany(pool_, Company(b, 0, 0, 0), b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text,
            "cannot update user company " + std::to_string(b) + ": cannot get user company row: " + kNoRows);

  // A second row for the same person, or one for nobody, is refused by the database.
  for (std::uint32_t id : {a, b + 100}) {
    auto bad = CreateOrUpdateUserCompany(pool_, Company(id, 0, 0, 0), std::nullopt);
    ASSERT_FALSE(bad) << id;
    // Only the prefix set by this family is compared, as the two ids fail for different reasons:
    // `a` already has a row, and `b + 100` belongs to no person.
    EXPECT_THAT(bad.error().text, StartsWith("cannot create user company: ")) << id;
  }

  ASSERT_TRUE(Delete(pool_, UserCompanyFamily(), a));
  EXPECT_FALSE(Get<Rurove::model::UserCompany>(pool_, UserCompanyFamily(), a));
  EXPECT_TRUE(Delete(pool_, UserCompanyFamily(), a)) << "a missing id succeeds";
}

// Each person refers to a single, different catalogue, so a hit tells which joined name was
// matched. The first person's code contains "HARBOUR" on purpose, to show up if codes were
// searched too.
TEST_P(CompanyStore, SearchMatchesCatalogueNamesNotThePersonsCode) {
  auto cat = add(UserCompanyCategoryFamily(), Entry<UserCompanyCategory>("C1", "Welders"));
  auto place = add(UserCompanyPlaceFamily(), Entry<UserCompanyPlace>("P1", "Harbour"));
  auto contract = add(UserCompanyContractFamily(), Entry<UserCompanyContract>("K1", "Seasonal"));
  const std::uint32_t a = person("HARBOURMASTER", 1);
  const std::uint32_t b = person("X2", 2);
  const std::uint32_t c = person("X3", 3);
  ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, Company(a, cat.id(), 0, 0), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, Company(b, 0, place.id(), 0), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, Company(c, 0, 0, contract.id()), std::nullopt));
  auto search = [&](std::string text) {
    Query q = all_by_id();
    Filter* f = q.add_filters();
    // "#search" is no column: it looks for the text in the columns the family lists as searchable.
    f->set_property("#search");
    f->set_value(std::move(text));
    auto r = List<Rurove::model::UserCompany>(pool_, UserCompanyFamily(), q);
    // Needed for the search that expects no rows: a failed query also leaves `ids` empty and would
    // otherwise pass.
    EXPECT_TRUE(r) << r.error().text;
    std::vector<std::uint32_t> ids;
    if (r)
      for (const auto& u : r->data) ids.push_back(u.id());
    return ids;
  };
  // "weld" finds "Welders", so a part of the name is enough and case does not matter.
  EXPECT_THAT(search("weld"), ElementsAre(a));
  EXPECT_THAT(search("harbour"), ElementsAre(b)) << "the person's code is not searched";
  EXPECT_THAT(search("season"), ElementsAre(c));
  EXPECT_THAT(search("C1"), ElementsAre()) << "nor the catalogue's code";
}

// One catalogue member: its operations and the texts that differ between members.
template <class M>
struct Member {
  std::string noun;
  // Kept apart from the noun because the place catalogue's text, "cannot create usercompanyplace",
  // does not follow from it.
  std::string create_text;
  const Family& family;
};

// The steps share one table and depend on their order: the duplicate needs the code left by the
// update, and the search needs the second entry. A failed ASSERT leaves only this function, so the
// caller's other catalogues are still checked.
template <class M>
void check_member(Pool& pool, const Member<M>& m) {
  SCOPED_TRACE(m.noun);
  M first = Entry<M>("A", "Alpha");
  first.set_id(99);  // the database gives the id
  auto created = WriteRecord(pool, m.family, first);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_NE(created->id(), 0u);
  ASSERT_NE(created->id(), 99u);
  const std::uint32_t id = created->id();
  auto read = Get<M>(pool, m.family, id);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_THAT(*read, EqualsProto(*created));

  // An update comes back with the id it was sent with, not the one written.
  M changed = Entry<M>("A2", "Alpha two");
  // An empty text must replace the stored "about Alpha", not be skipped as unset.
  changed.set_description("");
  changed.set_id(5);
  auto updated = WriteRecord(pool, m.family, changed, id);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->id(), 5u);
  read = Get<M>(pool, m.family, id);
  ASSERT_TRUE(read) << read.error().text;
  // The row kept its key, so the expected record takes the real id in place of the 5 it was sent
  // with.
  changed.set_id(id);
  EXPECT_THAT(*read, EqualsProto(changed));

  // The update renamed the code "A" to "A2", so this insert collides on the code alone; the names
  // differ.
  auto dup = WriteRecord(pool, m.family, Entry<M>("A2", "again"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Unique)) << dup.error().text;
  EXPECT_THAT(dup.error().text, StartsWith(m.create_text + ": "));

  auto missing = WriteRecord(pool, m.family, Entry<M>("Z", "z"), id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text,
            "cannot update " + m.noun + " " + std::to_string(id + 100) + ": cannot get " + m.noun + " row: " + kNoRows);

  // Now two entries exist, "Alpha two" and "Beta", so a total of 1 shows that the filter applies
  // to the count as well as to the page.
  ASSERT_TRUE(WriteRecord(pool, m.family, Entry<M>("B", "Beta")));
  Query q;
  q.set_limit(10);
  Filter* f = q.add_filters();
  f->set_property("#search");
  f->set_value("beta");
  auto page = List<M>(pool, m.family, q);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->total, 1);
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0].code(), "B");
  // A sort property outside the family's known names is refused with an error, not ignored.
  Query bad;
  bad.add_sorters()->set_property("secret");
  auto refused = List<M>(pool, m.family, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, m.noun + ": sort property not allowed: \"secret\"");

  ASSERT_TRUE(Delete(pool, m.family, id));
  auto gone = Get<M>(pool, m.family, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "cannot get " + m.noun + " row: " + kNoRows);
  EXPECT_TRUE(Delete(pool, m.family, id)) << "a missing id succeeds";
}

TEST_P(CompanyStore, EachCatalogueCreatesReadsUpdatesAndDeletes) {
  // The type is spelled out because it cannot be deduced from a braced Member.
  check_member<UserCompanyCategory>(
      pool_, {"user company category", "cannot create user company category", UserCompanyCategoryFamily()});
  check_member<UserCompanyContract>(
      pool_, {"user company contract", "cannot create user company contract", UserCompanyContractFamily()});
  check_member<UserCompanyPlace>(pool_,
                                 {"user company place", "cannot create usercompanyplace", UserCompanyPlaceFamily()});
}

// Tests written with TEST_P run only for the parameters their suite is instantiated with.
DATASTORE_INSTANTIATE_STORE_TEST(CompanyStore);

}  // namespace
}  // namespace datastore
