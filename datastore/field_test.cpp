/*
 * Puts the six contact-field families through writing, reading, listing and deleting against the
 * database behind `pool_`. One test walks them all: each family is wrapped in a Kind whose
 * closures hide the message type, so a single sequence of steps serves for all six. The other
 * tests call one or two families directly, for rules of their own such as the search fields or the
 * range of dates. A create hands back no id, so records are found again through a filter or by
 * listing. Listings are sorted by id, and the expected orders count on ids growing as rows are
 * added.
 */
#include "datastore/field.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

namespace pb = google::protobuf;
namespace rm = Rurove::model;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// A std::string, so that the expected error texts can be put together with `+`.
const std::string kNoRows(kNoRowsText);

::testing::AssertionResult Same(const pb::Message& got, const pb::Message& want) {
  // Compare fills `diff`, so the string has to be registered before the comparison and has to
  // outlive the differencer. A failed check then names the fields that differ.
  std::string diff;
  pb::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (d.Compare(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// Builds one list condition. Searches go through here too, with `#search` as the property and an
// empty operator.
rm::Filter F(std::string property, std::string op, std::string value) {
  rm::Filter f;
  f.set_property(std::move(property));
  f.set_operator_(std::move(op));
  f.set_value(std::move(value));
  return f;
}

// The query behind the listings here: sorted by id, with the given filters added. The limit of 100
// is far above the few rows a test makes (seven at most), so a page holds every match and its size
// can be compared with `total`.
rm::Query by_id(std::vector<rm::Filter> filters = {}) {
  rm::Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("id");
  for (auto& f : filters) *q.add_filters() = std::move(f);
  return q;
}

// One contact-field kind behind a common face, so one test walks all six.
struct Kind {
  // Must be the family's own noun letter for letter, because the round trip builds the expected
  // error texts from it.
  std::string noun;
  std::function<std::unique_ptr<pb::Message>(int variant)> make;  // a full record, no id
  // Without an id a create, with one an update of that row. The message must be of this kind's own
  // type.
  std::function<Status(Executor&, const pb::Message&, std::optional<std::uint32_t>)> write;
  std::function<Result<std::unique_ptr<pb::Message>>(Executor&, std::uint32_t)> get;
  std::function<Result<std::vector<std::unique_ptr<pb::Message>>>(Executor&, const rm::Query&)> list;
  std::function<Status(Executor&, std::uint32_t)> remove;
  std::function<rm::Filter(int variant)> owner;  // a filter that finds the record of a variant
};

// Ties a family to its message type M and hides both behind closures that speak only of
// pb::Message. The closures keep the address of `family`, which must outlive the Kind; the family
// functions return function-local statics, so that holds here.
template <class M, class MakeFn>
Kind kind(std::string noun, MakeFn make, const Family& family, std::function<rm::Filter(int)> owner) {
  Kind k;
  k.noun = std::move(noun);
  // A pointer is captured because capturing `family` by value would copy the whole Family into
  // each closure.
  const Family* f = &family;
  k.make = [make](int v) -> std::unique_ptr<pb::Message> { return std::make_unique<M>(make(v)); };
  k.write = [f](Executor& db, const pb::Message& m, std::optional<std::uint32_t> id) -> Status {
    // The cast is unchecked, so only messages made or read by the same Kind may come in. Write
    // gets a copy, so an id it sets stays there and the caller's message is left as it was.
    M copy = static_cast<const M&>(m);
    return Write(db, *f, copy, id);
  };
  k.get = [f](Executor& db, std::uint32_t id) -> Result<std::unique_ptr<pb::Message>> {
    auto r = Get<M>(db, *f, id);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<M>(std::move(*r));
  };
  k.list = [f](Executor& db, const rm::Query& q) -> Result<std::vector<std::unique_ptr<pb::Message>>> {
    auto r = List<M>(db, *f, q);
    if (!r) return std::unexpected(r.error());
    std::vector<std::unique_ptr<pb::Message>> out;
    for (auto& m : r->data) out.push_back(std::make_unique<M>(std::move(m)));
    // Holds only while the query's limit does not cut the page short; a larger `total` would also
    // show rows counted more than once by the joins.
    EXPECT_EQ(r->total, static_cast<std::int32_t>(out.size()));
    return out;
  };
  k.remove = [f](Executor& db, std::uint32_t id) { return Delete(db, *f, id); };
  k.owner = std::move(owner);
  return k;
}

// Owner of the record of a variant: identity 100 + variant.
rm::Filter owned_by(int v) { return F("object_id", "=", std::to_string(100 + v)); }

// Fills what the five owner-bearing kinds share; labels have no owner and do not use it. A
// template, as the generated classes have no common base with these setters. Variant 0 gives owner
// 100, label 7 and default true; variant 1 gives owner 101, label 8 and default false.
template <class M>
void head(M& m, int v) {
  m.set_object_type(rm::IDENTITY1);
  m.set_object_id(100 + v);
  m.set_field_label_id(7 + v);
  m.set_as_default(v % 2 == 0);
}

// The table the round trip runs over; a family added here is covered without further code. Each
// record must differ from one variant to the next, and its filter must find exactly one of them,
// or `find` fails.
std::vector<Kind> kinds() {
  std::vector<Kind> out;
  out.push_back(kind<rm::FieldLabel>(
      "field label",
      [](int v) {
        rm::FieldLabel l;
        // Variant 0 is updated to variant 2, so the type changes from phone to e-mail and an
        // update that left the column alone would show.
        l.set_type(v == 0 ? rm::PHONE : rm::EMAIL);
        l.set_name("label " + std::to_string(v));
        l.set_regex("^[0-9]{" + std::to_string(v + 3) + "}$");
        // Above 2147483647, the largest signed 32-bit number, so the value survives only if it is
        // bound and read back as unsigned or wider.
        l.set_description(4000000000u + v);
        return l;
      },
      FieldLabelFamily(), [](int v) { return F("name", "=", "label " + std::to_string(v)); }));
  out.push_back(kind<rm::FieldAddress>(
      "field address",
      [](int v) {
        rm::FieldAddress a;
        head(a, v);
        const std::string s = std::to_string(v);
        a.set_street("Calle Mayor " + s);
        a.set_po_box("PO " + s);
        a.set_neighborhood("Centro " + s);
        a.set_city("Madrid " + s);
        a.set_state("Madrid state " + s);
        a.set_zip_code("2801" + s);
        // The non-ASCII letter checks that text comes back with its encoding intact.
        a.set_country("España " + s);
        return a;
      },
      FieldAddressFamily(), owned_by));
  out.push_back(kind<rm::FieldEmail>(
      "field email",
      [](int v) {
        rm::FieldEmail e;
        head(e, v);
        // Mixed case on purpose: the address has to come back as written, not lowered.
        e.set_email("Ana." + std::to_string(v) + "@Example.org");
        // Not derived from the address, so the round trip also shows that the store keeps what it
        // is sent here.
        e.set_email_cannonical("whatever the caller sends " + std::to_string(v));
        return e;
      },
      FieldEmailFamily(), owned_by));
  out.push_back(kind<rm::FieldEvent>(
      "field event",
      [](int v) {
        rm::FieldEvent e;
        head(e, v);
        e.mutable_event()->set_seconds(946684800 + v * 86400);  // 2000-01-01 + v days
        return e;
      },
      FieldEventFamily(), owned_by));
  out.push_back(kind<rm::FieldIDCard>(
      "field id card",
      [](int v) {
        rm::FieldIDCard c;
        head(c, v);
        c.set_id_card("1234567" + std::to_string(v) + "Z");
        return c;
      },
      FieldIDCardFamily(), owned_by));
  out.push_back(kind<rm::FieldPhone>(
      "field phone",
      [](int v) {
        rm::FieldPhone p;
        head(p, v);
        // A number, unlike the address's `country`, which is text.
        p.set_country(34 + v);
        p.set_phone("91555000" + std::to_string(v));
        p.set_extension("x" + std::to_string(v));
        return p;
      },
      FieldPhoneFamily(), owned_by));
  return out;
}

// Sets the id through reflection, as pb::Message has no typed setter. The message type must have a
// field `id` of type uint32, which all six kinds have.
void set_id(pb::Message& m, std::uint32_t id) {
  m.GetReflection()->SetUInt32(&m, m.GetDescriptor()->FindFieldByName("id"), id);
}

// Gives 0 for a message whose id was not set.
std::uint32_t id_of(const pb::Message& m) {
  return m.GetReflection()->GetUInt32(m, m.GetDescriptor()->FindFieldByName("id"));
}

// Adds two helpers to the store fixture. The tests count rows and expect exact listings, so they
// need their tables empty at the start; nothing in this class clears them.
class FieldStore : public testing::StoreTest {
 protected:
  // The one record a filter finds, with the id the database gave it.
  std::unique_ptr<pb::Message> find(const Kind& k, rm::Filter f) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    auto r = k.list(pool_, by_id({std::move(f)}));
    EXPECT_TRUE(r) << r.error().text;
    if (!r || r->size() != 1) {
      // Covers no match, several matches and a failed list alike. The caller gets a null pointer
      // and has to check it before use.
      ADD_FAILURE() << "expected one " << k.noun << ", found " << (r ? r->size() : 0);
      return nullptr;
    }
    return std::move(r->front());
  }

  // Counts the rows of the whole table that hold NULL in the column. A failed query gives -1, so a
  // caller expecting 0 fails as well. Both names are pasted into the statement, so they must be
  // plain identifiers.
  std::int64_t nulls(const std::string& table, const std::string& column) {
    auto row = pool_.QueryRow("SELECT count(*) FROM " + table + " WHERE " + column + " IS NULL");
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return -1;
    auto n = row->at(0);
    // The count may arrive as a signed or an unsigned integer, and each has its own accessor.
    return n.type() == Value::Type::Int64 ? n.as_int64() : static_cast<std::int64_t>(n.as_uint64());
  }
};

TEST_P(FieldStore, EveryKindIsCreatedReadUpdatedByTheGivenIdAndDeleted) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.noun);
    // A create answers no record and no id: the caller finds its field by the owner.
    auto first = k.make(0);
    // The bystander: it must come through the update and the delete of the first row unchanged.
    auto second = k.make(1);
    ASSERT_TRUE(k.write(pool_, *first, std::nullopt));
    ASSERT_TRUE(k.write(pool_, *second, std::nullopt));
    // The write worked on a copy, so the message still has no id and must be given the stored one
    // before it is compared.
    EXPECT_EQ(id_of(*first), 0u);

    auto stored = find(k, k.owner(0));
    ASSERT_NE(stored, nullptr);
    const std::uint32_t id = id_of(*stored);
    EXPECT_NE(id, 0u);
    set_id(*first, id);
    EXPECT_TRUE(Same(*stored, *first));
    auto one = k.get(pool_, id);
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_TRUE(Same(**one, *first));

    // The row of the argument's id takes the whole message; the id in the body is ignored.
    auto other = find(k, k.owner(1));
    ASSERT_NE(other, nullptr);
    auto changed = k.make(2);
    // The body deliberately names the other row. If the body's id decided, variant 2 would land
    // there and the check of `untouched` would fail.
    set_id(*changed, id_of(*other));
    ASSERT_TRUE(k.write(pool_, *changed, id));
    // From here on `changed` is the expected record, so it takes the id of the row that was
    // written.
    set_id(*changed, id);
    auto after = k.get(pool_, id);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_TRUE(Same(**after, *changed));
    auto untouched = k.get(pool_, id_of(*other));
    ASSERT_TRUE(untouched) << untouched.error().text;
    EXPECT_TRUE(Same(**untouched, *other));

    // An update of an id that is not there passes the missing row up and writes nothing.
    auto missing = k.write(pool_, *k.make(3), 4242);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
    // The text reads from the outside in: the update that failed, then the read of the row inside
    // it, then the missing row itself.
    EXPECT_EQ(missing.error().text, "cannot update " + k.noun + " 4242: cannot get " + k.noun + " row: " + kNoRows);

    // A hard delete; deleting it again, or any id not there, succeeds.
    ASSERT_TRUE(k.remove(pool_, id));
    auto gone = k.get(pool_, id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
    EXPECT_EQ(gone.error().text, "cannot get " + k.noun + " row: " + kNoRows);
    EXPECT_TRUE(k.remove(pool_, id));
    // No filter, so this sees the whole table: just the bystander may be left.
    auto left = k.list(pool_, by_id());
    ASSERT_TRUE(left) << left.error().text;
    ASSERT_EQ(left->size(), 1u);
    EXPECT_TRUE(Same(*left->front(), *other));
  }
}

