// The company data service through the real dispatcher, gateway and store, over REST and gRPC,
// on both dialects: the person's group scope, the nested catalogue entries, the database's
// refusals and the export.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Rurove/model/usercompany.pb.h"
#include "api/record/testing.h"
#include "datastore/company.h"

namespace api::usercompanies {
namespace {

using json = nlohmann::json;
using record::testing::Answer;

// SetUp does not create this person, so the store under test must already hold it. It gets no
// company record, which is why no expected list contains it.
constexpr std::uint32_t kAdmin = 1;
constexpr int kOk = 0;
constexpr int kNotFound = grpc::StatusCode::NOT_FOUND;
constexpr int kInternal = grpc::StatusCode::INTERNAL;

using record::testing::kVias;
using record::testing::Via;

const record::testing::RecordService kS{"usercompanies", "Rurove.api.usercompanies.UserCompanies", "UserCompany",
                                        "UserCompanies"};

// People in three groups: sup_ and both_ lie in G4 and G9, p4_ in G4, p12_ in G12 and lone_ in
// none. All of these but lone_ get a company record in the same category.
class UserCompaniesApi : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the steps below would run on a store that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    g4_ = Group("G4");
    g9_ = Group("G9");
    g12_ = Group("G12");
    sup_ = Person("sup", 2);
    Member(sup_, g4_);
    Member(sup_, g9_);
    lone_ = Person("lone", 2);
    p4_ = PersonWithoutAccount("p4", g4_);
    both_ = PersonWithoutAccount("both", g4_);
    Member(both_, g9_);
    p12_ = PersonWithoutAccount("p12", g12_);
    Rurove::model::UserCompanyCategory c;
    c.set_code("CAT");
    c.set_name("Category");
    // Set so that a read can show that the nested category leaves the description out.
    c.set_description("described");
    category_ = datastore::WriteRecord(Db(), datastore::UserCompanyCategoryFamily(), c)->id();
    for (const std::uint32_t id : {sup_, p4_, both_, p12_}) {
      Rurove::model::UserCompany uc;
      uc.set_id(id);
      uc.set_category_id(category_);
      auto made = datastore::CreateOrUpdateUserCompany(Db(), uc, std::nullopt);
      EXPECT_TRUE(made) << made.error().text;
    }
  }

  static std::set<std::uint32_t> Ids(const Answer& a) {
    std::set<std::uint32_t> ids;
    for (const json& r : a.body["data"]) ids.insert(r["id"].get<std::uint32_t>());
    return ids;
  }

  std::uint32_t g4_ = 0, g9_ = 0, g12_ = 0, category_ = 0;
  std::uint32_t sup_ = 0, lone_ = 0, p4_ = 0, both_ = 0, p12_ = 0;
};

