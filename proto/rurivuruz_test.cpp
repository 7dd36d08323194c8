// Checks that the biometric identity service's contract is registered as written: files and
// their imports, the enumeration values that are easiest to lose (misspellings included), the
// field numbers with their gaps, and every method with its HTTP rule.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "Rurivuruz/model/database.pb.h"
#include "Rurivuruz/model/device.pb.h"
#include "Rurivuruz/model/log.pb.h"
#include "Rurivuruz/model/schedule.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurivuruz/model/user.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/log.pb.h"
#include "google/api/annotations.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The names and helpers down to A must be defined before the table that uses them, as objects in
// one source file are initialized from top to bottom.
const std::string kTimestamp = "google/protobuf/timestamp.proto";
const std::string kEmpty = "google/protobuf/empty.proto";
const std::string kHttp = "google/api/annotations.proto";
const std::string kOpenAPI = "protoc-gen-openapiv2/options/annotations.proto";

// M("user") is "Rurivuruz/model/user.proto".
std::string M(const std::string& name) { return "Rurivuruz/model/" + name + ".proto"; }
// An API file sits in a directory of its own name, so the name appears twice: A("tags") is
// "Rurivuruz/api/tags/tags.proto".
std::string A(const std::string& name) { return "Rurivuruz/api/" + name + "/" + name + ".proto"; }

// Null when no such file is registered in the program. The pool owns the descriptor, so callers do
// not free it.
const FileDescriptor* File(const std::string& name) { return DescriptorPool::generated_pool()->FindFileByName(name); }

// Takes the dotted name with its package, such as "Rurivuruz.model.Tag". Looking up by name lets
// the tests inspect messages whose generated header is not included here. Null when the name is
// unknown.
const Descriptor* Message(const std::string& full_name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
}

// One expected model file, with file as the short name that M expands. Imports are compared in
// order; declarations are compared as a set, so their order is for the reader.
struct FileCase {
  std::string file;
  std::vector<std::string> imports;   // in the order the file lists them
  std::vector<std::string> declares;  // messages and enumerations at file level, in file order
};

// The expected model, one row per schema file. Its 61 declared names are the 38 messages and 23
// enumerations that the first test counts, so a new type means changing the row and the matching
// total.
const std::vector<FileCase> kModelFiles = {
    {"appversion", {kTimestamp}, {"AppVersion"}},
    {"biometric", {}, {"Candidate"}},
    {"credentials", {M("fingerprint"), M("tag"), M("password")}, {"Credentials"}},
    {"data", {M("image")}, {"DataDetail", "DataList", "Data"}},
    {"database", {}, {"Database", "DatabaseType"}},
    {"dbversion", {kTimestamp}, {"DatabaseVersion"}},
    {"device", {}, {"ID", "Version", "Description", "Capabilities", "Status", "Modality", "Technology"}},
    {"endpoint", {}, {"Endpoint", "ApplicationProtocol", "TransportProtocol", "InternetProtocol"}},
    {"fingerprint", {kTimestamp}, {"Fingerprint", "Finger", "Algorithm"}},
    {"identification", {M("credentials")}, {"Identification", "SummaryCredentials", "SummaryCredentialCode"}},
    {"image", {}, {"Image", "ImageFormat"}},
    {"log", {kTimestamp}, {"Log", "Event", "GpsValid", "GpsIndicator"}},
    {"network", {}, {"Network"}},
    {"password", {kTimestamp}, {"Password"}},
    {"plugin", {}, {"Plugin", "PluginType", "PluginStatus"}},
    {"query", {kOpenAPI}, {"Sort", "Filter", "Query"}},
    {"scanning", {M("data"), M("credentials")}, {"Scanning", "ScanningResult", "ScanMode", "ScanStatus", "ScanError"}},
    {"schedule", {}, {"Schedule", "ScheduleDay", "ScheduleTimeSegment", "Day"}},
    {"tag", {kTimestamp}, {"Tag", "TagType", "TagStatus"}},
    {"terminal", {}, {"Terminal", "TerminalResponse", "Driver"}},
    {"terminalinformation", {}, {"TerminalInformation"}},
    {"terminalstatus", {kTimestamp}, {"TerminalStatus"}},
    {"user", {kTimestamp, M("credentials")}, {"User", "AdminLevel"}},
    {"userinformation", {}, {"UserInformation"}},
    {"workcode", {}, {"Workcode"}},
};