TEST_P(FieldStore, ZeroValuesAreWrittenAsSuchAndNeverAsNull) {
  // An address emptied by an update: every column takes the empty value, none is NULL.
  rm::FieldAddress full;
  // Only some columns are filled, enough for the update below to have something to clear.
  full.set_street("Gran Vía 1");
  full.set_zip_code("28013");
  full.set_as_default(true);
  ASSERT_TRUE(WriteRecord(pool_, FieldAddressFamily(), full));
  auto page = List<Rurove::model::FieldAddress>(pool_, FieldAddressFamily(), by_id());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 1u);
  const std::uint32_t id = page->data[0].id();
  // A default message replaces the whole row; the row is chosen by the argument, as the message's
  // own id is 0.
  ASSERT_TRUE(WriteRecord(pool_, FieldAddressFamily(), rm::FieldAddress{}, id));
  for (const char* c : {"street", "po_box", "neighborhood", "city", "state", "zip_code", "country", "as_default"})
    EXPECT_EQ(nulls("field__address", c), 0) << c;
  auto empty = Get<Rurove::model::FieldAddress>(pool_, FieldAddressFamily(), id);
  ASSERT_TRUE(empty) << empty.error().text;
  rm::FieldAddress want;
  // Apart from the id, the row must read back as a message on which nothing was set.
  want.set_id(id);
  EXPECT_TRUE(Same(*empty, want));

  // An event without a date is the Unix epoch; a fraction of a second is not kept.
  rm::FieldEvent undated;
  // Owners 5 and 6 merely tell the rows apart; the checks below go by id order, with the undated
  // event first.
  undated.set_object_id(5);
  ASSERT_TRUE(WriteRecord(pool_, FieldEventFamily(), undated));
  rm::FieldEvent precise;
  precise.set_object_id(6);
  precise.mutable_event()->set_seconds(1700000000);
  // Nearly a full second, so rounding would give 1700000001. The expected 1700000000 shows that
  // the fraction is cut off.
  precise.mutable_event()->set_nanos(987654321);
  ASSERT_TRUE(WriteRecord(pool_, FieldEventFamily(), precise));
  EXPECT_EQ(nulls("field__event", "event"), 0);
  auto events = List<Rurove::model::FieldEvent>(pool_, FieldEventFamily(), by_id());
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->data.size(), 2u);
  // The message had no event when written, but it reads back with one: after storage, no date and
  // the epoch cannot be told apart.
  ASSERT_TRUE(events->data[0].has_event());
  EXPECT_EQ(events->data[0].event().seconds(), 0);
  EXPECT_EQ(events->data[0].event().nanos(), 0);
  EXPECT_EQ(events->data[1].event().seconds(), 1700000000);
  EXPECT_EQ(events->data[1].event().nanos(), 0);
}

