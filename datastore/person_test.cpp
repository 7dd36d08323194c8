// A new field on a person, added the way the schema adds one: a column of identity in each
// dialect's steps and a field of the person's record. Here both live in a scratch copy (the
// store's identity columns and one more, a copy of User with one more field, the column added to
// a fresh store) and nothing else is touched: the field must then be written, read, listed, read
// as a nested person and carried by a synchronisation. A list of the person's columns kept by hand
// anywhere on those paths leaves the field out and fails here.
#include "datastore/person.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "datastore/testing.h"
#include "pkg/sync/directional/directional.h"

namespace datastore {
namespace {

namespace pb = google::protobuf;
using Rurove::model::User;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The store's identity columns of one dialect and the new one after them, as a step adding it
// leaves the table.
std::vector<SchemaColumn> WithNickname(Dialect d, std::string_view type) {
  auto real = TableColumns(d, "identity");
  std::vector<SchemaColumn> out(real.begin(), real.end());
  out.push_back({"nickname", type, true});
  return out;
}

// A copy of User with one more field, nickname, and a record nesting it as a log or an issue
// nests its person.
class ScratchTypes {
 public:
  ScratchTypes() : pool_(pb::DescriptorPool::generated_pool()), factory_(&pool_) {
    // Its time stamps are the generated Timestamp, which the store's binding reads as such.
    factory_.SetDelegateToGeneratedFactory(true);
    const pb::FileDescriptor* user_file = User::descriptor()->file();
    pb::FileDescriptorProto file;
    file.set_name("scratch/person.proto");
    file.set_package("scratch");
    file.set_syntax("proto3");
    file.add_dependency(user_file->name());
    for (int i = 0; i < user_file->dependency_count(); ++i) file.add_dependency(user_file->dependency(i)->name());
    pb::DescriptorProto* person = file.add_message_type();
    User::descriptor()->CopyTo(person);
    person->set_name("Person");
    // Field types named from User's own file stand as they are, fully qualified.
    for (auto& f : *person->mutable_field())
      if (f.has_type_name() && !f.type_name().starts_with('.'))
        f.set_type_name("." + std::string(User::descriptor()->file()->package()) + "." + f.type_name());
    pb::FieldDescriptorProto* nickname = person->add_field();
    nickname->set_name("nickname");
    nickname->set_number(99);
    nickname->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    nickname->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    pb::DescriptorProto* holder = file.add_message_type();
    holder->set_name("Holder");
    pb::FieldDescriptorProto* poster = holder->add_field();
    poster->set_name("poster");
    poster->set_number(1);
    poster->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
    poster->set_type_name(".scratch.Person");
    poster->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    const pb::FileDescriptor* built = pool_.BuildFile(file);
    if (built == nullptr) throw std::logic_error("the scratch person does not build");
    person_ = built->FindMessageTypeByName("Person");
    holder_ = built->FindMessageTypeByName("Holder");
  }

  const pb::Descriptor* person() const { return person_; }
  const pb::Descriptor* holder() const { return holder_; }
  std::unique_ptr<pb::Message> New(const pb::Descriptor* type) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(type)->New());
  }

 private:
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* person_ = nullptr;
  const pb::Descriptor* holder_ = nullptr;
};

void SetText(pb::Message& m, std::string_view field, const std::string& value) {
  m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName(std::string(field)), value);
}
std::string Text(const pb::Message& m, std::string_view field) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName(std::string(field)));
}
void SetStamp(pb::Message& m, std::string_view field, std::int64_t seconds) {
  pb::Message* ts = m.GetReflection()->MutableMessage(&m, m.GetDescriptor()->FindFieldByName(std::string(field)));
  ts->GetReflection()->SetInt64(ts, ts->GetDescriptor()->FindFieldByName("seconds"), seconds);
}

