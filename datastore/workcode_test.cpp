/*
 * Runs the generic record functions WriteRecord, Get, List and Delete with WorkcodeFamily against
 * a real store, once for each backend the suite is instantiated with. W and F build records and
 * filters, the fixture's create stores a record that a test needs beforehand, and codes reduces a
 * page to something easy to compare. The tests cover the life of a record, refused writes and
 * their exact texts, NULL against empty text, listing, and the column names the family knows.
 */
#include "datastore/workcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Query;
using Rurove::model::Workcode;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EqualsProto;
using ::testing::HasSubstr;

Workcode W(std::string code, std::uint32_t number, std::string name, bool in_device = false) {
  Workcode w;
  w.set_code(std::move(code));
  w.set_number(number);
  w.set_name(std::move(name));
  w.set_color("#00ff00");
  w.set_event(Rurove::model::CHECK_IN);
  w.set_type(Rurove::model::PRODUCTIVE);
  w.set_in_device(in_device);
  // The opposite of in_device, so that two flags swapped on the way to or from the table would
  // show.
  w.set_open_relay(!in_device);
  // Read back from the message because the parameter was moved from above. The name thus stands in
  // the description too, where a search also looks.
  w.set_description("about " + w.name());
  return w;
}

Filter F(std::string property, std::string op, std::string value, std::string type = "") {
  Filter f;
  f.set_property(std::move(property));
  f.set_operator_(std::move(op));
  f.set_value(std::move(value));
  f.set_type(std::move(type));
  return f;
}

// Keeps the order of the page, so comparing the result checks sorting as well as content.
std::vector<std::string> codes(const Page<Workcode>& p) {
  std::vector<std::string> out;
  for (const auto& w : p.data) out.push_back(w.code());
  return out;
}

class WorkcodeStore : public testing::StoreTest {
 protected:
  Workcode create(Workcode w) {
    auto r = WriteRecord(pool_, WorkcodeFamily(), std::move(w));
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // test goes on with an empty record whose id is 0.
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Workcode{};
  }
};

TEST_P(WorkcodeStore, CreateReadUpdateDelete) {
  Workcode w = W("WC1", 11, "Lunch");
  w.set_id(77);  // ignored on create: the database gives the id
  auto created = WriteRecord(pool_, WorkcodeFamily(), w);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_NE(created->id(), 0u);
  EXPECT_NE(created->id(), 77u);
  const std::uint32_t id = created->id();

  auto read = Get<Rurove::model::Workcode>(pool_, WorkcodeFamily(), id);
  ASSERT_TRUE(read) << read.error().text;
  // What the create returned must equal what is stored, the new id included.
  EXPECT_THAT(*read, EqualsProto(*created));

  // Of the fields W sets only the color stays the same, so a column left out of the update would
  // show in the comparison below.
  Workcode changed = W("WC1b", 12, "Late lunch", true);
  changed.set_event(Rurove::model::CHECK_OUT);
  changed.set_type(Rurove::model::ACCESS_ONLY);
  auto updated = WriteRecord(pool_, WorkcodeFamily(), changed, id);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->id(), 0u) << "an update leaves the message's id as given";
  read = Get<Rurove::model::Workcode>(pool_, WorkcodeFamily(), id);
  ASSERT_TRUE(read) << read.error().text;
  // Set only now: the update was given the id as an argument, while the stored row does carry it.
  changed.set_id(id);
  EXPECT_THAT(*read, EqualsProto(changed));

  ASSERT_TRUE(Delete(pool_, WorkcodeFamily(), id));
  read = Get<Rurove::model::Workcode>(pool_, WorkcodeFamily(), id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(read.error().text, "cannot get workcode row: " + std::string(kNoRowsText));
  EXPECT_TRUE(Delete(pool_, WorkcodeFamily(), id)) << "a missing id succeeds";
}