// Lists a file's direct imports in the order of its import statements; what those files import in
// turn is not included.
std::vector<std::string> Imports(const FileDescriptor* fd) {
  std::vector<std::string> out;
  for (int i = 0; i < fd->dependency_count(); ++i) out.push_back(fd->dependency(i)->name());
  return out;
}

// Compares each row with its registered descriptor and adds up totals along the way, then looks
// closer at the map entries of one message.
TEST(RurivuruzModel, EveryFileIsRegisteredWithItsImportsAndDeclarations) {
  // Guards the table itself, since a row deleted by mistake would otherwise just mean one file
  // fewer to check.
  ASSERT_EQ(kModelFiles.size(), 25u);
  int messages = 0, enums = 0, map_entries = 0;
  for (const auto& c : kModelFiles) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* fd = File(M(c.file));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "Rurivuruz.model");
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(Imports(fd), c.imports);
    std::set<std::string> declared;
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const Descriptor* m = fd->message_type(i);
      declared.insert(m->name());
      // Zero also rules out proto3 optional fields, which the descriptor shows as synthetic
      // oneofs.
      EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
      EXPECT_EQ(m->enum_type_count(), 0) << m->name();
      EXPECT_EQ(m->extension_range_count(), 0) << m->name();
      // A reserved range would mark a retired field number. The schemas have none, so gaps in
      // their numbering are visible only in the numbers themselves.
      EXPECT_EQ(m->reserved_range_count(), 0) << m->name();
      for (int n = 0; n < m->nested_type_count(); ++n) {
        // Each map field brings a generated nested message marked map_entry. Requiring the mark
        // rejects nested messages written by hand and lets the rest be counted as maps.
        EXPECT_TRUE(m->nested_type(n)->options().map_entry()) << m->nested_type(n)->name();
        ++map_entries;
      }
    }
    for (int i = 0; i < fd->enum_type_count(); ++i) declared.insert(fd->enum_type(i)->name());
    EXPECT_EQ(declared, std::set<std::string>(c.declares.begin(), c.declares.end()));
    messages += fd->message_type_count();
    enums += fd->enum_type_count();
  }
  // These totals catch a declaration moved between the two kinds: the set above mixes messages and
  // enumerations and would not notice a message turned into an enumeration of the same name.
  EXPECT_EQ(messages, 38);
  EXPECT_EQ(enums, 23);
  // The four entries found in Identification below account for this whole total, so no other model
  // message has a map field.
  EXPECT_EQ(map_entries, 4);

  // The entry names are formed from the map fields' names, as BiographicStringEntry is from
  // biographic_string, so renaming a map field breaks the lookup.
  const Descriptor* id = Rurivuruz::model::Identification::descriptor();
  for (const char* entry :
       {"BiographicStringEntry", "BiographicIntegerEntry", "CustomStringEntry", "CustomIntegerEntry"}) {
    const Descriptor* e = id->FindNestedTypeByName(entry);
    ASSERT_NE(e, nullptr) << entry;
    // A map entry has two fields, the key at index 0 and the value at index 1; the type check
    // after this loop relies on that order.
    EXPECT_EQ(e->field(0)->name(), "key");
    EXPECT_EQ(e->field(1)->name(), "value");
  }
  EXPECT_EQ(id->FindFieldByName("biographic_integer")->message_type()->field(1)->type(), FieldDescriptor::TYPE_UINT32);
}