TEST_P(FieldStore, AnEventTheColumnCannotHoldIsRefusedAndNothingIsWritten) {
  rm::FieldEvent e;
  // The first second out of range; 253402300799, one less, is still 9999-12-31 23:59:59.
  e.mutable_event()->set_seconds(253402300800);  // 10000-01-01
  auto r = WriteRecord(pool_, FieldEventFamily(), e);
  ASSERT_FALSE(r);
  // The first part comes from the failed create, the second `event` from the field that bind_event
  // names. The cause after that is left open.
  EXPECT_THAT(r.error().text, StartsWith("cannot create field event: event: "));
  auto page = List<Rurove::model::FieldEvent>(pool_, FieldEventFamily(), by_id());
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->total, 0);
}

TEST_P(FieldStore, SearchLooksOnlyAtTheFamilysSearchFields) {
  rm::FieldLabel home;
  home.set_type(rm::ADDRESS);
  home.set_name("Home");
  // `work` is copied from this label and shares the regex, so a search for "needle" that finds
  // neither shows the regex is not searched.
  home.set_regex("needle");
  // A number searched by its digits: "021" is found inside 90210, while "5" is found only in the
  // other label's description.
  home.set_description(90210);
  rm::FieldLabel work = home;
  work.set_name("Work");
  work.set_description(5);
  ASSERT_TRUE(WriteRecord(pool_, FieldLabelFamily(), home));
  ASSERT_TRUE(WriteRecord(pool_, FieldLabelFamily(), work));

  // Each address holds "needle" in one column only.
  const std::vector<std::string> columns = {"street", "po_box", "neighborhood", "city", "state", "zip_code", "country"};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    rm::FieldAddress a;
    // The owner number records which column holds the text: street is 1, po_box 2, and so on to
    // country, 7. The result below can then be read as a list of columns.
    a.set_object_id(static_cast<std::uint32_t>(i + 1));
    a.GetReflection()->SetString(&a, a.GetDescriptor()->FindFieldByName(columns[i]), "a needle");
    ASSERT_TRUE(WriteRecord(pool_, FieldAddressFamily(), a));
  }

  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  for (const Case& c : std::vector<Case>{{"Hom", {"Home"}}, {"021", {"Home"}}, {"5", {"Work"}}, {"needle", {}}}) {
    SCOPED_TRACE(c.text);
    auto page = List<Rurove::model::FieldLabel>(pool_, FieldLabelFamily(), by_id({F("#search", "", c.text)}));
    ASSERT_TRUE(page) << page.error().text;
    std::vector<std::string> names;
    for (const auto& l : page->data) names.push_back(l.name());
    EXPECT_THAT(names, ElementsAreArray(c.labels));
  }

  auto page = List<Rurove::model::FieldAddress>(pool_, FieldAddressFamily(), by_id({F("#search", "", "needle")}));
  ASSERT_TRUE(page) << page.error().text;
  std::vector<std::uint32_t> owners;
  for (const auto& a : page->data) owners.push_back(a.object_id());
  EXPECT_THAT(owners, ElementsAreArray({1u, 4u, 5u, 7u}));  // street, city, state, country
  // The total has to leave out the three addresses whose match lies in a column that is not
  // searched.
  EXPECT_EQ(page->total, 4);

  // An event is found by its date as written.
  rm::FieldEvent birthday;
  birthday.mutable_event()->set_seconds(951782400);  // 2000-02-29 00:00:00
  ASSERT_TRUE(WriteRecord(pool_, FieldEventFamily(), birthday));
  for (const auto& [text, found] : std::vector<std::pair<std::string, int>>{{"2000-02-29", 1}, {"2001", 0}}) {
    auto events = List<Rurove::model::FieldEvent>(pool_, FieldEventFamily(), by_id({F("#search", "", text)}));
    ASSERT_TRUE(events) << events.error().text;
    EXPECT_EQ(events->total, found) << text;
  }
}