TEST_P(WorkcodeStore, UpdateOfAMissingIdKeepsNoRowsAndWritesNothing) {
  Workcode kept = create(W("A", 1, "a"));
  // One row was created, so an id 100 above it belongs to no row.
  auto r = WriteRecord(pool_, WorkcodeFamily(), W("B", 2, "b"), kept.id() + 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(r.error().text, "cannot update workcode " + std::to_string(kept.id() + 100) +
                                ": cannot get workcode row: " + std::string(kNoRowsText));
  auto all = List<Rurove::model::Workcode>(pool_, WorkcodeFamily(), [] {
    Query q;
    // A limit has to be set, because a query with limit 0 returns no rows.
    q.set_limit(10);
    return q;
  }());
  ASSERT_TRUE(all) << all.error().text;
  // Together these show that the refused update neither added a row nor renamed the old one.
  EXPECT_EQ(all->total, 1);
  EXPECT_THAT(codes(*all), ElementsAre("A"));
}

TEST_P(WorkcodeStore, EmptyTextsAreStoredAsEmptyAndNullReadsAsEmpty) {
  Workcode w = W("E", 5, "e");
  w.set_color("");
  w.set_description("");
  Workcode c = create(w);
  // Asked in SQL because a message cannot show the difference: NULL and empty text both read as
  // "".
  auto row = pool_.QueryRow(
      "SELECT color IS NULL AS cn, description IS NULL AS dn, color FROM "
      "workcode WHERE id = ?",
      {c.id()});
  ASSERT_TRUE(row) << row.error().text;
  // A flag that cannot be read counts as true and so fails the test.
  EXPECT_EQ(row->required<bool>("cn").value_or(true), false);
  EXPECT_EQ(row->required<bool>("dn").value_or(true), false);

  // Written by hand, since the family stores an empty text as empty and would not produce these
  // NULLs.
  ASSERT_TRUE(
      pool_.Exec("INSERT INTO workcode (code, number, name, color, event, type, "
                 "in_device, open_relay, description) VALUES ('N', 6, 'n', NULL, 0, 0, "
                 "0, 0, NULL)"));
  auto page = List<Rurove::model::Workcode>(pool_, WorkcodeFamily(), [] {
    Query q;
    q.set_limit(10);
    // Puts the row inserted last at index 1, where the checks below look for it.
    q.add_sorters()->set_property("id");
    return q;
  }());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[1].code(), "N");
  EXPECT_EQ(page->data[1].color(), "");
  EXPECT_EQ(page->data[1].description(), "");
}

TEST_P(WorkcodeStore, DuplicatesAreRefusedWithTheCreateText) {
  create(W("D", 1, "d"));
  struct Case {
    const char* name;
    Workcode w;
  };
  // Each case repeats just one value of the stored row, the code or the number, so each column's
  // uniqueness is tested by itself.
  for (const auto& c : {Case{"same code", W("D", 2, "x")}, Case{"same number", W("X", 1, "x")}}) {
    auto r = WriteRecord(pool_, WorkcodeFamily(), c.w);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::Unique)) << c.name << ": " << r.error().text;
    EXPECT_THAT(r.error().text, ::testing::StartsWith("cannot create workcode: ")) << c.name;
  }
}

// What a column cannot hold is refused before anything is written, with one text on both
// dialects naming the field; on update the stored record stays as it was.
TEST_P(WorkcodeStore, AValueItsColumnCannotHoldIsRefusedNamingTheField) {
  const Workcode kept = create(W("K", 9, "kept"));
  struct Case {
    const char* name;
    Workcode w;
    std::string text;
  };
  // 33 characters is one more than the code column takes.
  Workcode long_code = W(std::string(33, 'c'), 2, "x"), long_color = W("C", 3, "x"), bad_name = W("U", 4, "x"),
           big_number = W("N", 5, "x");
  long_color.set_color("#0123456789");
  // The byte C3 opens a two-byte UTF-8 sequence whose second byte never comes.
  bad_name.set_name("caf\xc3");
  // One more than a signed 32-bit column holds, though the message's unsigned field takes it.
  big_number.set_number(2147483648u);
  const Case cases[] = {
      {"code", long_code, "cannot create workcode: code: too long: 33 characters, at most 32"},
      {"color", long_color, "cannot create workcode: color: too long: 11 characters, at most 8"},
      {"name", bad_name, "cannot create workcode: name: not valid UTF-8"},
      {"number", big_number, "cannot create workcode: number: out of range: 2147483648, at most 2147483647"},
  };
  for (const Case& c : cases) {
    auto created = WriteRecord(pool_, WorkcodeFamily(), c.w);
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(created.error().Is(ErrorKind::Invalid)) << c.name << ": " << created.error().text;
    EXPECT_EQ(created.error().text, c.text);
    // The same values are tried on an existing row. The text expected is the same one, so it says
    // "cannot create" here too.
    auto updated = WriteRecord(pool_, WorkcodeFamily(), c.w, kept.id());
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().text, c.text);
  }
  Query q;
  // Well above the one row expected, so a record stored by a refused create would be seen.
  q.set_limit(100);
  auto all = List<Workcode>(pool_, WorkcodeFamily(), q);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->data.size(), 1u);
  EXPECT_EQ(all->data[0].code(), "K");
  EXPECT_EQ(all->data[0].name(), "kept");
  EXPECT_EQ(all->data[0].number(), 9u);
}

