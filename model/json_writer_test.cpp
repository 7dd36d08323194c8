/*
 * Checks the JSON writer in three ways: against literal text, against protobuf's own printer, and
 * against itself when a reply's records come as wire bytes instead of messages. Write, Reference
 * and WithoutNulls serve the single-message tests, where kRestJson, kRestProtoNames and
 * kRecordJson are the three output forms. Reversed, Elements and WireField build wire bytes by
 * hand for the list tests, which compare the text made from those bytes with the text of the
 * equivalent whole message. FlatTypes supplies a message type built at run time, and the last test
 * runs the writer from several threads at once.
 */
#include "model/json_writer.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Rurove/model/connection.pb.h"
#include "Rurove/model/empty.pb.h"
#include "Rurove/model/error.pb.h"
#include "Rurove/model/file.pb.h"
#include "Rurove/model/generic.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/synchronization.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "model/testing.h"

namespace model {
namespace {

namespace pb = google::protobuf;

using testing::FromText;

// A failure is recorded without ending the test: the caller goes on with an empty string, which
// its own comparison or parse then rejects. The streamed r.error() is evaluated only when the
// check fails, so it isn't read from a result that holds a value.
std::string Write(const pb::Message& m, const JsonWriteOptions& o) {
  auto r = WriteJson(m, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or("");
}

// protobuf's own printer with every primitive field written: the reference for everything but
// the null of absent messages, which it leaves out.
nlohmann::json Reference(const pb::Message& m, bool proto_names = false) {
  pb::util::JsonPrintOptions o;
  o.always_print_primitive_fields = true;
  // With this set the keys keep their declared spelling, such as object_type, and without it they
  // become objectType, so one helper serves both REST forms.
  o.preserve_proto_field_names = proto_names;
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out, o).ok());
  return nlohmann::json::parse(out);
}

// Drops null members of objects at every depth, so {"a":{"b":null}} becomes {"a":{}}. Null
// elements of an array stay, since removing them would shift the others. The argument is a copy,
// which lets the array branch replace elements in place.
nlohmann::json WithoutNulls(nlohmann::json j) {
  if (j.is_object()) {
    nlohmann::json r = nlohmann::json::object();
    for (auto& [k, v] : j.items()) {
      if (!v.is_null()) r[k] = WithoutNulls(v);
    }
    return r;
  }
  if (j.is_array()) {
    for (auto& v : j) v = WithoutNulls(v);
  }
  return j;
}

// Values picked for their edge cases: thumbnail bytes that include zero and are not UTF-8, quotes,
// line breaks and non-ASCII letters in texts, a time before 1970, the last second of the year
// 9999, and fractions that need three, six and nine digits. The first group has a parent and the
// second has none, which AbsentMessagesListsAndMapsInRestForm relies on.
Rurove::model::User SampleUser() {
  return FromText<Rurove::model::User>(R"pb(
    id: 42
    groups_id: [ 3, 7 ]
    groups_name: [ "Staff", "Night <shift>" ]
    groups {
      id: 3
      code: "staff"
      name: "Staff"
      parent_id: 1
      parent { id: 1 code: "root" }
    }
    groups {
      id: 7
      code: "night"
      name: "Night"
      deleted_at { seconds: 1700000000 nanos: 5000 }
    }
    code: "E-042"
    number: 1042
    thumbnail: "\x89PNG\r\n\x1a\n\x00\xff"
    date_start { seconds: 1704067200 }
    date_end { seconds: 1735689599 nanos: 999000000 }
    created_at { seconds: 1 }
    updated_at { seconds: -1 }
    deleted_at { seconds: 253402300799 nanos: 1 }
    name_first: "Zoë"
    name_last: "O'Brien \"Jr\""
    gender: FEMALE
    enabled: true
    type: VISIT
    comments: "line1\nline2\ttab"
    id_card: "X1")pb");
}

// Both REST forms write each field even when unset: 64-bit length as the string "0", enumeration
// by its zero name, absent message as null. The record form leaves out whatever holds its default,
// so nothing remains.
TEST(JsonWriterTest, EmptyFileInEveryForm) {
  Rurove::model::File f;
  EXPECT_EQ(Write(f, kRestJson),
            R"({"id":0,"objectType":"FILE_OBJECT_TYPE_UNDEFINED","objectId":0,"filename":"","length":"0",)"
            R"("data":"","contentType":"","sha256":"","thumbnail":"","createdAt":null,"updatedAt":null,)"
            R"("deletedAt":null})");
  EXPECT_EQ(Write(f, kRestProtoNames),
            R"({"id":0,"object_type":"FILE_OBJECT_TYPE_UNDEFINED","object_id":0,"filename":"","length":"0",)"
            R"("data":"","content_type":"","sha256":"","thumbnail":"","created_at":null,"updated_at":null,)"
            R"("deleted_at":null})");
  EXPECT_EQ(Write(f, kRecordJson), "{}");
}

TEST(JsonWriterTest, ExportedFileLength) {
  Rurove::model::File f;
  f.set_filename("users.xlsx");
  f.set_content_type("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  f.set_data(std::string(1024, '\x01'));
  f.set_length(1024);
  // REST quotes 64-bit integers because many JSON readers hold numbers as doubles, which are exact
  // only up to 2^53. The record form below writes the same length as a bare number.
  auto rest = nlohmann::json::parse(Write(f, kRestJson));
  EXPECT_EQ(rest["length"], "1024");
  EXPECT_EQ(rest["data"].get<std::string>().size(), 1368u);  // 1024 bytes in padded base64
  auto record = nlohmann::json::parse(Write(f, kRecordJson));
  EXPECT_EQ(record["length"], 1024);
  EXPECT_EQ(record["data"], rest["data"]);
  EXPECT_EQ(record.size(), 4u);  // filename, length, data, content_type
}

// Both sides are parsed before they are compared, so key order and the spelling of numbers play no
// part here; the tests with literal text cover those.
TEST(JsonWriterTest, MatchesProtobufPrinterApartFromNull) {
  auto log = FromText<Rurove::model::Log>(R"pb(
    id: 9
    ts { seconds: 1714552200 nanos: 250000000 }
    latitude: 47.3769
    longitude: -0.1
    altitude: 408.25
    speed: 0.1
    course: 1e-7
    mdcourse: 3.4e38
    event: VERIFY_SUCCESS
    identity_detail { id: 1 code: "a" })pb");
  Rurove::model::Connections connections;
  (*connections.mutable_endpoints())["https"].set_port("8443");
  (*connections.mutable_endpoints())["http"].set_host("0.0.0.0");
  (*connections.mutable_endpoints())["grpc"];
  // The two details take different paths in the JSON mapping: an ordinary message has its fields
  // beside "@type", while a well-known type such as Timestamp puts its special form under "value".
  Rurove::model::Error error;
  error.set_code(5);
  error.set_message("User not found");
  error.add_details()->PackFrom(FromText<Rurove::model::Synchronization>("id: 3 direction: TWO_WAY"));
  pb::Timestamp ts;
  ts.set_seconds(60);
  error.add_details()->PackFrom(ts);
  pb::Struct st = FromText<pb::Struct>(R"pb(
    fields {
      key: "n"
      value { number_value: 1.5 }
    }
    fields {
      key: "l"
      value {
        list_value {
          values { string_value: "x" }
          values { bool_value: true }
        }
      }
    }
    fields {
      key: "z"
      value { null_value: NULL_VALUE }
    })pb");
  Rurove::model::File file;
  file.set_length(-5);
  file.set_thumbnail("ab");

  // The array holds plain pointers, so each message is a named local that lives until the loop
  // ends.
  const Rurove::model::User user = SampleUser();
  const pb::Message* cases[] = {&user, &log, &connections, &error, &st, &file};
  for (const pb::Message* m : cases) {
    SCOPED_TRACE(m->GetTypeName());
    // Nulls are removed from the reference too, because the Struct's "z" is a real null that
    // protobuf prints. Stripping only the writer's side would make that case differ.
    EXPECT_EQ(WithoutNulls(nlohmann::json::parse(Write(*m, kRestJson))), WithoutNulls(Reference(*m)));
    EXPECT_EQ(WithoutNulls(nlohmann::json::parse(Write(*m, kRestProtoNames))), WithoutNulls(Reference(*m, true)));
  }
}

TEST(JsonWriterTest, AbsentMessagesListsAndMapsInRestForm) {
  // An unset list is written as [] and an unset map as {}, while only an unset message becomes
  // null. A client can thus loop over lists without a null check.
  auto rest = nlohmann::json::parse(Write(Rurove::model::User(), kRestJson));
  EXPECT_EQ(rest["groupsId"], nlohmann::json::array());
  EXPECT_EQ(rest["groups"], nlohmann::json::array());
  EXPECT_TRUE(rest["dateStart"].is_null());
  EXPECT_EQ(rest["gender"], "UNKNOWN_Gender");
  EXPECT_EQ(rest.size(), 23u);  // every field of User

  EXPECT_EQ(Write(Rurove::model::Connections(), kRestJson), R"({"endpoints":{}})");
  EXPECT_EQ(Write(Rurove::model::Connections(), kRecordJson), "{}");

  // A nested message is written in full, its own absent parent as null.
  auto nested = nlohmann::json::parse(Write(SampleUser(), kRestJson));
  EXPECT_TRUE(nested["groups"][1]["parent"].is_null());
  // This parent is present with only id and code set, so its name appears as an empty text.
  // Presence of the message, not of its contents, decides between null and a full object.
  EXPECT_EQ(nested["groups"][0]["parent"]["name"], "");
}

// Protobuf leaves the iteration order of a map unspecified, so the writer has to order the keys
// itself for a stable text. The keys go in as https, grpc, http and come out sorted, with "http"
// before "https" because it is a prefix of it.
TEST(JsonWriterTest, MapKeysInOrder) {
  Rurove::model::Connections c;
  for (const char* k : {"https", "grpc", "http"}) (*c.mutable_endpoints())[k].set_host(k);
  EXPECT_EQ(Write(c, kRecordJson),
            R"({"endpoints":{"grpc":{"host":"grpc"},"http":{"host":"http"},"https":{"host":"https"}}})");
}

// Enumerations are plain numbers in the record form, so ONE_WAY comes out as 1, and the members
// follow one fixed order that the literal comparison pins down.
TEST(JsonWriterTest, RecordFormOfSynchronization) {
  auto sync = FromText<Rurove::model::Synchronization>(
      "id: 3 code: \"nightly\" direction: ONE_WAY source: 120 target: 999999 enabled: true");
  EXPECT_EQ(Write(sync, kRecordJson),
            R"({"id":3,"code":"nightly","direction":1,"source":120,"target":999999,"enabled":true})");
}

TEST(JsonWriterTest, UndeclaredEnumerationNumber) {
  Rurove::model::User u;
  // Proto3 enumerations are open: a number without a declared name is kept in the message. REST
  // has no name to write for 7 and falls back to the bare number, as the record form does for all
  // enumeration values.
  u.set_gender(static_cast<Rurove::model::Gender>(7));
  EXPECT_EQ(nlohmann::json::parse(Write(u, kRestJson))["gender"], 7);
  EXPECT_EQ(Write(u, kRecordJson), R"({"gender":7})");
  u.set_gender(Rurove::model::MALE);
  EXPECT_EQ(nlohmann::json::parse(Write(u, kRestJson))["gender"], "MALE");
  EXPECT_EQ(Write(u, kRecordJson), R"({"gender":1})");
}

TEST(JsonWriterTest, TextEscapes) {
  struct Case {
    // The expected texts include their surrounding quotes, since they are pasted into the whole
    // object below.
    std::string in, rest, record;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f\x01\x1f\x7f",
       R"("\n\r\t\b\f\u0001\u001f)"
       "\x7f\"",
       R"("\n\r\t\b\f\u0001\u001f)"
       "\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", "\"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that is not valid UTF-8 becomes U+FFFD: a stray byte, a cut sequence, an
      // overlong form, a surrogate.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Rurove::model::Generic g;
    g.set_message(c.in);
    EXPECT_EQ(Write(g, kRestJson), R"({"status":"",)"
                                   "\"message\":" +
                                       c.rest + "}");
    EXPECT_EQ(Write(g, kRecordJson), "{\"message\":" + c.record + "}");
  }
}

