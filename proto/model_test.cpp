// Checks that the data model's schema files are registered as written: imports, declarations,
// the camelCase names and the values that are easiest to lose when the schema is edited.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Rurove/model/appversion.pb.h"
#include "Rurove/model/empty.pb.h"
#include "Rurove/model/file.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/menu.pb.h"
#include "Rurove/model/permission.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "model/context.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// These strings and M must stay above kFiles: objects in one source file are initialized in the
// order they are defined, and kFiles copies the strings while it is being built.
const std::string kTimestamp = "google/protobuf/timestamp.proto";
const std::string kAny = "google/protobuf/any.proto";
const std::string kOpenAPI = "protoc-gen-openapiv2/options/annotations.proto";

// Turns a short name into the name the descriptor pool knows the file by: M("user") is
// "Rurove/model/user.proto".
std::string M(const std::string& name) { return "Rurove/model/" + name + ".proto"; }

// One expected schema file. The file member is the short name that M expands, while imports hold
// full names as the pool reports them.
struct FileCase {
  std::string file;
  std::vector<std::string> imports;   // in the order the file lists them
  std::vector<std::string> declares;  // messages and enumerations at file level
};

// The expected model, one row per schema file. A new import or a new file-level type in a schema
// needs its row changed here, and the order of imports counts while the order of declarations does
// not.
const std::vector<FileCase> kFiles = {
    {"accesslevel", {}, {"AccessLevel"}},
    {"appversion", {kTimestamp}, {"AppVersion"}},
    {"configuration", {}, {"Configuration", "ConfigurationType", "ConfigurationMode"}},
    {"connection", {}, {"Endpoint", "Connections", "ApplicationProtocol", "TransportProtocol", "InternetProtocol"}},
    {"database", {}, {"Database", "DatabaseType"}},
    {"dbversion", {kTimestamp}, {"DatabaseVersion"}},
    {"device", {kTimestamp, M("devicegroup")}, {"Device", "Connection", "Driver", "InOut", "Type"}},
    {"devicegroup", {}, {"DeviceGroup"}},
    {"empty", {kOpenAPI}, {"Empty"}},
    {"entity", {kTimestamp}, {"Entity", "EntityType", "EntitySync"}},
    {"entityaccesslevel", {kTimestamp, M("user"), M("accesslevel")}, {"EntityAccessLevel"}},
    {"error", {kAny}, {"Error", "FieldErrors", "FieldError"}},
    {"fieldaddress", {M("fieldlabel")}, {"FieldAddress"}},
    {"fieldemail", {M("fieldlabel")}, {"FieldEmail"}},
    {"fieldevent", {kTimestamp, M("fieldlabel")}, {"FieldEvent"}},
    {"fieldidcard", {kTimestamp, M("fieldlabel")}, {"FieldIDCard"}},
    {"fieldlabel", {}, {"FieldLabel", "FieldLabelType", "FieldObjectType"}},
    {"fieldphone", {M("fieldlabel")}, {"FieldPhone"}},
    {"file", {kTimestamp}, {"File", "FileObjectType"}},
    {"generic", {}, {"Generic"}},
    {"issue", {kTimestamp, M("user")}, {"Issue", "IssueComment", "IssueCategory", "IssuePriority", "IssueCommentType"}},
    {"log", {kTimestamp, M("user"), M("device"), M("workcode")}, {"Log", "Event", "API", "GpsValid", "GpsIndicator"}},
    {"menu", {}, {"Menu"}},
    {"permission",
     {},
     {"Permission", "PermissionItem", "PermissionSubjectType", "PermissionType", "ClassificationType"}},
    {"policy", {M("policyaccount"), M("policypassword"), M("policysecurity")}, {"Policy"}},
    {"policyaccount", {}, {"PolicyAccount"}},
    {"policypassword", {}, {"PolicyPassword"}},
    {"policysecurity", {}, {"PolicySecurity"}},
    {"profile", {}, {"Profile"}},
    {"query", {kOpenAPI}, {"Sort", "Filter", "Query", "Export"}},
    {"report", {kTimestamp, M("log"), M("user")}, {"DateTotal", "Weekly", "ByWeek", "Summary", "Historic"}},
    {"synchronization", {}, {"Synchronization", "SynchronizationDirection", "SynchronizationConflict"}},
    {"user", {kTimestamp, M("entity"), M("usergroup"), M("fieldidcard")}, {"User", "UserType", "Gender"}},
    {"useraccount", {kTimestamp}, {"UserAccount", "AdminDevice"}},
    {"usercompany", {M("usercompanycategory"), M("usercompanyplace"), M("usercompanycontract")}, {"UserCompany"}},
    {"usercompanycategory", {}, {"UserCompanyCategory"}},
    {"usercompanycontract", {}, {"UserCompanyContract"}},
    {"usercompanyplace", {}, {"UserCompanyPlace"}},
    {"usergroup", {kTimestamp}, {"UserGroup"}},
    {"version", {kTimestamp}, {"Version"}},
    {"workcode", {}, {"Workcode", "WorkcodeEvent", "WorkcodeType"}},
};