TEST_P(WorkcodeStore, ListSearchSortAndPaging) {
  // 30 codes; every third one is kept on the terminals, names tell odd from even numbers.
  for (std::uint32_t n = 1; n <= 30; ++n) {
    char code[8];
    // Two digits with a leading zero make the codes sort as text in the order of their numbers,
    // C02 before C10.
    std::snprintf(code, sizeof code, "C%02u", n);
    // The numbers run from 101 to 130, 15 names are "odd", and 10 records, the multiples of 3,
    // have in_device set.
    create(W(code, 100 + n, n % 2 ? "odd" : "even", n % 3 == 0));
  }
  auto list = [&](Query q) {
    auto r = List<Rurove::model::Workcode>(pool_, WorkcodeFamily(), q);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Page<Workcode>{};
  };

  {  // Paging: page 2 of 7 by number descending.
    Query q;
    // Pages count from 1, so page 2 skips the 7 highest numbers, 130 to 124, and shows 123 to 117.
    q.set_page(2);
    q.set_limit(7);
    auto* s = q.add_sorters();
    s->set_property("number");
    s->set_direction("DESC");
    auto p = list(q);
    EXPECT_EQ(p.total, 30);
    EXPECT_THAT(codes(p), ElementsAre("C23", "C22", "C21", "C20", "C19", "C18", "C17"));
  }
  {  // limit 0: no rows, the total still counted.
    Query q;
    auto p = list(q);
    EXPECT_EQ(p.total, 30);
    EXPECT_TRUE(p.data.empty());
  }
  {  // Search over code, number, name and description: "30" is in code C30 and number 130.
    Query q;
    q.set_limit(50);
    *q.add_filters() = F("#search", "", "30");
    auto p = list(q);
    // The row matches in two columns but is counted once.
    EXPECT_EQ(p.total, 1);
    EXPECT_THAT(codes(p), ElementsAre("C30"));
  }
  {  // Search with a plain condition: "12" is in C12 and numbers 112, 120..129; the odd ones.
    Query q;
    q.set_limit(50);
    *q.add_filters() = F("#search", "like", "12");
    *q.add_filters() = F("name", "=", "odd");
    auto* s = q.add_sorters();
    // The name qualified by its table and the direction in lower case must be accepted as well. Of
    // the 11 rows the search finds, C12 and the even ones from C20 to C28 fall to the name filter,
    // which leaves five.
    s->set_property("workcode.code");
    s->set_direction("asc");
    auto p = list(q);
    EXPECT_EQ(p.total, 5);
    EXPECT_THAT(codes(p), ElementsAre("C21", "C23", "C25", "C27", "C29"));
  }
  {  // A flag filter finds the flagged rows.
    Query q;
    q.set_limit(50);
    *q.add_filters() = F("in_device", "", "true", "bool");
    auto p = list(q);
    EXPECT_EQ(p.total, 10);
    std::vector<std::string> want;
    // Builds C03, C06 and so on to C30. The query has no sorter, yet the order is compared too:
    // the rows are expected as they were created.
    for (int n = 3; n <= 30; n += 3) want.push_back((n < 10 ? "C0" : "C") + std::to_string(n));
    EXPECT_THAT(codes(p), ElementsAreArray(want));
  }
  {  // Refused names come back behind the list noun, and nothing runs.
    Query q;
    *q.add_filters() = F("password", "=", "x");
    auto r = List<Rurove::model::Workcode>(pool_, WorkcodeFamily(), q);
    ASSERT_FALSE(r);
    // The noun in front is the plural that WorkcodeFamily is built with.
    EXPECT_EQ(r.error().text, "workcodes: property not allowed: \"password\"");
  }
}

TEST_P(WorkcodeStore, KnownNamesCoverTheTable) {
  // The columns are taken from the live schema, so one added to the table but not known to the
  // family fails here. Both queries call the result `name`, which lets one loop serve both
  // backends.
  auto rows = GetParam() == Backend::SQLite ? pool_.Query("SELECT name FROM pragma_table_info('workcode')")
                                            : pool_.Query(
                                                  "SELECT column_name AS name FROM information_schema.columns "
                                                  "WHERE table_schema = DATABASE() AND table_name = 'workcode'");
  ASSERT_TRUE(rows) << rows.error().text;
  // With no rows the loop would check nothing and the test would pass.
  ASSERT_FALSE(rows->empty());
  for (const Row& r : *rows) {
    auto name = r.required<std::string>("name");
    ASSERT_TRUE(name);
    EXPECT_TRUE(WorkcodeFamily().known.contains(*name)) << *name;
    // Filters and sorters may use either spelling, so both must be known.
    EXPECT_TRUE(WorkcodeFamily().known.contains("workcode." + *name)) << *name;
  }
}

// TEST_P cases run only when their suite is instantiated; the parameter supplied is the Backend
// that GetParam returns above.
DATASTORE_INSTANTIATE_STORE_TEST(WorkcodeStore);

}  // namespace
}  // namespace datastore