// Pins names and numbers together. The odd spellings are part of the contract, because names
// appear in JSON and in generated code, so correcting one would break its users.
TEST(RurivuruzModel, ZeroValuesAndMisspelledNames) {
  struct Case {
    std::string enum_name;
    std::string value;
    int number;
  };
  // Zero values get many rows because zero is what a reader sees when the field was not sent.
  // Their naming differs from one enumeration to the next, as in UNKNOWN_Finger, UNKNOWN_DRIVER,
  // READY and NONE.
  const std::vector<Case> cases = {
      {"Finger", "UNKNOWN_Finger", 0},
      {"TagType", "UNKNOWN_TagType", 0},
      {"TagStatus", "UNKNOWN_TagStatus", 0},
      {"TagStatus", "FORBIDDEN", 3},
      {"Algorithm", "NEUROTEC", 160},
      {"ImageFormat", "FINGER_JPEG", 82},
      {"Driver", "UNKNOWN_DRIVER", 0},
      {"Driver", "VRITUAL_TERMINAL", 16},
      {"Driver", "BIOSTAR", 64},
      {"Driver", "DUMMY", 255},
      {"AdminLevel", "ADMINISTRATOR", 65535},
      {"GpsIndicator", "AUTONOMUS", 2},
      {"GpsValid", "UNKNOWN_GPS_VALID", 0},
      {"Event", "UNKNOWN_EVENT", 0},
      {"Event", "VERIFY_DURESS_CARD_FACCE", 0x120A},
      {"Event", "DOOR_LOCK_OPERATOR", 23812},
      {"Event", "LIFT_FLOOR_DEACTIVATE_OPERATOR", 29700},
      {"Event", "DOOR_RELEASE_OPERATOR", 23556},
      {"Event", "DEVICE_TCP_CONNECTED", 0x3B00},
      {"Event", "BATTERY", 0xD600},
      {"Day", "UNKNOWN_DAY", 0},
      {"Day", "HOLIDAY2", 9},
      {"Status", "READY", 0},
      {"Technology", "Preasure", 4},
      {"Technology", "Optical", 1},
      {"ScanError", "NONE", 0},
      {"ScanError", "UNKNOWN_SCAN_ERROR", 1},
      {"ScanMode", "NONE_SCAN_MODE", 0},
      {"PluginType", "PLUGIN_TERMINAL", 32},
      {"PluginStatus", "STATUS_NOT_INITIALIZED", 0},
      {"ApplicationProtocol", "UNKNOWN_ApplicationProtocol", 0},
      {"DatabaseType", "ORACLE", 4},
  };
  for (const auto& c : cases) {
    // The lookup uses the package and the enumeration's own name, which works because the
    // enumerations are declared at file level and not inside messages.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName("Rurivuruz.model." + c.enum_name);
    ASSERT_NE(e, nullptr) << c.enum_name;
    const auto* v = e->FindValueByName(c.value);
    ASSERT_NE(v, nullptr) << c.enum_name << "." << c.value;
    EXPECT_EQ(v->number(), c.number) << c.value;
  }
  // The spellings are not corrected anywhere.
  EXPECT_EQ(Rurivuruz::model::Driver_descriptor()->FindValueByName("VIRTUAL_TERMINAL"), nullptr);
  EXPECT_EQ(Rurivuruz::model::GpsIndicator_descriptor()->FindValueByName("AUTONOMOUS"), nullptr);
  // Twelve enumerations name their zero value UNKNOWN_ with their own mixed-case name.
  int mixed = 0;
  for (const auto& c : kModelFiles) {
    const FileDescriptor* fd = File(M(c.file));
    for (int i = 0; i < fd->enum_type_count(); ++i) {
      const EnumDescriptor* e = fd->enum_type(i);
      // Proto3 requires the first declared value to be 0, so index 0 is the default value whose
      // name is examined next.
      EXPECT_EQ(e->value(0)->number(), 0) << e->name();
      // The comparison is case-sensitive: UNKNOWN_Finger counts, while UNKNOWN_DRIVER for Driver
      // does not.
      if (e->value(0)->name() == "UNKNOWN_" + e->name()) ++mixed;
    }
  }
  // The other 11 of the 23 enumerations name their zero value in some other way.
  EXPECT_EQ(mixed, 12);
}