TEST(JsonWriterTest, Timestamps) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* rest;
    // The record form of the timestamp alone, an ordinary object of its two numbers with zeros
    // left out.
    const char* record;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250000000 gives .250 and
  // 1000 gives .000001. Nanos count forward even before 1970, so second -1 with nano 1 is
  // 23:59:59.000000001 on the last day of 1969. The last two rows are the ends of the accepted
  // range, the years 1 and 9999.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "{}"},
      {1714552200, 250000000, "2024-05-01T08:30:00.250Z", R"({"seconds":1714552200,"nanos":250000000})"},
      {951782400, 1000, "2000-02-29T00:00:00.000001Z", R"({"seconds":951782400,"nanos":1000})"},
      {-1, 1, "1969-12-31T23:59:59.000000001Z", R"({"seconds":-1,"nanos":1})"},
      {-62135596800, 0, "0001-01-01T00:00:00Z", R"({"seconds":-62135596800})"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z", R"({"seconds":253402300799,"nanos":999999999})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Rurove::model::File f;
    // Calling mutable_created_at makes the message present even if both numbers are zero. That is
    // why the first case expects "created_at":{} in the record form and not an empty object
    // without the key.
    f.mutable_created_at()->set_seconds(c.seconds);
    f.mutable_created_at()->set_nanos(c.nanos);
    EXPECT_EQ(nlohmann::json::parse(Write(f, kRestJson))["createdAt"], c.rest);
    EXPECT_EQ(Write(f, kRecordJson), std::string(R"({"created_at":)") + c.record + "}");
  }
  // One step outside each limit: the second after the year 9999, the second before the year 1, and
  // nanos below 0 and above 999999999. WriteJson is called directly since a failure is the
  // expected result.
  for (auto [seconds, nanos] :
       {std::pair<int64_t, int32_t>{253402300800, 0}, {-62135596801, 0}, {0, -1}, {0, 1000000000}}) {
    Rurove::model::File f;
    f.mutable_created_at()->set_seconds(seconds);
    f.mutable_created_at()->set_nanos(nanos);
    EXPECT_FALSE(WriteJson(f, kRestJson).has_value()) << seconds << " " << nanos;
    EXPECT_TRUE(WriteJson(f, kRecordJson).has_value());  // the record form only copies numbers
  }
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double latitude;
    float altitude;
    const char* lat_text;
    const char* alt_text;
  };
  // Each number must come out as the shortest text that reads back to the same value in its own
  // type. A float 0.1 is therefore "0.1", not the longer digits it would show once widened to
  // double. The rows also fix the notation: 0.000001 stays positional, 1e-7 does not, and 1e21
  // gets an exponent with an explicit plus sign.
  const Case cases[] = {
      {0.1, 0.1f, "0.1", "0.1"},
      {-2.5, 408.25f, "-2.5", "408.25"},
      {1e21, 1e21f, "1e+21", "1e+21"},
      {1e-7, 1e-7f, "1e-7", "1e-7"},
      {123456789, 16777216.f, "123456789", "16777216"},
      {0.000001, 3.4e38f, "0.000001", "3.4e+38"},
  };
  for (const Case& c : cases) {
    Rurove::model::Log log;
    log.set_latitude(c.latitude);
    log.set_altitude(c.altitude);
    EXPECT_EQ(Write(log, kRecordJson),
              std::string(R"({"latitude":)") + c.lat_text + R"(,"altitude":)" + c.alt_text + "}");
  }

  // JSON has no literal for these values. REST writes them as quoted words, as protobuf's mapping
  // does, while the record form refuses the whole message.
  Rurove::model::Log log;
  log.set_latitude(std::numeric_limits<double>::quiet_NaN());
  log.set_longitude(-std::numeric_limits<double>::infinity());
  log.set_speed(std::numeric_limits<float>::infinity());
  auto rest = nlohmann::json::parse(Write(log, kRestJson));
  EXPECT_EQ(rest["latitude"], "NaN");
  EXPECT_EQ(rest["longitude"], "-Infinity");
  EXPECT_EQ(rest["speed"], "Infinity");
  auto record = WriteJson(log, kRecordJson);
  ASSERT_FALSE(record.has_value());
  // The log also holds two infinities, yet the error names only the NaN in latitude: writing stops
  // at the first value it cannot express.
  EXPECT_EQ(record.error(), "unsupported value: NaN");
}