// Walks the table and compares each row with the descriptor that the generated code registered, so
// the schema is checked as compiled and not as text.
TEST(ModelSchema, EveryFileIsRegisteredWithItsImportsAndDeclarations) {
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.file);
    // The pool returns null for a name it does not know. The ASSERT below then ends the whole
    // test, so later rows are not looked at until this one is found.
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(M(c.file));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "Rurove.model");
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // Messages and enumerations go into one set, because a row lists them together. Comparing sets
    // reports a missing type as well as an extra one.
    std::set<std::string> declared;
    for (int i = 0; i < fd->message_type_count(); ++i) declared.insert(fd->message_type(i)->name());
    for (int i = 0; i < fd->enum_type_count(); ++i) declared.insert(fd->enum_type(i)->name());
    EXPECT_EQ(declared, std::set<std::string>(c.declares.begin(), c.declares.end()));
    EXPECT_EQ(fd->extension_count(), 0);
  }
}

// The model files that the fields of `message` (and of its map entries) take their types from.
void TypeFiles(const google::protobuf::Descriptor& message, std::set<std::string>& files) {
  // A scalar field has neither a message type nor an enumeration type, so both lookups may give
  // null and add nothing. The set is only added to, which lets the caller gather several messages
  // into it.
  for (int i = 0; i < message.field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = message.field(i);
    if (field->message_type() != nullptr) files.insert(field->message_type()->file()->name());
    if (field->enum_type() != nullptr) files.insert(field->enum_type()->file()->name());
  }
  // A map field's own type is its generated entry message, which lives in the same file as the
  // field. The type of the map's values is found only by going down into that nested entry.
  for (int i = 0; i < message.nested_type_count(); ++i) TypeFiles(*message.nested_type(i), files);
}

// The files above are the whole model as far as it uses itself: every model file they import
// or take a field's type from is one of them.
TEST(ModelSchema, TheListedFilesHoldEveryModelTypeTheyUse) {
  // Full names are stored here, since the descriptors report files by full name and the sets are
  // compared on that.
  std::set<std::string> listed;
  for (const auto& c : kFiles) listed.insert(M(c.file));
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(M(c.file));
    ASSERT_NE(fd, nullptr);
    std::set<std::string> used;
    // Imports are gathered along with field types, so an imported model file has to be listed even
    // if no field uses it.
    for (int i = 0; i < fd->dependency_count(); ++i) used.insert(fd->dependency(i)->name());
    for (int i = 0; i < fd->message_type_count(); ++i) TypeFiles(*fd->message_type(i), used);
    // The prefix leaves out the Google and OpenAPI files, which the table names as imports but
    // does not describe as rows.
    for (const std::string& file : used)
      if (file.starts_with("Rurove/model/")) EXPECT_TRUE(listed.contains(file)) << file;
  }
}