// The two Event enumerations are separate types in separate packages, and nothing but this test
// keeps their shared values equal.
TEST(RurivuruzModel, EventMatchesTheProductsEventButForItsOwnValues) {
  const EnumDescriptor* ours = Rurivuruz::model::Event_descriptor();
  const EnumDescriptor* product = Rurove::model::Event_descriptor();
  ASSERT_EQ(ours->value_count(), 219);
  std::set<int> numbers;
  for (int i = 0; i < ours->value_count(); ++i) {
    const auto* v = ours->value(i);
    numbers.insert(v->number());
    // UNKNOWN_EVENT here is UNKNOWN_Event in the product, so a lookup by name would fail at index
    // 0.
    if (i == 0) continue;  // the zero values are named differently in the two models
    // Matching goes by name and then compares numbers, so both a renamed value and a renumbered
    // one are reported.
    const auto* twin = product->FindValueByName(v->name());
    ASSERT_NE(twin, nullptr) << v->name();
    EXPECT_EQ(twin->number(), v->number()) << v->name();
  }
  EXPECT_EQ(numbers.size(), 219u) << "two names share a number";
  // The other 218 values here each have a twin by now, and the product has 221 besides its zero
  // value, which leaves 3.
  EXPECT_EQ(product->value_count() - ours->value_count(), 3);  // the manual attendance values
  // These numbers lie right beside declared ones: 23811 is one below DOOR_LOCK_OPERATOR, 29699 is
  // one below LIFT_FLOOR_DEACTIVATE_OPERATOR, and 0x3B01 is one above DEVICE_TCP_CONNECTED. A
  // value shifted by one would land on them.
  for (int undeclared : {23811, 29699, 0x3B01}) EXPECT_EQ(ours->FindValueByNumber(undeclared), nullptr);
  // Ascending, but GLOBAL_APB_EXCUSED follows the interlock group.
  EXPECT_EQ(ours->FindValueByNumber(0x8000)->index(), ours->FindValueByNumber(0xA400)->index() + 1);
  // Together with the check above, this fixes the run 0xA400, 0x8000, 0xD000 in declaration order.
  EXPECT_EQ(ours->FindValueByNumber(0xD000)->index(), ours->FindValueByNumber(0x8000)->index() + 1);
  for (int i = 1; i < ours->value_count(); ++i) {
    const auto* v = ours->value(i);
    // Leaves out both pairs that include 0x8000. The step down from 0xA400 is the known exception,
    // and the positions on either side are already fixed above.
    if (v->number() == 0x8000 || ours->value(i - 1)->number() == 0x8000) continue;
    EXPECT_LT(ours->value(i - 1)->number(), v->number()) << v->name();
  }
}