TEST(JsonWriterTest, EmptyMessagesAndWellKnownTypes) {
  // A message without fields must be a bare {} in all three forms, whether it is the project's own
  // type or protobuf's.
  for (const JsonWriteOptions* o : {&kRestJson, &kRestProtoNames, &kRecordJson}) {
    EXPECT_EQ(Write(Rurove::model::Empty(), *o), "{}");
    EXPECT_EQ(Write(pb::Empty(), *o), "{}");
  }
  // Seconds and nanos of a Duration carry the same sign, so -1 and -500000000 together mean one
  // and a half seconds below zero.
  pb::Duration d;
  d.set_seconds(-1);
  d.set_nanos(-500000000);
  EXPECT_EQ(Write(d, kRestJson), R"("-1.500s")");
  pb::Int64Value i64;
  i64.set_value(-3);
  EXPECT_EQ(Write(i64, kRestJson), R"("-3")");
  // Without the special treatment of well-known types a wrapper is an ordinary message with one
  // field, and its 64-bit value is a bare number.
  EXPECT_EQ(Write(i64, kRecordJson), R"({"value":-3})");
  // With no type URL there is no content to look up, so an empty Any succeeds as {}, in contrast
  // to the unknown type in the next test.
  pb::Any empty_any;
  EXPECT_EQ(Write(empty_any, kRestJson), "{}");
}

