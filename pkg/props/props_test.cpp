/*
 * Pins which columns ProtoRecursion derives from a record type, in what order, and how UpperCamel
 * spells their headers. Tests on the generated Rurove messages compare whole key lists for
 * UserGroup and Device, so adding, renaming or reordering a field there changes the expected
 * results. The Shapes fixture supplies descriptors from its own pool for oneofs, loops and custom
 * JSON names. Lists come from a process-wide cache keyed by type, budget and used count, so tests
 * asking for the same three values share one list.
 */
#include "pkg/props/props.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <thread>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"

namespace props {
namespace {

namespace pb = google::protobuf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Dereferences the list pointer at once, so callers first assert that the Result holds a value.
std::vector<std::string> Keys(const Fields& fields) {
  std::vector<std::string> out;
  for (const Field& f : *fields) out.push_back(f.json);
  return out;
}

std::vector<std::string> Headers(const Fields& fields) {
  std::vector<std::string> out;
  for (const Field& f : *fields) out.push_back(f.name);
  return out;
}

TEST(ProtoRecursion, UserGroupFlattensItsParentOnce) {
  auto fields = ProtoRecursion(Rurove::model::UserGroup::descriptor(), 1, 0);
  // The streamed error() is evaluated only when the assertion fails, so it is not read from a
  // successful result.
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_THAT(Keys(*fields),
              ElementsAre("id", "code", "name", "description", "parentId", "parent.id", "parent.code", "parent.name",
                          "parent.description", "parent.parentId", "parent.deletedAt", "deletedAt"));
  // Headers carry no prefix, so "Id" and the others occur twice; only the dotted key tells a
  // parent's column from the group's own.
  EXPECT_THAT(Headers(*fields), ElementsAre("Id", "Code", "Name", "Description", "ParentId", "Id", "Code", "Name",
                                            "Description", "ParentId", "DeletedAt", "DeletedAt"));
  // Five own columns come first (0 to 4), then the parent's from index 5, which puts "parent.name"
  // at 7.
  const Field& parent_name = (**fields)[7];
  EXPECT_EQ(parent_name.schema_name, "name");
  EXPECT_EQ(parent_name.json_name, "name");
  // The schema's field number, not the position: "name" is the third column of its record but has
  // number 4.
  EXPECT_EQ(parent_name.number, 4);
  ASSERT_EQ(parent_name.path.size(), 2u);
  EXPECT_EQ(parent_name.path[0]->name(), "parent");
  // Each enclosing level inserts its field at the front of the path, so the leaf stays last and
  // equals `descriptor`.
  EXPECT_EQ(parent_name.path[1], parent_name.descriptor);
}

// Entering "group" spends no budget because its type is not Device. The single unit is still there
// for "group.parent", and the parent's own parent is then left out.
TEST(ProtoRecursion, DeviceFlattensItsGroupAndTheGroupsParent) {
  auto fields = ProtoRecursion(Rurove::model::Device::descriptor(), 1, 0);
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_THAT(Keys(*fields),
              ElementsAre("id", "groupId", "group.id", "group.code", "group.name", "group.description",
                          "group.parentId", "group.parent.id", "group.parent.code", "group.parent.name",
                          "group.parent.description", "group.parent.parentId", "code", "name", "serialNumber",
                          "credential", "description", "disabled", "connection", "driver", "ip", "port", "timezone",
                          "inOut", "type", "online", "lastConnection", "createdAt", "updatedAt", "deletedAt"));
}

TEST(ProtoRecursion, ListsAndTimestampsAreSingleColumns) {
  auto fields = ProtoRecursion(Rurove::model::User::descriptor(), 1, 0);
  ASSERT_TRUE(fields) << fields.error();
  const auto keys = Keys(*fields);
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              ElementsAre("id", "groupsId", "groupsName", "groups", "code"));
  EXPECT_THAT(keys, ::testing::Contains("createdAt"));
  // A dot appears only when a message field was flattened, so its absence shows that "groups" and
  // the timestamps stayed whole.
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains(HasSubstr("."))));
}

// With budget 2 the used count goes 0, 1, 2: "parent" and "parent.parent" are entered, and the
// third level meets 2 >= 2 and is skipped.
TEST(ProtoRecursion, ABiggerBudgetFlattensMoreParents) {
  auto fields = ProtoRecursion(Rurove::model::UserGroup::descriptor(), 2, 0);
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_THAT(Keys(*fields), ::testing::Contains("parent.parent.name"));
  EXPECT_THAT(Keys(*fields), ::testing::Not(::testing::Contains("parent.parent.parent.name")));
  // The smaller budget's list is a different cache entry and stays as it was.
  auto one = ProtoRecursion(Rurove::model::UserGroup::descriptor(), 1, 0);
  ASSERT_TRUE(one);
  EXPECT_THAT(Keys(*one), ::testing::Not(::testing::Contains("parent.parent.name")));
}

TEST(ProtoRecursion, TheCacheServesEveryLaterWalk) {
  // Fills the cache entry before any thread starts, so the four calls below find it under the
  // shared lock.
  auto first = ProtoRecursion(Rurove::model::Device::descriptor(), 1, 0);
  ASSERT_TRUE(first);
  // Sized up front so that each thread writes through a stable reference to a slot of its own; the
  // slots are read only after the joins.
  std::vector<Fields> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = *ProtoRecursion(Rurove::model::Device::descriptor(), 1, 0); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: an equal list from a second walk would fail here.
  for (const auto& s : seen) EXPECT_EQ(s.get(), first->get());
}

// The null check has to come before the map-entry check, which reads the type's options.
TEST(ProtoRecursion, RejectsAMissingType) {
  auto fields = ProtoRecursion(nullptr, 1, 0);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), "data should be pointer: nil");
}