// Field numbers in declaration order. An unknown message gives an empty list, so a wrong name
// shows up as a failed comparison and not as a crash.
std::vector<int> Numbers(const std::string& full_name) {
  std::vector<int> out;
  const Descriptor* d = Message(full_name);
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

TEST(RurivuruzModel, FieldNumbersTypesAndJsonNames) {
  // Number 2 is unused. Comparing the whole list would also catch a field that was renumbered to
  // close the gap.
  EXPECT_EQ(Numbers("Rurivuruz.model.ScheduleDay"), (std::vector<int>{1, 3}));
  // For the larger messages only the number of fields is pinned, not which numbers they use.
  EXPECT_EQ(Numbers("Rurivuruz.model.Log").size(), 15u);
  EXPECT_EQ(Numbers("Rurivuruz.model.User").size(), 12u);
  EXPECT_EQ(Numbers("Rurivuruz.model.UserInformation").size(), 14u);
  EXPECT_EQ(Numbers("Rurivuruz.model.Filter"), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Numbers("Rurivuruz.model.Query"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Numbers("Rurivuruz.api.CreateTagRequest"), (std::vector<int>{1, 2}));
  EXPECT_EQ(Numbers("Rurivuruz.api.UpdateTagRequest"), (std::vector<int>{1, 2, 3}));

  // The message is given without its package; field is the name in the schema and json the name
  // expected in JSON text.
  struct Json {
    std::string message, field, json;
  };
  // The default rule drops each underscore and capitalizes the next letter: version_number becomes
  // versionNumber. Names without an underscore pass unchanged, whether camelCase like gitVersion
  // or lower-case like subnetmask.
  for (const Json& c : std::vector<Json>{
           {"AppVersion", "gitVersion", "gitVersion"},
           {"AppVersion", "version_number", "versionNumber"},
           {"AppVersion", "buildDate", "buildDate"},
           {"Endpoint", "local_ip", "localIp"},
           {"Network", "subnetmask", "subnetmask"},
           {"ScheduleDay", "time_segment", "timeSegment"},
           {"TerminalStatus", "is_alive", "isAlive"},
           {"DataList", "data_detail", "dataDetail"},
           {"Fingerprint", "created_at", "createdAt"},
           {"Identification", "biographic_string", "biographicString"},
           {"Tag", "default", "default"},
           {"User", "admin_level", "adminLevel"},
           {"Log", "gps_indicator", "gpsIndicator"},
           {"Capabilities", "can_extract_features", "canExtractFeatures"},
       }) {
    const Descriptor* d = Message("Rurivuruz.model." + c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->json_name(), c.json);
  }

  // Only this reply's total is signed.
  EXPECT_EQ(Message("Rurivuruz.api.SetIdentificationsResponse")->FindFieldByName("total")->type(),
            FieldDescriptor::TYPE_INT32);
  // The counterpart of the check above: the two replies have a field of the same name with
  // different signedness, so they are not interchangeable in generated code.
  EXPECT_EQ(Message("Rurivuruz.api.GetIdentificationsResponse")->FindFieldByName("total")->type(),
            FieldDescriptor::TYPE_UINT32);
  // The name suggests a flag, but the field is a number, and changing it to bool would alter its
  // JSON form and its generated type.
  EXPECT_EQ(Message("Rurivuruz.model.TerminalStatus")->FindFieldByName("is_alive")->type(),
            FieldDescriptor::TYPE_UINT32);
  // Repeated numeric fields are packed by default in proto3. An explicit packed = false would
  // change the bytes that the wire test below expects.
  EXPECT_TRUE(Message("Rurivuruz.model.Capabilities")->FindFieldByName("resolutions")->is_packed());
  EXPECT_TRUE(Message("Rurivuruz.model.DataDetail")->FindFieldByName("quality")->is_packed());

  // The one field option of the model: the documented default of limit.
  const FieldDescriptor* limit = Message("Rurivuruz.model.Query")->FindFieldByName("limit");
  // The option holds its default as text, so it is compared with "50" and not with a number. It is
  // documentation only: an unset limit still reads as 0.
  EXPECT_EQ(limit->options().GetExtension(grpc::gateway::protoc_gen_openapiv2::options::openapiv2_field).default_(),
            "50");
}

// Compares exact bytes, which fails on a changed field number or type even where a round trip
// through the same code would still succeed.
TEST(RurivuruzModel, WireForms) {
  Rurivuruz::model::Terminal t;
  t.set_driver(Rurivuruz::model::BIOSTAR);
  t.set_ip("10.0.0.5");
  // 51211 is 3 * 16384 + 16 * 128 + 11, giving the varint bytes 0x8b 0x90 0x03. With the driver (2
  // bytes) and the address (2 + 8 bytes), the total is 16. The expected literal is split around
  // the address because a hex escape would otherwise swallow the digits that follow it.
  t.set_port(51211);
  // Fields 3, 4 and 5 only: tags 0x18, 0x22, 0x28.
  EXPECT_EQ(t.SerializeAsString(), std::string("\x18\x40\x22\x08"
                                               "10.0.0.5"
                                               "\x28\x8b\x90\x03",
                                               16));

  Rurivuruz::model::Capabilities caps;
  // A message with nothing set has no bytes at all, not even for its repeated field.
  EXPECT_EQ(caps.SerializeAsString(), "");
  caps.add_resolutions(500);
  caps.add_resolutions(1000);
  // Packed form writes one tag for both numbers: 0x52 is field 10 with a length, 4 is that length,
  // then 500 as 0xf4 0x03 and 1000 as 0xe8 0x07.
  EXPECT_EQ(caps.SerializeAsString(), std::string("\x52\x04\xf4\x03\xe8\x07", 6));

  Rurivuruz::model::ScheduleDay day;
  EXPECT_EQ(day.SerializeAsString(), "");

  // Namesakes of the product's model share the wire form where their fields agree.
  Rurivuruz::model::Database ours;
  // Each value set here differs from its field's default, since defaults are not written and would
  // leave nothing to compare.
  ours.set_id(7);
  ours.set_type(Rurivuruz::model::MYSQL);
  ours.set_host("db");
  ours.set_password("x");
  Rurove::model::Database product;
  ASSERT_TRUE(product.ParseFromString(ours.SerializeAsString()));
  // Equal bytes alone would not prove that the fields agree, because unknown fields are kept and
  // written back too. The host check that follows shows that the text arrived in the product's own
  // field.
  EXPECT_EQ(product.SerializeAsString(), ours.SerializeAsString());
  EXPECT_EQ(product.host(), "db");

  // Open enumerations carry undeclared numbers.
  Rurivuruz::model::Log log;
  // This number is declared in neither a row above nor the enumeration itself, so the cast yields
  // a value without a name, which must survive the round trip.
  log.set_event(static_cast<Rurivuruz::model::Event>(0x3B01));
  Rurivuruz::model::Log back;
  ASSERT_TRUE(back.ParseFromString(log.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.event()), 0x3B01);
}

// One expected method with its HTTP mapping. An empty body means that no request body is mapped,
// "*" means the whole request message, and any other text names the request field that the body
// fills.
struct Rpc {
  std::string method;  // full name
  std::string verb;
  std::string path;
  std::string body;
};

// Returns the HTTP verb of a rule and stores its path through the pointer. The pattern is a oneof,
// so one case at most is set; for a case not handled here the path is left untouched and "?" is
// returned, which matches no expected verb.
std::string Verb(const google::api::HttpRule& r, std::string* path) {
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet: *path = r.get(); return "GET";
    case google::api::HttpRule::kPost: *path = r.post(); return "POST";
    case google::api::HttpRule::kPut: *path = r.put(); return "PUT";
    case google::api::HttpRule::kDelete: *path = r.delete_(); return "DELETE";
    default: return "?";
  }
}

// The six methods that fingerprints, tags and passwords have in common, in the order the services
// declare them. With "tags", "Tag" and "tag", the update row is /Rurivuruz.api.Tags/UpdateTag, PUT
// /v1/identifications/{code}/tags/{index}, body tag. Plurals are made by adding an s, so a kind
// with an irregular plural would not fit.
std::vector<Rpc> CredentialRpcs(const std::string& svc, const std::string& kind, const std::string& field) {
  const std::string s = "/Rurivuruz.api." + kind + "s/";
  const std::string p = "/v1/identifications/{code}/" + svc;
  return {
      {s + "Get" + kind + "s", "GET", p, ""},       {s + "Get" + kind, "GET", p + "/{index}", ""},
      {s + "Create" + kind, "POST", p, field},      {s + "Update" + kind, "PUT", p + "/{index}", field},
      {s + "Delete" + kind + "s", "DELETE", p, ""}, {s + "Delete" + kind, "DELETE", p + "/{index}", ""},
  };
}

// One expected API file with its single service. The model_imports are only the tail of the import
// list, since the test adds the common imports itself; rpcs must follow declaration order because
// they are compared by position.
struct ServiceCase {
  std::string file;
  std::string service;
  std::vector<std::string> model_imports;
  std::string tag;
  std::vector<Rpc> rpcs;
};

std::vector<ServiceCase> Services() {
  auto fingerprints = CredentialRpcs("fingerprints", "Fingerprint", "fingerprint");
  // Fingerprints have a seventh method, and it is appended last because the service declares it
  // after the six shared ones.
  fingerprints.push_back({"/Rurivuruz.api.Fingerprints/DeleteFingerprintFinger", "DELETE",
                          "/v1/identifications/{code}/fingerprints/finger/{finger}", ""});
  // The prefix that the terminal methods share; each of them is a POST carrying the whole request
  // as its body, reads such as GetLogs included.
  const std::string T = "/Rurivuruz.api.Terminals/";
  return {
      {"status",
       "Status",
       {M("endpoint"), M("appversion")},
       "Status and connections for the server",
       {{"/Rurivuruz.api.Status/GetEndpoints", "GET", "/v1/status/endpoints", ""},
        {"/Rurivuruz.api.Status/Ping", "GET", "/v1/status/ping", ""},
        {"/Rurivuruz.api.Status/GetVersion", "GET", "/v1/status/version", ""}}},
      {"credentials",
       "Credentials",
       {M("biometric"), M("fingerprint"), M("image")},
       "Operations related to credentials. Identify, Verify, Extract...",
       {{"/Rurivuruz.api.Credentials/ImageQuality", "POST", "/v1/credentials/fingerprint/imageQuality", "image"},
        {"/Rurivuruz.api.Credentials/Identify", "POST", "/v1/credentials/fingerprint/identify", "fingerprint"},
        {"/Rurivuruz.api.Credentials/IdentifyImage", "POST", "/v1/credentials/fingerprint/identifyImage", "image"},
        {"/Rurivuruz.api.Credentials/ExtractImage", "POST", "/v1/credentials/fingerprint/extractImage", "image"},
        {"/Rurivuruz.api.Credentials/PasswordCheckCode", "POST", "/v1/credentials/password/check", "*"}}},
      {"identifications",
       "Identifications",
       {M("query"), M("identification")},
       "Operations related to identifications",
       {{"/Rurivuruz.api.Identifications/GetIdentifications", "GET", "/v1/identifications", ""},
        {"/Rurivuruz.api.Identifications/GetIdentification", "GET", "/v1/identifications/{code}", ""},
        {"/Rurivuruz.api.Identifications/SetIdentifications", "POST", "/v1/identifications", "*"},
        {"/Rurivuruz.api.Identifications/SetIdentification", "POST", "/v1/identifications/{code}", "data"},
        {"/Rurivuruz.api.Identifications/DeleteIdentification", "DELETE", "/v1/identifications/{code}", ""},
        {"/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentials", "GET",
         "/v1/identifications/summary/all", ""},
        {"/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentialCodes", "GET",
         "/v1/identifications/summary/code", ""}}},
      {"fingerprints",
       "Fingerprints",
       {M("fingerprint")},
       "Operations related to identification credentials for fingerprints",
       fingerprints},
      {"tags",
       "Tags",
       {M("tag")},
       "Operations related to identification credentials for tags",
       CredentialRpcs("tags", "Tag", "tag")},
      {"passwords",
       "Passwords",
       {M("password")},
       "Operations related to identification credentials for passwords",
       CredentialRpcs("passwords", "Password", "password")},
      {"images",
       "Images",
       {M("image")},
       "Operations related to images. Convert, safe...",
       {{"/Rurivuruz.api.Images/ConvertImage2RAW", "POST", "/v1/images/raw", "image"},
        {"/Rurivuruz.api.Images/ConvertImage2Image", "POST", "/v1/images/convert", "*"},
        {"/Rurivuruz.api.Images/SaveImage2File", "POST", "/v1/images/file", "*"}}},
      {"terminals",
       "Terminals",
       {M("terminal"), M("fingerprint"), M("tag"), M("user"), M("log"), M("workcode")},
       "Operations related to terminals. Settings, Network...",
       {{T + "IsAlive", "POST", "/v1/terminals/isalive/get", "*"},
        {T + "Capture", "POST", "/v1/terminals/capture/get", "*"},
        {T + "CaptureCard", "POST", "/v1/terminals/capturecard/get", "*"},
        {T + "SetUser", "POST", "/v1/terminals/user/set", "*"},
        {T + "SetUsers", "POST", "/v1/terminals/users/set", "*"},
        {T + "GetLogs", "POST", "/v1/terminals/logs/get", "*"},
        {T + "ClearLogs", "POST", "/v1/terminals/logs/clear", "*"},
        {T + "SetWorkcodes", "POST", "/v1/terminals/workcodes/set", "*"},
        {T + "GetWorkcodes", "POST", "/v1/terminals/workcodes/get", "*"},
        {T + "SetTime", "POST", "/v1/terminals/time/set", "*"}}},
  };
}

// Checks the API files at three levels: the file with its imports and common replies, the service
// with its tag, and each method with its route and documentation.
TEST(RurivuruzApi, EveryMethodWithItsHttpRuleAndDocumentation) {
  namespace openapi = grpc::gateway::protoc_gen_openapiv2::options;
  int messages = 0;
  for (const ServiceCase& c : Services()) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* fd = File(A(c.file));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "Rurivuruz.api");
    // Rebuilds the full import list in the order the files use: HTTP rules, Empty, Timestamp for
    // terminals alone, OpenAPI, then the model files.
    std::vector<std::string> imports = {kHttp, kEmpty};
    if (c.file == "terminals") imports.push_back(kTimestamp);
    imports.push_back(kOpenAPI);
    imports.insert(imports.end(), c.model_imports.begin(), c.model_imports.end());
    EXPECT_EQ(Imports(fd), imports);
    EXPECT_EQ(fd->enum_type_count(), 0);
    messages += fd->message_type_count();

    const auto& swagger = fd->options().GetExtension(openapi::openapiv2_swagger);
    // Copied into a std::map because a protobuf map has no defined order; the ordered copy can be
    // compared and printed as a whole.
    std::map<std::string, std::string> responses;
    for (const auto& [code, r] : swagger.responses()) responses[code] = r.description();
    EXPECT_EQ(responses, (std::map<std::string, std::string>{{"401", "Unauthorized access."},
                                                             {"403", "Access is forbidden."},
                                                             {"404", "Resource does not exist."},
                                                             {"500", "Internal Server Error."}}));

    // This must hold before service(0) is taken, as that index is valid only if the file declares
    // a service.
    ASSERT_EQ(fd->service_count(), 1);
    const auto* svc = fd->service(0);
    EXPECT_EQ(svc->full_name(), "Rurivuruz.api." + c.service);
    EXPECT_EQ(svc->options().GetExtension(openapi::openapiv2_tag).description(), c.tag);
    // An ASSERT and not an EXPECT, because the loop below indexes c.rpcs by method position and
    // would read past its end if the counts differed.
    ASSERT_EQ(svc->method_count(), static_cast<int>(c.rpcs.size()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      const Rpc& want = c.rpcs[i];
      // Builds the path by which gRPC calls a method, such as /Rurivuruz.api.Status/Ping, from the
      // package, service and method names.
      EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), want.method);
      // A method must be plain request and reply; streaming on either side fails.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
      const auto& rule = m->options().GetExtension(google::api::http);
      std::string path;
      // Verb fills path here, so this check has to come before the comparison of the path.
      EXPECT_EQ(Verb(rule, &path), want.verb) << m->name();
      EXPECT_EQ(path, want.path) << m->name();
      EXPECT_EQ(rule.body(), want.body) << m->name();
      const auto& op = m->options().GetExtension(openapi::openapiv2_operation);
      // Only the presence of the texts is required, so wording can change without touching this
      // test.
      EXPECT_FALSE(op.summary().empty()) << m->name();
      EXPECT_FALSE(op.description().empty()) << m->name();
    }
  }
  // One addend for each of the eight services, 72 in all. Only the sum is compared, so a message
  // moved from one API file to another leaves it unchanged.
  EXPECT_EQ(messages, 2 + 9 + 10 + 11 + 10 + 10 + 5 + 15);
}