// Each caller lists and reaches the company data of the people of its groups, each person once.
TEST_P(UserCompaniesApi, CompanyDataIsScopedByThePersonsGroups) {
  // Both conditions carry OR, and p12_ lies outside sup_'s groups. If the scope were joined to
  // them without its own brackets, the second condition alone would let p12_ through; sup_ must
  // get p4_ only.
  const json either = json::array(
      {{{"property", "identity_company.id"}, {"operator", "="}, {"value", std::to_string(p4_)}, {"condition", "OR"}},
       {{"property", "identity_company.id"}, {"operator", "="}, {"value", std::to_string(p12_)}, {"condition", "OR"}}});
  struct Case {
    const char* name;
    std::uint32_t caller;
    bool filtered;
    std::set<std::uint32_t> want;
  } const cases[] = {
      {"administrator", kAdmin, false, {sup_, p4_, both_, p12_}},
      {"administrator, OR filter", kAdmin, true, {p4_, p12_}},
      {"supervisor of two groups", sup_, false, {sup_, p4_, both_}},
      {"supervisor of two groups, OR filter", sup_, true, {p4_}},
      {"supervisor without groups", lone_, false, {}},
      {"supervisor without groups, OR filter", lone_, true, {}},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      json query{{"limit", 1000}};
      if (c.filtered) query["filter"] = either.dump();
      const Answer a = List(via, kS, query, c.caller);
      ASSERT_EQ(a.code, kOk) << a;
      EXPECT_EQ(Ids(a), c.want);
      // Ids returns a set and so hides a repeated row; the total does not. For sup_ without a
      // filter it must be 3, where one row per membership would give 5, as sup_ and both_ are each
      // in two groups.
      EXPECT_EQ(a.body["total"], c.want.size());
    }
    SCOPED_TRACE(record::testing::Name(via));
    EXPECT_EQ(GetOne(via, kS, p4_, sup_).code, kOk);
    // Category 0 would clear the reference, so an update that slipped through would show in the
    // check of p12_ after the loop.
    const json body{{"id", p12_}, {"categoryId", 0}};
    // All three calls have run before the first answer is checked. A row out of reach answers with
    // the same code and message as a row that does not exist.
    for (const Answer& a :
         {GetOne(via, kS, p12_, sup_), Update(via, kS, p12_, body, sup_), Delete(via, kS, p12_, sup_)}) {
      EXPECT_EQ(a.code, kNotFound) << a;
      EXPECT_EQ(a.message, "UserCompany not found");
    }
    // The transport's name keeps the people of the two passes apart, as both passes share one
    // store.
    const std::uint32_t outside = PersonWithoutAccount(std::string("out") + record::testing::Name(via), g12_);
    const Answer created = Create(via, kS, {{"id", outside}}, sup_);
    EXPECT_EQ(created.code, kNotFound) << created;
    EXPECT_EQ(created.message, "User not found");
    EXPECT_FALSE(datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), outside));
    const std::uint32_t inside = PersonWithoutAccount(std::string("in") + record::testing::Name(via), g9_);
    EXPECT_EQ(Create(via, kS, {{"id", inside}}, sup_).code, kOk);
    // This also restores the fixture: a record left here would add a fourth id to sup_'s list in
    // the next transport's pass.
    EXPECT_EQ(Delete(via, kS, inside, sup_).code, kOk);
    EXPECT_FALSE(datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), inside));
  }
  EXPECT_EQ(datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), p12_)->category_id(),
            category_)
      << "the refused writes changed nothing";
}