TEST(ModelSchema, NoOptionalOneofOrNestedTypesExceptTheMapEntry) {
  for (const auto& c : kFiles) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(M(c.file));
    ASSERT_NE(fd, nullptr);
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const auto* m = fd->message_type(i);
      SCOPED_TRACE(m->full_name());
      // A proto3 optional field is represented by a synthetic oneof, and this count includes
      // those, so 0 rules out both optional fields and written oneofs.
      EXPECT_EQ(m->oneof_decl_count(), 0);
      EXPECT_EQ(m->enum_type_count(), 0);
      for (int n = 0; n < m->nested_type_count(); ++n) {
        // The compiler generates a nested message for each map field and marks it map_entry. A
        // nested message written by hand lacks the mark and fails here.
        EXPECT_TRUE(m->nested_type(n)->options().map_entry()) << m->nested_type(n)->name();
      }
    }
  }
}

// Pins enumeration numbers, which are what travels on the wire: renumbering a value would change
// the meaning of data already stored or sent.
TEST(ModelSchema, EventAndPermissionValues) {
  const auto* event = Rurove::model::Event_descriptor();
  EXPECT_EQ(event->value_count(), 222);
  EXPECT_EQ(event->value(0)->number(), 0);
  EXPECT_EQ(event->value(0)->name(), "UNKNOWN_Event");
  std::set<int> numbers;
  for (int i = 0; i < event->value_count(); ++i) numbers.insert(event->value(i)->number());
  // The set drops repeats, so 222 distinct numbers for 222 values means that no value is an alias
  // of another.
  EXPECT_EQ(numbers.size(), 222u) << "two names share a number";
  struct Spot {
    const char* name;
    int number;
  };
  // A number of -1 asks only that the name exists, as with VERIFY_DURESS_CARD_FACCE; the other
  // rows check the number too.
  for (const Spot& s : {Spot{"VERIFY_SUCCESS_CARD_FACE_PIN", 0x100B}, Spot{"VERIFY_DURESS_CARD_FACCE", -1},
                        Spot{"GLOBAL_APB_EXCUSED", 0x8000}, Spot{"ZONE_INTERLOCK_ALARM_CLEAR", 0xA400},
                        Spot{"MANUAL_ATTENDANCE_OPERATOR", 0xF002}}) {
    const auto* v = event->FindValueByName(s.name);
    ASSERT_NE(v, nullptr) << s.name;
    if (s.number >= 0) {
      EXPECT_EQ(v->number(), s.number) << s.name;
    }
  }
  // Declared in code order, except the global APB value, which follows the interlock group.
  EXPECT_EQ(event->FindValueByNumber(0x8000)->index(), event->FindValueByNumber(0xA400)->index() + 1);

  EXPECT_EQ(Rurove::model::PermissionType_descriptor()->value_count(), 16);
  const auto* admin = Rurove::model::AdminDevice_descriptor();
  // The exact count matters because the two values lie far apart, 0 and 65535, and nothing may be
  // declared besides them.
  ASSERT_EQ(admin->value_count(), 2);
  EXPECT_EQ(admin->FindValueByName("USER")->number(), 0);
  EXPECT_EQ(admin->FindValueByName("ADMINISTRATOR")->number(), 65535);

  const auto* file_type = Rurove::model::FileObjectType_descriptor();
  EXPECT_EQ(file_type->FindValueByName("FILE_OBJECT_TYPE_USER")->number(), 3110);
  EXPECT_EQ(file_type->FindValueByName("FILE_OBJECT_TYPE_LOG")->number(), 3210);
}

// These fields are camelCase in the schema itself, against the usual underscore style, so both the
// schema name and the JSON name are pinned.
TEST(ModelSchema, CamelCaseFieldsKeepTheirNames) {
  struct Case {
    const google::protobuf::Descriptor* message;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {Rurove::model::AppVersion::descriptor(), {"gitVersion", "gitCommit", "buildDate"}},
      {Rurove::model::Menu::descriptor(), {"iconCls"}},
      {Rurove::model::Permission::descriptor(), {"subjectType", "subjectId", "objectType", "objectId"}},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.fields) {
      const auto* f = c.message->FindFieldByName(name);
      ASSERT_NE(f, nullptr) << c.message->name() << "." << name;
      // The default JSON name changes only what follows an underscore. With none in "gitVersion",
      // the JSON name is the same text.
      EXPECT_EQ(f->json_name(), name);
    }
  }
  // Default JSON names everywhere else: underscores dropped, next letter upper-case.
  EXPECT_EQ(Rurove::model::File::descriptor()->FindFieldByName("object_type")->json_name(), "objectType");
  // A digit is no word boundary, so a name without underscores stays as it is.
  EXPECT_EQ(Rurove::model::File::descriptor()->FindFieldByName("sha256")->json_name(), "sha256");
}