TEST(JsonWriterTest, AnyOfUnknownTypeFails) {
  Rurove::model::Error e;
  pb::Any* any = e.add_details();
  // REST has to find the packed type to write its fields, so an unresolvable URL fails the whole
  // message and not just this detail. The check below only asks that the error name the type,
  // which leaves its wording free.
  any->set_type_url("type.googleapis.com/no.such.Type");
  any->set_value("x");
  auto r = WriteJson(e, kRestJson);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no.such.Type"), std::string::npos);
  // The record form writes an Any as the plain message it is.
  EXPECT_EQ(Write(e, kRecordJson), R"({"details":[{"type_url":"type.googleapis.com/no.such.Type","value":"eA=="}]})");
}

// AppendJson adds to the end of the string and keeps what is already there, so a caller can build
// an array around several messages without copying them.
TEST(JsonWriterTest, AppendsToWhatIsThere) {
  std::string out = "[";
  ASSERT_TRUE(AppendJson(out, Rurove::model::Empty()).has_value());
  out += ",";
  ASSERT_TRUE(AppendJson(out, FromText<Rurove::model::Generic>("status: \"success\" message: \"alive\"")).has_value());
  out += "]";
  EXPECT_EQ(out, R"([{},{"status":"success","message":"alive"}])");
}