TEST(RurivuruzApi, RequestAndReplyTypes) {
  // The name comes from the generated service class, which ties the class to the descriptor that
  // is then found under the same name.
  const auto* ids = Rurivuruz::api::Identifications::service_full_name();
  EXPECT_STREQ(ids, "Rurivuruz.api.Identifications");
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(ids);
  ASSERT_NE(svc, nullptr);
  // The list call takes the model's Query directly and has no request message of its own, so a
  // change to Query also changes this method.
  EXPECT_EQ(svc->FindMethodByName("GetIdentifications")->input_type()->full_name(), "Rurivuruz.model.Query");
  EXPECT_EQ(svc->FindMethodByName("DeleteIdentification")->output_type()->full_name(), "google.protobuf.Empty");
  EXPECT_EQ(svc->FindMethodByName("GetIdentificationsSummaryCredentials")->input_type()->full_name(),
            "google.protobuf.Empty");
  const auto* status = DescriptorPool::generated_pool()->FindServiceByName(Rurivuruz::api::Status::service_full_name());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->FindMethodByName("Ping")->output_type()->full_name(), "google.protobuf.Empty");
  const auto* map = Message("Rurivuruz.api.GetEndpointsResponse")->FindFieldByName("data");
  // The ASSERT comes first because field(1) below is the map's value only if the field really is a
  // map.
  ASSERT_TRUE(map->is_map());
  // The map's type is its generated entry message; index 1 is the value, here an Endpoint from the
  // model and not a type local to the API.
  EXPECT_EQ(map->message_type()->field(1)->message_type()->full_name(), "Rurivuruz.model.Endpoint");
  EXPECT_EQ(
      Message("Rurivuruz.api.DeleteFingerprintFingerRequest")->FindFieldByName("finger")->enum_type()->full_name(),
      "Rurivuruz.model.Finger");
  // A Timestamp here is why the terminals file alone imports timestamp.proto in the test above.
  EXPECT_EQ(Message("Rurivuruz.api.GetLogsRequest")->FindFieldByName("since")->message_type()->full_name(),
            "google.protobuf.Timestamp");
}

}  // namespace