TEST(ModelSchema, FieldNumbersKeepTheirGaps) {
  // Gives the field numbers in declaration order, or an empty list when the message is not
  // registered, which the callers below then report as a failure.
  auto numbers = [](const std::string& full_name) {
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
    std::vector<int> out;
    if (d == nullptr) return out;
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
    return out;
  };
  // An ASSERT returns only from this lambda, so one failing message does not keep the following
  // calls from running. The sorted check works because the numbers arrive in declaration order,
  // not sorted by the pool.
  auto missing = [&](const std::string& name, std::vector<int> gaps) {
    auto have = numbers("Rurove.model." + name);
    ASSERT_FALSE(have.empty()) << name;
    for (int g : gaps) EXPECT_EQ(std::count(have.begin(), have.end(), g), 0) << name << " has " << g;
    EXPECT_TRUE(std::is_sorted(have.begin(), have.end())) << name << " is not declared in number order";
  };
  missing("DeviceGroup", {3});
  missing("EntityAccessLevel", {5, 6});
  missing("FieldEvent", {6});
  missing("FieldIDCard", {6});
  missing("Generic", {2});
  missing("Summary", {9});
  missing("UserGroup", {3});
  // Compared as a whole list: the message has a single field, and its number is 3, not 1.
  EXPECT_EQ(numbers("Rurove.model.FieldErrors"), std::vector<int>{3});
}

TEST(ModelWire, UnknownFieldsAndUndeclaredEnumNumbersSurvive) {
  // A newer peer's field 99 and an undeclared Gender value 7 are written back unchanged.
  Rurove::model::User user;
  user.set_code("P-1");
  // Proto3 enumerations are open, so a number without a declared name can be set and is kept as a
  // plain integer.
  user.set_gender(static_cast<Rurove::model::Gender>(7));
  std::string wire = user.SerializeAsString();
  // The tag is 99 * 8 + 0 = 792, which as a varint is 0x98 0x06 (24 with the continuation bit,
  // then 6 * 128). The value 42 is 0x2a.
  wire += std::string("\x98\x06\x2a", 3);  // field 99, varint 42

  Rurove::model::User read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(read.gender()), 7);
  // Unknown fields are written after the known ones. The extra field was appended at the end, so
  // the output can match byte for byte.
  EXPECT_EQ(read.SerializeAsString(), wire);
}

TEST(ModelWire, EmptyIsZeroBytes) {
  Rurove::model::Empty e;
  EXPECT_EQ(e.ByteSizeLong(), 0u);
}

TEST(CallContext, KeysAreTyped) {
  model::Context ctx;
  // The value is made a std::string explicitly, because Get finds it only when asked for the
  // stored type.
  ctx.Set(model::kContextKeyUserId, std::string("42"));
  ASSERT_NE(ctx.Get<std::string>(model::kContextKeyUserId), nullptr);
  EXPECT_EQ(*ctx.Get<std::string>(model::kContextKeyUserId), "42");
  // A key that was never set gives null, the same answer as a key that holds another type.
  EXPECT_EQ(ctx.Get<std::string>(model::kContextKeyToken), nullptr);
  EXPECT_EQ(ctx.Get<int>(model::kContextKeyUserId), nullptr);  // stored as text, not a number
  // The key's number is pinned as well, so inserting a key ahead of it in the enumeration is
  // noticed.
  EXPECT_EQ(static_cast<int>(model::kContextKeyUserId), 2);
}

}  // namespace