// A record's fields as separate wire pieces, last field first, as a writer of rows may order
// them: the bytes parse to the same record.
std::string Reversed(const pb::Message& m) {
  // ListFields reports only the fields that are set, in order of their numbers, so walking it
  // backwards gives the highest number first. Only the top level is reordered: a repeated field
  // stays one piece with its elements in order, and nested messages are left as they were.
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::string out;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    std::unique_ptr<pb::Message> one(m.New());
    // Copying the whole message and clearing all other fields isolates one field of any kind,
    // repeated and map fields included, without a case for each type.
    one->CopyFrom(m);
    std::vector<const pb::FieldDescriptor*> others;
    one->GetReflection()->ListFields(*one, &others);
    for (const pb::FieldDescriptor* f : others)
      if (f != *it) one->GetReflection()->ClearField(one.get(), f);
    out += one->SerializeAsString();
  }
  return out;
}

// Each record as an element of the reply's `data` (field 2).
std::string Elements(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    // The tag byte is the field number shifted by three with the wire type in the low bits: 2 << 3
    // | 2 is 0x12, field 2 with a length in front.
    out.push_back(2 << 3 | 2);
    std::size_t n = r.size();
    // The length is a varint, seven bits a byte with the lowest first and the high bit set on all
    // but the last. A record of 300 bytes gets 0xAC 0x02; the cast keeps just the low eight bits
    // of n | 0x80.
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(n | 0x80));
    out.push_back(static_cast<char>(n));
    out += r;
  }
  return out;
}

// A reply whose records follow as their wire form is written as the reply that holds them:
// every value's form, defaults and absent messages, texts, records in any field order, and
// what only a message writes (maps, Any, a field given twice), in every JSON form.
TEST(JsonWriterTest, ListsWrittenFromTheirWireForm) {
  // Starts from the full sample and replaces the parts that are easy to get wrong when reading
  // bytes directly: a gender without a name, a text that mixes escapes with multi-byte and invalid
  // sequences, and the largest 32-bit unsigned number, which must not turn negative.
  Rurove::model::User odd = SampleUser();
  odd.set_gender(static_cast<Rurove::model::Gender>(7));
  odd.set_name_first(
      "q\"b\\s/ <a>&\n\x01\x7f \xe2\x80\xa8 Zo\xc3\xab \xf0\x9f\x98\x80 a\xff"
      "b");
  odd.set_number(4294967295u);
  auto log = FromText<Rurove::model::Log>(R"pb(
    id: 9
    ts { seconds: 1714552200 nanos: 250000000 }
    latitude: -0.0
    longitude: 1e21
    altitude: 3.4e38
    speed: 1e-7
    event: VERIFY_SUCCESS
    identity_detail { id: 1 code: "a" })pb");
  Rurove::model::Log odd_log;
  odd_log.set_latitude(std::numeric_limits<double>::quiet_NaN());
  odd_log.set_longitude(-std::numeric_limits<double>::infinity());
  odd_log.set_speed(std::numeric_limits<float>::infinity());
  odd_log.mutable_ts();  // present, zero
  Rurove::model::File file;
  file.set_length(-5);
  // The length is passed because the first byte is zero, which would otherwise end the literal and
  // give an empty string.
  file.set_thumbnail(std::string("\0\xff", 2));
  Rurove::model::File big;
  // The smallest 64-bit integer has no positive counterpart in its type, so code that negates
  // before printing digits would overflow here.
  big.set_length(std::numeric_limits<std::int64_t>::min());
  Rurove::model::Connections connections;
  (*connections.mutable_endpoints())["https"].set_port("8443");
  (*connections.mutable_endpoints())["http"].set_host("0.0.0.0");
  Rurove::model::Error error;
  error.set_code(-3);
  error.add_details()->PackFrom(FromText<Rurove::model::Synchronization>("id: 3 direction: TWO_WAY"));

  struct Case {
    const char* what;
    std::vector<const pb::Message*> records;
    bool rest_only = false;  // the record form has no NaN or infinity
  };
  // The empty records serialize to zero bytes. Their elements are just a tag and a zero length,
  // and still have to appear as objects in the list.
  const Rurove::model::User user = SampleUser(), empty_user;
  const Rurove::model::Log empty_log;
  const Case cases[] = {
      {"users", {&user, &empty_user, &odd}},
      {"logs", {&log, &empty_log}},
      {"infinities", {&odd_log, &log}, true},
      {"files", {&file, &big}},
      {"a map", {&connections}},
      {"an Any", {&error}},
  };
  for (const JsonWriteOptions& form : {kRestJson, kRestProtoNames, kRecordJson}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Infinities are written as words only where well_known_types is set; in the record form the
      // want text itself could not be made.
      if (c.rest_only && !form.well_known_types) continue;
      testing::ListReply& reply = testing::ListReply::Of(c.records[0]->GetDescriptor());
      std::vector<std::string> in_order, reversed;
      for (const pb::Message* r : c.records) {
        in_order.push_back(r->SerializeAsString());
        reversed.push_back(Reversed(*r));
      }
      // New(n) gives a reply with total n and no records. The records are then added through
      // field(1), an index into the declared fields, which is the same `data` field that Elements
      // addresses by its number 2.
      std::unique_ptr<pb::Message> whole = reply.New(static_cast<int>(c.records.size()));
      for (const pb::Message* r : c.records)
        whole->GetReflection()->AddMessage(whole.get(), whole->GetDescriptor()->field(1))->CopyFrom(*r);
      std::string want;
      // The text of the fully built message is the reference; the wire paths below must reproduce
      // it byte for byte.
      ASSERT_TRUE(AppendJson(want, *whole, form));
      for (const auto* bytes : {&in_order, &reversed}) {
        std::string got;
        ASSERT_TRUE(AppendJson(got, *reply.New(static_cast<int>(c.records.size())), Elements(*bytes), form));
        EXPECT_EQ(got, want);
      }
      // The message's own records first, then the tail's.
      std::unique_ptr<pb::Message> first = reply.New(static_cast<int>(c.records.size()));
      // Splits the list between the two sources, so the separator between the last record in the
      // message and the first in the tail is exercised. With a single record the tail is empty.
      first->GetReflection()->AddMessage(first.get(), first->GetDescriptor()->field(1))->CopyFrom(*c.records[0]);
      std::string got;
      ASSERT_TRUE(AppendJson(got, *first, Elements({in_order.begin() + 1, in_order.end()}), form));
      EXPECT_EQ(got, want);
    }
  }

  // A nested record given twice merges, as the parser merges it.
  testing::ListReply& reply = testing::ListReply::Of(Rurove::model::Log::descriptor());
  // The two logs set different members of the same nested message. Joined into one element, their
  // bytes hold identity_detail twice, and the result must carry both the id and the code, not only
  // the later one.
  Rurove::model::Log a, b;
  a.mutable_identity_detail()->set_id(1);
  b.mutable_identity_detail()->set_code("x");
  Rurove::model::Log merged = a;
  merged.MergeFrom(b);
  std::string want, got;
  ASSERT_TRUE(AppendJson(want, *reply.With(1, std::vector<Rurove::model::Log>{merged})));
  ASSERT_TRUE(AppendJson(got, *reply.New(1), Elements({a.SerializeAsString() + b.SerializeAsString()})));
  EXPECT_EQ(got, want);
  // An empty tail is the message alone; broken bytes are an error.
  got.clear();
  ASSERT_TRUE(AppendJson(got, *reply.New(0), std::string_view{}));
  EXPECT_EQ(got, R"({"total":0,"data":[]})");
  got.clear();
  // The record announces a field of five bytes and supplies two. The literal is split so that the
  // letters "ab" are not read as more digits of the escape before them.
  EXPECT_FALSE(AppendJson(got, *reply.New(1),
                          Elements({"\x0a\x05"
                                    "ab"})));
}