class PersonSchemaTest : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    const bool sqlite = pool_.dialect() == Dialect::SQLite;
    ASSERT_TRUE(pool_.ExecScript(sqlite ? "ALTER TABLE identity ADD COLUMN nickname TEXT NULL"
                                        : "ALTER TABLE identity ADD COLUMN nickname VARCHAR(64) NULL"));
    people_.emplace(PersonSchema{types_.person(), mysql_, sqlite_}, pool_.dialect());
  }
  void TearDown() override {
    people_.reset();
    StoreTest::TearDown();
  }

  std::unique_ptr<pb::Message> Person(const std::string& code, const std::string& nickname) {
    auto p = types_.New(types_.person());
    SetText(*p, "code", code);
    p->GetReflection()->SetUInt32(p.get(), types_.person()->FindFieldByName("number"), 7);
    SetText(*p, "name_first", "Ana");
    SetText(*p, "nickname", nickname);
    SetStamp(*p, "created_at", 1700000000);
    SetStamp(*p, "updated_at", 1700000000);
    return p;
  }

  // The person of that id as the single read finds it.
  std::unique_ptr<pb::Message> Read(std::uint32_t id) {
    const Family& f = people_->family();
    auto row = pool_.QueryRow(f.get_sql, {Value(id), Value(kUserTypeNormal)});
    EXPECT_TRUE(row) << row.error().text;
    auto p = types_.New(types_.person());
    if (!row) return p;
    RowScanner scanner(f.scan);
    auto s = scanner.Scan(*row, *p, row->size() - PersonFamily::kGroupColumns);
    EXPECT_TRUE(s) << s.error().text;
    return p;
  }

  ScratchTypes types_;
  std::vector<SchemaColumn> mysql_ = WithNickname(Dialect::MySQL, "VARCHAR");
  std::vector<SchemaColumn> sqlite_ = WithNickname(Dialect::SQLite, "TEXT");
  std::optional<PersonFamily> people_;
};

TEST_P(PersonSchemaTest, TheNewFieldIsWrittenReadAndUpdated) {
  auto written = people_->WriteRows(pool_, *Person("A1", "Annie"), std::nullopt);
  ASSERT_TRUE(written) << written.error().text;
  auto stored = pool_.QueryRow("SELECT nickname FROM identity WHERE id = ?", {Value(*written)});
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->get<std::string>("nickname")->value_or(""), "Annie");
  auto read = Read(*written);
  EXPECT_EQ(Text(*read, "nickname"), "Annie");
  EXPECT_EQ(Text(*read, "name_first"), "Ana");

  auto updated = people_->WriteRows(pool_, *Person("A1", "Nan"), *written);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(*updated, *written);
  EXPECT_EQ(Text(*Read(*written), "nickname"), "Nan");
}

TEST_P(PersonSchemaTest, TheNewFieldIsListedAndFiltered) {
  ASSERT_TRUE(people_->WriteRows(pool_, *Person("A1", "Annie"), std::nullopt));
  auto other = Person("B2", "Bea");
  other->GetReflection()->SetUInt32(other.get(), types_.person()->FindFieldByName("number"), 8);
  ASSERT_TRUE(people_->WriteRows(pool_, *other, std::nullopt));

  Rurove::model::Query query;
  query.set_limit(10);
  Rurove::model::Filter& by = *query.add_filters();
  by.set_property("nickname");
  by.set_operator_("=");
  by.set_value("Bea");
  const Family& f = people_->family();
  RowScanner scanner(f.scan);
  std::int32_t total = 0;
  std::vector<std::string> listed;
  auto s = detail::EachListRow(pool_, f, query, std::nullopt, total, [&](const Row& row) -> Status {
    auto p = types_.New(types_.person());
    if (auto read = scanner.Scan(row, *p, row.size() - PersonFamily::kGroupColumns); !read) return read;
    listed.push_back(Text(*p, "code") + " " + Text(*p, "nickname"));
    return {};
  });
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(total, 1);
  EXPECT_THAT(listed, ElementsAre("B2 Bea"));
}