// Record shapes that the data model does not have, built at run time.
class Shapes : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. In the schema the order matters: "up"
  // precedes "tag" so that the budget is spent before "tag" is reached, and the synthetic oneof
  // "_maybe" follows the real one, as descriptor validation demands.
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(
        R"pb(
          name: "shapes.proto"
          package: "shapes"
          syntax: "proto3"
          message_type {
            name: "Node"
            field { name: "id" number: 1 type: TYPE_UINT32 label: LABEL_OPTIONAL json_name: "id" }
            field {
              name: "up"
              number: 2
              type: TYPE_MESSAGE
              type_name: ".shapes.Node"
              label: LABEL_OPTIONAL
              json_name: "up"
            }
            field {
              name: "tag"
              number: 3
              type: TYPE_MESSAGE
              type_name: ".shapes.Tag"
              label: LABEL_OPTIONAL
              json_name: "tag"
            }
            field { name: "ip_v4addr" number: 4 type: TYPE_STRING label: LABEL_OPTIONAL json_name: "ipV4addr" }
            field { name: "pick_a" number: 5 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 json_name: "pickA" }
            field {
              name: "maybe"
              number: 6
              type: TYPE_STRING
              label: LABEL_OPTIONAL
              oneof_index: 1
              proto3_optional: true
              json_name: "maybe"
            }
            field { name: "custom" number: 7 type: TYPE_STRING label: LABEL_OPTIONAL json_name: "Other" }
            oneof_decl { name: "pick" }
            oneof_decl { name: "_maybe" }
          }
          message_type {
            name: "Tag"
            field { name: "text" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL json_name: "text" }
          }
          message_type {
            name: "Ping"
            field {
              name: "pong"
              number: 1
              type: TYPE_MESSAGE
              type_name: ".shapes.Pong"
              label: LABEL_OPTIONAL
              json_name: "pong"
            }
          }
          message_type {
            name: "Pong"
            field {
              name: "ping"
              number: 1
              type: TYPE_MESSAGE
              type_name: ".shapes.Ping"
              label: LABEL_OPTIONAL
              json_name: "ping"
            }
          }
          message_type {
            name: "Holder"
            field {
              name: "ping"
              number: 1
              type: TYPE_MESSAGE
              type_name: ".shapes.Ping"
              label: LABEL_OPTIONAL
              json_name: "ping"
            }
          }
        )pb",
        &file));
    // BuildFile returns null when the schema does not validate, for instance on an unresolved type
    // name.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }
  // An unknown name gives null, which ProtoRecursion reports as "data should be pointer: nil".
  const pb::Descriptor* Type(const std::string& name) { return pool_.FindMessageTypeByName("shapes." + name); }
  // Owns every descriptor that Type() returns and that the resulting fields point to.
  pb::DescriptorPool pool_;
};

TEST_F(Shapes, AfterTheOwnTypeLaterRecordFieldsAreLeftOut) {
  auto fields = ProtoRecursion(Type("Node"), 1, 0);
  ASSERT_TRUE(fields) << fields.error();
  // "tag" comes after the self-reference "up" and is dropped; the oneof member "pickA" is no
  // plain field; a proto3 optional field is; a declared JSON name is the key.
  EXPECT_THAT(Keys(*fields),
              ElementsAre("id", "up.id", "up.ipV4addr", "up.maybe", "up.Other", "ipV4addr", "maybe", "Other"));
  // Index 5 is the outer "ipV4addr", after "id" and four "up." columns. The header is built from
  // the schema name "ip_v4addr", not from the JSON name.
  EXPECT_EQ((**fields)[5].name, "IpV4Addr");
}

// Both calls start with used >= budget (1 >= 1, then 0 >= 0), so "tag" is left out as well as
// "up", although its type is not Node.
TEST_F(Shapes, OtherRecordTypesFlattenBeforeTheBudgetIsSpent) {
  auto fields = ProtoRecursion(Type("Node"), 1, 1);
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_THAT(Keys(*fields), ElementsAre("id", "ipV4addr", "maybe", "Other"));
  auto zero = ProtoRecursion(Type("Node"), 0, 0);
  ASSERT_TRUE(zero);
  EXPECT_THAT(Keys(*zero), ElementsAre("id", "ipV4addr", "maybe", "Other"));
}

// Neither type refers to itself directly, so the used count would never rise and the budget could
// not stop the walk; the loop is looked for beforehand. From "Holder" the chain still starts at
// Ping, the first type that repeats, and leaves Holder out.
TEST_F(Shapes, ALoopThroughAnotherTypeFails) {
  for (const char* name : {"Ping", "Holder"}) {
    auto fields = ProtoRecursion(Type(name), 1, 0);
    ASSERT_FALSE(fields) << name;
    EXPECT_THAT(fields.error(), HasSubstr("shapes.Ping -> shapes.Pong -> shapes.Ping")) << name;
  }
}

TEST(UpperCamel, RaisesEachWordAndTheLetterAfterADigit) {
  // In "name_2nd" the underscore raises nothing, as "2" has no upper case, but the digit then
  // raises the "n". A capital already present is kept, and a trailing underscore just disappears.
  const std::pair<const char*, const char*> cases[] = {
      {"id", "Id"},
      {"created_at", "CreatedAt"},
      {"parent_id", "ParentId"},
      {"ip_v4addr", "IpV4Addr"},
      {"name_2nd", "Name2Nd"},
      {"already_Upper", "AlreadyUpper"},
      {"trailing_", "Trailing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UpperCamel(in), want) << in;
}

}  // namespace
}  // namespace props