// A field as its wire form: its tag, then the value's bytes as they are.
std::string WireField(int number, int wire, std::string_view value) {
  std::string out;
  // The tag is a varint too, so field numbers above 15 take more than one byte: field 200 with
  // wire type 0 is 1600, written as 0xC0 0x0C. The loop has no condition of its own and ends at
  // the first remainder below 0x80. The value must already be encoded, including its length for
  // wire type 2.
  for (std::uint64_t tag = static_cast<std::uint64_t>(number) << 3 | wire;; tag >>= 7) {
    if (tag < 0x80) {
      out.push_back(static_cast<char>(tag));
      break;
    }
    out.push_back(static_cast<char>(tag | 0x80));
  }
  return out + std::string(value);
}

// A type of every singular number and text beside two enumerations, one of close numbers (with
// an alias) and one whose numbers spread far, and a list reply of it.
struct FlatTypes {
  // The factory keeps a pointer to the pool, so the pool is declared first and would be destroyed
  // last. Both descriptors below point into the pool and stay null if the file cannot be built.
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  const pb::Descriptor* record = nullptr;
  const pb::Descriptor* reply = nullptr;

  static FlatTypes& Get() {
    // Allocated once and deliberately not freed, so the descriptors and prototypes stay valid for
    // the rest of the process, whatever still refers to them.
    static FlatTypes* types = new FlatTypes;
    return *types;
  }