TEST_P(FieldStore, AnOwnerKeepsEveryDefaultItIsGiven) {
  rm::FieldPhone p;
  p.set_object_type(rm::IDENTITY1);
  p.set_object_id(9);
  p.set_as_default(true);
  p.set_phone("600000001");
  ASSERT_TRUE(WriteRecord(pool_, FieldPhoneFamily(), p));
  // The same message again, still without an id argument, so this is a second create and not a
  // change of the first row.
  p.set_phone("600000002");
  ASSERT_TRUE(WriteRecord(pool_, FieldPhoneFamily(), p));
  auto page = List<Rurove::model::FieldPhone>(pool_, FieldPhoneFamily(), by_id({F("object_id", "=", "9")}));
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[0].phone(), "600000001");
  EXPECT_EQ(page->data[1].phone(), "600000002");
  // Storing the second default must not have cleared the first.
  EXPECT_TRUE(page->data[0].as_default() && page->data[1].as_default());
}

TEST_P(FieldStore, RefusedListPropertiesComeBackBehindTheNoun) {
  // `password` is no column of this family, so the list has to fail instead of ignoring the
  // filter.
  auto page = List<Rurove::model::FieldIDCard>(pool_, FieldIDCardFamily(), by_id({F("password", "=", "x")}));
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().text, StartsWith("field id card: "));
}

// TEST_P only registers patterns; without an instantiation none of the tests above would run.
DATASTORE_INSTANTIATE_STORE_TEST(FieldStore);

}  // namespace
}  // namespace datastore