// As a log or an issue reads its person: a nested record under the person's two joins.
TEST_P(PersonSchemaTest, TheNewFieldIsReadInANestedPerson) {
  auto written = people_->WriteRows(pool_, *Person("A1", "Annie"), std::nullopt);
  ASSERT_TRUE(written) << written.error().text;
  const PersonSchema schema{types_.person(), mysql_, sqlite_};
  const auto items = NestedPersonFields(schema, "entity", "identity", "poster");
  EXPECT_THAT(items, Contains("identity.nickname as 'poster.nickname'"));
  std::vector<std::string_view> fields(items.begin(), items.end());
  auto row = pool_.QueryRow(
      SelectWhere(fields, "FROM entity", "INNER JOIN identity ON entity.id = identity.id", "entity.id = ?"),
      {Value(*written)});
  ASSERT_TRUE(row) << row.error().text;
  auto holder = types_.New(types_.holder());
  ScanOptions options;
  options.nullable = {"poster.*"};
  auto s = ScanRow(*row, *holder, options);
  ASSERT_TRUE(s) << s.error().text;
  const pb::Message& poster = holder->GetReflection()->GetMessage(*holder, types_.holder()->FindFieldByName("poster"));
  EXPECT_EQ(Text(poster, "nickname"), "Annie");
  EXPECT_EQ(Text(poster, "code"), "A1");
}

TEST_P(PersonSchemaTest, TheNewFieldIsCarriedByASynchronisation) {
  const auto carried = syncer::directional::CarriedPersonFields(types_.person());
  EXPECT_THAT(carried, Contains(types_.person()->FindFieldByName("nickname")));

  auto source = Person("A1", "Annie"), target = Person("A1", "Nan");
  SetText(*target, "locale", "es_ES");
  std::unique_ptr<pb::Message> changed;
  auto edit = [&]() -> pb::Message& {
    if (!changed) {
      changed.reset(target->New());
      changed->CopyFrom(*target);
    }
    return *changed;
  };
  syncer::directional::TakeFields(*source, *target, carried, edit);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(Text(*changed, "nickname"), "Annie");
  // What each side keeps its own stays the target's.
  EXPECT_EQ(Text(*changed, "locale"), "es_ES");

  changed.reset();
  syncer::directional::TakeFields(*source, *source, carried, edit);
  EXPECT_EQ(changed, nullptr) << "an unchanged person is not copied";
}

DATASTORE_INSTANTIATE_STORE_TEST(PersonSchemaTest);

// The store's own person: what the pass carries is what it always carried.
TEST(PersonSchemaStore, TheStoresPersonCarriesWhatItDid) {
  std::vector<std::string> names;
  for (const auto* f : syncer::directional::CarriedPersonFields(User::descriptor())) names.push_back(f->name());
  EXPECT_THAT(names, ElementsAre("code", "number", "name_first", "name_middle", "name_last", "enabled", "id_card"));
}

// A field that neither row holds in a dialect's steps fails the family as it is built, naming it.
TEST(PersonSchemaStore, AFieldWithoutItsColumnFailsTheFamily) {
  ScratchTypes types;
  const auto real = TableColumns(Dialect::MySQL, "identity");
  const auto real_sqlite = TableColumns(Dialect::SQLite, "identity");
  const auto mysql = WithNickname(Dialect::MySQL, "VARCHAR");
  struct Case {
    const char* name;
    std::span<const SchemaColumn> mysql, sqlite;
    const char* text;
  };
  const Case cases[] = {
      {"in neither dialect", real, real_sqlite, "no column for scratch.Person's nickname"},
      {"in MariaDB's alone", mysql, real_sqlite, "the SQLite schema steps give table identity no column nickname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      PersonFamily people(PersonSchema{types.person(), c.mysql, c.sqlite}, Dialect::SQLite);
      ADD_FAILURE() << "the family was built";
    } catch (const std::logic_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  EXPECT_NO_THROW(PersonFamily(PersonSchema::Store(), Dialect::MySQL));
}

}  // namespace
}  // namespace datastore