 private:
  FlatTypes() {
    // The schema text declares Flat without fields, and the table further down fills it in before
    // the file is built. DARK and DIM share the number 1, which needs allow_alias, and PALE is
    // negative, so a lookup by number cannot assume a range that starts at zero.
    pb::FileDescriptorProto file;
    EXPECT_TRUE(pb::TextFormat::ParseFromString(
        R"pb(
          name: "flat_test.proto"
          package: "flattest"
          syntax: "proto3"
          enum_type {
            name: "Shade"
            options { allow_alias: true }
            value { name: "SHADE_NONE" number: 0 }
            value { name: "DARK" number: 1 }
            value { name: "DIM" number: 1 }
            value { name: "PALE" number: -2 }
          }
          enum_type {
            name: "Far"
            value { name: "FAR_NONE" number: 0 }
            value { name: "FAR_AWAY" number: 100000 }
          }
          message_type { name: "Flat" }
          message_type {
            name: "FlatList"
            field { name: "total" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL json_name: "total" }
            field {
              name: "data"
              number: 2
              type: TYPE_MESSAGE
              type_name: ".flattest.Flat"
              label: LABEL_REPEATED
              json_name: "data"
            }
          })pb",
        &file));
    // Every singular kind but floating point, named as the JSON names would not give them.
    using FD = pb::FieldDescriptorProto;
    // The names on_off and the_text differ from their JSON names, which shows whether each form
    // picks the right one. Field 200 needs a two-byte tag, unlike the others.
    const struct {
      const char* name;
      const char* json;
      int number;
      FD::Type type;
      const char* enumeration = nullptr;
    } fields[] = {
        {"i32", "i32", 1, FD::TYPE_INT32},
        {"i64", "i64", 2, FD::TYPE_INT64},
        {"u32", "u32", 3, FD::TYPE_UINT32},
        {"u64", "u64", 4, FD::TYPE_UINT64},
        {"s32", "s32", 5, FD::TYPE_SINT32},
        {"s64", "s64", 6, FD::TYPE_SINT64},
        {"f32", "f32", 7, FD::TYPE_FIXED32},
        {"f64", "f64", 8, FD::TYPE_FIXED64},
        {"sf32", "sf32", 9, FD::TYPE_SFIXED32},
        {"sf64", "sf64", 10, FD::TYPE_SFIXED64},
        {"on_off", "onOff", 11, FD::TYPE_BOOL},
        {"the_text", "theText", 12, FD::TYPE_STRING},
        {"shade", "shade", 13, FD::TYPE_ENUM, ".flattest.Shade"},
        {"far", "far", 200, FD::TYPE_ENUM, ".flattest.Far"},
    };
    for (const auto& f : fields) {
      FD* field = file.mutable_message_type(0)->add_field();
      field->set_name(f.name);
      field->set_json_name(f.json);
      field->set_number(f.number);
      field->set_type(f.type);
      field->set_label(FD::LABEL_OPTIONAL);
      // The leading dot marks a fully qualified name, which is resolved from the root and not
      // relative to the message.
      if (f.enumeration != nullptr) field->set_type_name(f.enumeration);
    }
    const pb::FileDescriptor* built = pool.BuildFile(file);
    EXPECT_NE(built, nullptr);
    // A constructor cannot use ASSERT, which returns a value-less failure from the function in a
    // way constructors don't allow, so it leaves early and the test checks the descriptors for
    // null.
    if (built == nullptr) return;
    record = built->message_type(0);
    reply = built->message_type(1);
  }
};