// The stored references, the nested entries of a read, the echoed replies and the refusals.
TEST_P(UserCompaniesApi, ReferencesNestedEntriesAndRefusals) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string tag = record::testing::Name(via);
    const std::uint32_t id = PersonWithoutAccount("person" + tag, g4_);
    const json body{{"id", id},     {"code", "mine"},  {"categoryId", category_},
                    {"placeId", 0}, {"contractId", 0}, {"category", {{"id", 77}, {"name", "sent"}}}};
    const Answer created = Create(via, kS, body);
    ASSERT_EQ(created.code, kOk) << created;
    // The reply to a create echoes what was sent, even the code and the nested name that are not
    // stored from it.
    EXPECT_EQ(created.body["data"]["code"], "mine");
    EXPECT_EQ(created.body["data"]["category"]["name"], "sent");

    const Answer got = GetOne(via, kS, id);
    ASSERT_EQ(got.code, kOk) << got;
    const json& d = got.body["data"];
    // The read takes the code from the person, not the "mine" that was sent, and the nested
    // category from categoryId, not the 77 in the body.
    EXPECT_EQ(d["code"], "person" + tag);
    EXPECT_EQ(d["categoryId"], category_);
    EXPECT_EQ(d["category"]["id"], category_);
    EXPECT_EQ(d["category"]["code"], "CAT");
    EXPECT_EQ(d["category"]["name"], "Category");
    EXPECT_EQ(d["category"].value("description", ""), "");
    // The default in value() lets the check hold whether the JSON writes a zero or leaves the
    // field out.
    EXPECT_EQ(d.value("placeId", 0), 0);
    EXPECT_EQ(d.value("contractId", 0), 0);
    // An unset reference still reads as an object, an empty one, so a client can look inside it
    // without testing for null.
    ASSERT_TRUE(d.contains("place") && d["place"].is_object()) << d;
    ASSERT_TRUE(d.contains("contract") && d["contract"].is_object()) << d;
    EXPECT_EQ(d["place"].value("id", 0), 0);
    EXPECT_EQ(d["contract"].value("name", ""), "");

    // The database's keys refuse a person that does not exist, an entry that does not, and a
    // second record of one person.
    for (const json& refused :
         {json{{"id", 999999}}, json{{"id", PersonWithoutAccount("c" + tag)}, {"categoryId", 999999}}, json{{"id", id}},
          json{{"id", PersonWithoutAccount("x" + tag)}, {"placeId", 999999}}, json::object()}) {
      // The empty object carries no id, so it stands for person 0 and is refused like the others.
      // With the default caller the refusal comes from the write itself, not as the "User not
      // found" a supervisor gets.
      const Answer a = Create(via, kS, refused);
      EXPECT_EQ(a.code, kInternal) << refused << a;
      // rfind from position 0 tests for a prefix only; the text after it comes from the database
      // and may differ between the dialects.
      EXPECT_EQ(a.message.rfind("cannot create user company: ", 0), 0u) << a.message;
    }

    // The path names the row; the body's id is echoed; a category id of 0 clears it.
    const Answer moved = Update(via, kS, id, {{"id", 99}, {"categoryId", 0}});
    ASSERT_EQ(moved.code, kOk) << moved;
    EXPECT_EQ(moved.body["data"]["id"], 99);
    const auto stored = datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), id);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(stored->category_id(), 0u);
    // A write keyed by the body's id would have left a row under 99.
    EXPECT_FALSE(datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), 99));

    // The update must not turn into a create, although the row's write function can do both; the
    // body's id 1, an existing person, does not help either.
    const Answer missing = Update(via, kS, 999999, {{"id", 1}});
    EXPECT_EQ(missing.code, kNotFound) << missing;
    EXPECT_EQ(missing.message, "UserCompany not found");
    EXPECT_EQ(GetOne(via, kS, 999999).message, "UserCompany not found");
    // For this caller deleting a row that is not there succeeds, unlike the supervisor's delete of
    // p12_, which is answered as not found.
    EXPECT_EQ(Delete(via, kS, 999999).code, kOk);
    EXPECT_EQ(Delete(via, kS, id).code, kOk);
    EXPECT_FALSE(datastore::Get<Rurove::model::UserCompany>(Db(), datastore::UserCompanyFamily(), id));
  }
}

TEST_P(UserCompaniesApi, TheExportIsAWorkbook) {
  const Answer a = RestJson("GET", "/api/v1/usercompanies?limit=1000&export=EXCEL");
  ASSERT_EQ(a.code, kOk) << a;
  // The four records made in SetUp are counted, but the rows travel in the workbook only and data
  // stays empty.
  EXPECT_EQ(a.body["total"], 4);
  EXPECT_EQ(a.body["data"], json::array());
  EXPECT_EQ(a.body["export"]["filename"], "list.userCompanies.xlsx");
  const json sheet = FirstSheet(a.body["export"]["data"].get<std::string>());
  ASSERT_TRUE(sheet.is_array()) << sheet;
  // One heading row and four records.
  EXPECT_EQ(sheet.size(), 5u) << sheet.dump();
  EXPECT_EQ(sheet[0][0], "Id");
}

// A caller whose person is gone is stopped by the call chain before the list is reached.
TEST_P(UserCompaniesApi, AVanishedCallerIsUnauthenticated) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const Answer a = List(via, kS, {{"limit", 10}}, 99999);
    EXPECT_EQ(a.code, grpc::StatusCode::UNAUTHENTICATED) << a;
    EXPECT_EQ(a.message, "user not found");
  }
}

// TEST_P bodies run only when their suite is instantiated; this supplies the store parameter for
// each of them.
DATASTORE_INSTANTIATE_STORE_TEST(UserCompaniesApi);

}  // namespace
}  // namespace api::usercompanies