// Records whose fields are all numbers, enumerations and texts are written from their bytes as
// the reply that the bytes parse to is: each number form at its bounds, enumeration names (an
// alias, an undeclared number, numbers far apart), defaults, texts that need escapes, and bytes
// the parser reads its own way (a field twice, an unknown one, another wire type, a number past
// 32 bits), in every JSON form.
TEST(JsonWriterTest, FlatRecordsWrittenFromTheirWireForm) {
  FlatTypes& types = FlatTypes::Get();
  ASSERT_NE(types.reply, nullptr);
  const pb::Message* prototype = types.factory.GetPrototype(types.record);
  // Turns text format into wire bytes by way of a dynamic message, so ordinary cases need no hand
  // encoding. An empty text gives an empty record.
  auto record = [&](const char* text) {
    std::unique_ptr<pb::Message> m(prototype->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m->SerializeAsString();
  };
  // Each integer sits at a limit of its type, with signed ones at the minimum. DIM is stored as
  // the number 1, so the bytes no longer tell it from DARK and the writer has to settle on one
  // name.
  const std::string big = record(R"pb(
    i32: -2147483648
    i64: -9223372036854775808
    u32: 4294967295
    u64: 18446744073709551615
    s32: -2147483648
    s64: -9223372036854775808
    f32: 4294967295
    f64: 18446744073709551615
    sf32: -2147483648
    sf64: -9223372036854775808
    on_off: true
    the_text: "plain / text"
    shade: DIM
    far: FAR_AWAY)pb");
  const std::string small =
      record(R"pb(
        i32: 1 i64: 2 u32: 3 u64: 4 s32: -5 s64: -6 f32: 7 f64: 8 sf32: -9 sf64: -10 shade: PALE)pb");
  struct Case {
    const char* what;
    std::vector<std::string> records;
  };
  // Hand-made bytes cover what a serializer would not produce. In "in reverse" 0xA0 0x8D 0x06 is
  // 32 + 13 * 128 + 6 * 16384 = 100000, the number of FAR_AWAY. A singular field given twice keeps
  // its last value. Numbers past 32 bits keep their low half: 2^35 - 1 in i32 reads as -1, and
  // 2^32 in u32 reads as 0, a default that the record form omits.
  const Case cases[] = {
      {"every field", {big, small, record("")}},
      {"in reverse", {WireField(200, 0, "\xa0\x8d\x06") + WireField(13, 0, "\x01") + WireField(1, 0, "\x07")}},
      {"undeclared enumeration numbers", {record("shade: 5 far: 7"), record("shade: -1")}},
      {"texts with escapes", {record(R"pb(the_text: "q\"b\\ <a>&\n\x01")pb"), record(R"pb(the_text: "Zo\303\253")pb")}},
      {"a field twice",
       {WireField(1, 0, "\x01") + WireField(1, 0, "\x02") + WireField(12, 2, "\x01x") + WireField(12, 2, "\x01y")}},
      {"an unknown field", {WireField(99, 0, "\x01") + WireField(1, 0, "\x05")}},
      {"another wire type", {WireField(1, 2, "\x01x") + WireField(3, 0, "\x04"), WireField(7, 0, "\x01")}},
      {"a number past 32 bits", {WireField(1, 0, "\xff\xff\xff\xff\x7f"), WireField(3, 0, "\x80\x80\x80\x80\x10")}},
  };
  for (const JsonWriteOptions& form : {kRestJson, kRestProtoNames, kRecordJson}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<pb::Message> head(types.factory.GetPrototype(types.reply)->New());
      // The total is fixed at 3 whatever the number of records, so it has to come from the head
      // message and not from a count of the elements.
      head->GetReflection()->SetInt32(head.get(), types.reply->field(0), 3);
      std::unique_ptr<pb::Message> whole(head->New());
      whole->CopyFrom(*head);
      // Merging keeps the total copied from the head; ParseFromString would clear it first. The
      // parser's own reading of the bytes thereby becomes the reference.
      ASSERT_TRUE(whole->MergeFromString(Elements(c.records)));
      std::string want, got;
      ASSERT_TRUE(AppendJson(want, *whole, form));
      ASSERT_TRUE(AppendJson(got, *head, Elements(c.records), form));
      EXPECT_EQ(got, want);
    }
  }

  // The work codes' list as the REST side writes it, the seed's record first.
  Rurove::model::Workcode seed, named, odd;
  seed.set_id(1);
  seed.set_code("000");
  seed.set_name("Work");
  seed.set_color("000000");
  seed.set_type(Rurove::model::PRODUCTIVE);
  named.set_id(2);
  named.set_code("W1");
  named.set_number(1);
  named.set_name("Work code 1");
  odd.set_id(3);
  odd.set_event(static_cast<Rurove::model::WorkcodeEvent>(9));
  odd.set_description("tab\there");
  testing::ListReply& reply = testing::ListReply::Of(Rurove::model::Workcode::descriptor());
  std::string got;
  // Compared with literal text, which also catches a mistake that both writing paths share. The
  // total of 51 beside three records is what a page of a longer list looks like.
  ASSERT_TRUE(AppendJson(got, *reply.New(51),
                         Elements({seed.SerializeAsString(), named.SerializeAsString(), odd.SerializeAsString()})));
  EXPECT_EQ(got,
            R"({"total":51,"data":[{"id":1,"code":"000","number":0,"name":"Work","color":"000000",)"
            R"("event":"NONE_WorkcodeEvent","type":"PRODUCTIVE","inDevice":false,"openRelay":false,"description":""},)"
            R"({"id":2,"code":"W1","number":1,"name":"Work code 1","color":"","event":"NONE_WorkcodeEvent",)"
            R"("type":"UNKNOWN_WorkcodeType","inDevice":false,"openRelay":false,"description":""},)"
            R"({"id":3,"code":"","number":0,"name":"","color":"","event":9,"type":"UNKNOWN_WorkcodeType",)"
            R"("inDevice":false,"openRelay":false,"description":"tab\there"}]})");
}

TEST(JsonWriterTest, ManyThreadsAtOnce) {
  // The first use of a message type builds its field table; threads racing to it must all
  // see the same complete table.
  const Rurove::model::User user = SampleUser();
  const std::string want = Write(user, kRestJson);
  // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
  // The elements may be read once all threads are joined.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads write the REST form and keep the text; even ones run the record form
        // alongside and drop it. That is why the final check visits odd indices only.
        auto r = WriteJson(user, t % 2 ? kRestJson : kRecordJson);
        if (t % 2) got[t] = r.value_or("failed");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < got.size(); t += 2) EXPECT_EQ(got[t], want);
}

}  // namespace
}  // namespace model
