/*
 * Checks the three JSON readers by feeding them literal texts and comparing either the resulting
 * message or the error string. Most tests walk a table of cases, reading each row into a new
 * message and tracing the row so that a failure names its input. The round-trip tests pass what
 * WriteJson produces back through the readers and also through protobuf's own JsonStringToMessage,
 * so writer and reader cannot drift together into a private dialect. Many errors are compared word
 * for word, so rewording one in the reader means changing the expectation here too.
 */
#include "model/json_reader.h"

#include <cmath>
#include <memory>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "Rurove/model/connection.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/error.pb.h"
#include "Rurove/model/file.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/synchronization.pb.h"
#include "Rurove/model/user.pb.h"
#include "model/json_writer.h"
#include "model/testing.h"

namespace model {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

using testing::FromText;

// Reads strictly unless options say otherwise. It uses EXPECT because ASSERT returns without a
// value and will not compile in a function that returns M. After a failed read the caller still
// gets the partly filled message, so its own checks may fail as well.
template <typename M>
M MustRead(std::string_view json, const JsonReadOptions& o = {}) {
  M m;
  auto r = ReadJson(json, m, o);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << json << ": " << r.error();
  return m;
}

// The counterpart of MustRead for texts that must fail. If the read succeeds it records a failure
// and returns an empty string, which then fails the caller's comparison too, without calling
// error() on a result that has none.
template <typename M>
std::string ReadError(std::string_view json, const JsonReadOptions& o = {}) {
  M m;
  auto r = ReadJson(json, m, o);
  EXPECT_FALSE(r.has_value()) << json;
  return r.has_value() ? "" : r.error();
}

TEST(JsonReaderTest, BothNameFormsAndEnumerationForms) {
  // FILE_OBJECT_TYPE_USER and 3110 are the same enumeration value, and 12 may come as a number or
  // as a string, so the three texts below must give this one message.
  const auto want = FromText<Rurove::model::File>("object_type: FILE_OBJECT_TYPE_USER object_id: 12");
  for (const char* json :
       {R"({"objectType":"FILE_OBJECT_TYPE_USER","objectId":12})", R"({"object_type":3110,"object_id":12})",
        R"({"object_type":"FILE_OBJECT_TYPE_USER","objectId":"12"})"}) {
    EXPECT_TRUE(MessageDifferencer::Equals(MustRead<Rurove::model::File>(json), want)) << json;
    Rurove::model::File body;
    ASSERT_TRUE(ReadRestBody(json, body).has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(body, want)) << json;
  }
  // A field given under both of its names is given twice.
  EXPECT_NE(ReadError<Rurove::model::File>(R"({"objectId":1,"object_id":2})").find("twice"), std::string::npos);
}

TEST(JsonReaderTest, UnknownKeys) {
  // The strict read stops at "source", the first key it does not know, which is why the error
  // below does not mention "comment". The nested value there shows that skipping covers whole
  // arrays and objects.
  const char* json = R"({"code":"main","source":7,"comment":{"any":[1,2]}})";
  // Stored data is read strictly ...
  EXPECT_EQ(ReadError<Rurove::model::Database>(json), R"(unknown field "source" in Rurove.model.Database)");
  // ... while a REST body and the record form skip what they do not know.
  Rurove::model::Database db;
  ASSERT_TRUE(ReadRestBody(json, db).has_value());
  EXPECT_EQ(db.code(), "main");
  // db still holds "main" from the REST read. The check after this line proves something only
  // because the reader resets the message first.
  ASSERT_TRUE(ReadRecordJson(json, db).has_value());
  EXPECT_EQ(db.code(), "main");
  EXPECT_TRUE(MessageDifferencer::Equals(
      MustRead<Rurove::model::Database>(json, JsonReadOptions{.ignore_unknown_fields = true}), db));
}

TEST(JsonReaderTest, UndeclaredEnumerations) {
  Rurove::model::User u = MustRead<Rurove::model::User>(R"({"gender":7})");
  EXPECT_EQ(u.gender(), 7);
  // Sends the undeclared 7 through the writer as well: WriteJson must produce a form of it that
  // the strict reader takes back as 7.
  auto rest = WriteJson(u, kRestJson);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(MustRead<Rurove::model::User>(*rest).gender(), 7);

  // An undeclared name is an error, on the REST side too.
  EXPECT_EQ(ReadError<Rurove::model::User>(R"({"gender":"NEUTRAL"})"),
            R"(gender: "NEUTRAL" is not a value of Rurove.model.Gender)");
  EXPECT_FALSE(ReadRestBody(R"({"gender":"NEUTRAL"})", u).has_value());
}

TEST(JsonReaderTest, ValuesOfFields) {
  struct Case {
    const char* json;
    const char* want;  // text form of the message; null when the read fails
  };
  // 1e17 fails although the longer "100000000000000001" passes: digits in a string are read
  // exactly, while an exponent form goes through a double, exact for whole numbers only up to
  // 2^53. For id, 4294967295 is the largest 32-bit unsigned value and one more is refused. Both
  // base64 alphabets are taken, with or without padding, but a lone "A" carries six bits and makes
  // no byte. 10:30:00.5 at +02:00 is 08:30:00.5 UTC, hence 1714552200 seconds and 500000000 nanos.
  // The epoch gives a present but empty created_at, whereas null leaves it unset.
  const Case cases[] = {
      {R"({"length":"1024"})", "length: 1024"},
      {R"({"length":1024})", "length: 1024"},
      {R"({"length":"-9223372036854775808"})", "length: -9223372036854775808"},
      {R"({"length":1e3})", "length: 1000"},
      {R"({"length":"100000000000000001"})", "length: 100000000000000001"},
      {R"({"length":1e17})", nullptr},  // past 2^53 a double no longer names one whole number
      {R"({"id":"4294967295"})", "id: 4294967295"},
      {R"({"id":4294967296})", nullptr},
      {R"({"id":-1})", nullptr},
      {R"({"id":1.5})", nullptr},
      {R"({"id":"5x"})", nullptr},
      {R"({"id":true})", nullptr},
      {R"({"filename":5})", nullptr},
      {R"({"data":"AAEC/w=="})", R"(data: "\000\001\002\377")"},
      {R"({"data":"AAEC_w"})", R"(data: "\000\001\002\377")"},
      {R"({"data":"A"})", nullptr},
      {R"({"filename":null,"createdAt":null})", ""},
      {R"({"createdAt":"2024-05-01T10:30:00.5+02:00"})", "created_at { seconds: 1714552200 nanos: 500000000 }"},
      {R"({"createdAt":"1970-01-01T00:00:00Z"})", "created_at { }"},
      {R"({"createdAt":"2024-02-30T00:00:00Z"})", nullptr},
      {R"({"createdAt":"2024-05-01 10:30:00Z"})", nullptr},
      {R"({"createdAt":"2024-05-01T10:30:00"})", nullptr},
      {R"({"createdAt":{"seconds":1}})", nullptr},
      {R"({"createdAt":"10000-01-01T00:00:00Z"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Rurove::model::File f;
    auto r = ReadJson(c.json, f);
    // A null want must be handled before FromText, which needs a real text. An empty want is
    // different: it expects success and an empty message.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(MessageDifferencer::Equals(f, FromText<Rurove::model::File>(c.want))) << f.ShortDebugString();
  }
}

TEST(JsonReaderTest, FloatsAndLists) {
  auto log = MustRead<Rurove::model::Log>(R"({"latitude":"NaN","longitude":"-Infinity","altitude":"1.5","speed":2})");
  // NaN is unequal even to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(log.latitude()));
  EXPECT_TRUE(std::isinf(log.longitude()) && log.longitude() < 0);
  // 1.5 and 2 are exact in binary, so comparing floats with EXPECT_EQ is sound here.
  EXPECT_EQ(log.altitude(), 1.5f);
  EXPECT_EQ(log.speed(), 2.0f);
  // 1e39 fits a double but lies past the largest float, about 3.4e38. The reader must refuse it
  // and not store infinity.
  EXPECT_FALSE(ReadJson(R"({"altitude":1e39})", log).has_value());

  // List elements follow the same rules as single fields, so 1 and "2" may stand side by side. A
  // null for the whole list leaves it empty.
  auto u =
      MustRead<Rurove::model::User>(R"({"groupsId":[1,"2"],"groups":[{"code":"a"},{"parentId":1}],"groupsName":null})");
  EXPECT_EQ(u.ShortDebugString(), R"(groups_id: 1 groups_id: 2 groups { code: "a" } groups { parent_id: 1 })");
  // A field can be left unset but a list element cannot, so null inside the list is an error.
  EXPECT_EQ(ReadError<Rurove::model::User>(R"({"groups":[null]})"), "groups[0]: null is not a value here");
  // The path in the error grows by one step per level: the list index, then parent, then id.
  EXPECT_EQ(ReadError<Rurove::model::User>(R"({"groups":[{"parent":{"id":"x"}}]})"),
            R"(groups[0].parent.id: expected a whole number, got the string "x")");

  // The object's keys become the map's keys. An empty object still makes an entry, so "grpc"
  // counts towards the size of 2.
  auto c = MustRead<Rurove::model::Connections>(R"({"endpoints":{"http":{"port":"80"},"grpc":{}}})");
  EXPECT_EQ(c.endpoints().size(), 2u);
  EXPECT_EQ(c.endpoints().at("http").port(), "80");
}

TEST(JsonReaderTest, ResetFirstAndKeepWhatWasReadBeforeAFault) {
  Rurove::model::User u;
  u.set_comments("old");
  // Members are taken in text order: "code" is stored, "number" fails on "x", and "nameFirst" is
  // not reached. The old comments value is gone because the reset comes before any reading.
  EXPECT_FALSE(ReadJson(R"({"code":"c1","number":"x","nameFirst":"never"})", u).has_value());
  EXPECT_EQ(u.code(), "c1");
  EXPECT_EQ(u.comments(), "");
  EXPECT_EQ(u.name_first(), "");
}

TEST(JsonReaderTest, RestBody) {
  struct Case {
    const char* body;
    // When false, want is null and must not be used.
    bool ok;
    const char* want;
  };
  // The "}{" row shows that braces inside a string do not end the object, and the text after the
  // real end is left unread. A bare null is refused here, though the record reader takes it as an
  // empty message.
  const Case cases[] = {
      {"", true, ""},
      {" \r\n\t", true, ""},
      {R"({"code":"a","nameFirst":"Ann","name_last":"B"})", true, R"(code: "a" name_first: "Ann" name_last: "B")"},
      {R"({"code":"a"} and then {"more": text)", true, R"(code: "a")"},
      {R"( {"code":"}{"} x)", true, R"(code: "}{")"},
      {"null", false, nullptr},
      {"[]", false, nullptr},
      {"5", false, nullptr},
      {R"({"code":)", false, nullptr},
      {R"({"code":"a")", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Rurove::model::User u;
    // Puts in a value that no row expects, so the rows with an empty body also prove that the
    // message is reset when there is nothing to read.
    u.set_id(99);
    auto r = ReadRestBody(c.body, u);
    // The message may be built when a read succeeded against expectation, so error() is called
    // only if there is one.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(u.ShortDebugString(), c.want);
    }
  }
}

TEST(JsonReaderTest, SynchronizationRoundTrip) {
  auto sync = FromText<Rurove::model::Synchronization>(
      "id: 4 code: \"from <vez> & back\" direction: TWO_WAY source: 120 target: 999999 enabled: true");
  auto record = WriteJson(sync, kRecordJson);
  ASSERT_TRUE(record.has_value());
  // The exact text matters: it fixes the member order, the escapes and the enumeration written as
  // the number 2 for TWO_WAY.
  EXPECT_EQ(
      *record,
      R"({"id":4,"code":"from \u003cvez\u003e \u0026 back","direction":2,"source":120,"target":999999,"enabled":true})");
  // Stored data is written in the record form and read back strictly by protobuf JSON.
  EXPECT_TRUE(MessageDifferencer::Equals(MustRead<Rurove::model::Synchronization>(*record), sync));
  Rurove::model::Synchronization back;
  ASSERT_TRUE(ReadRecordJson(*record, back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(back, sync));
  // protobuf's own reader agrees.
  Rurove::model::Synchronization theirs;
  ASSERT_TRUE(pb::util::JsonStringToMessage(*record, &theirs).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(theirs, sync));
}

TEST(JsonReaderTest, RestFormRoundTrip) {
  // Values chosen at the edges: a zero byte and 0xff in bytes, nanos finer than a millisecond, an
  // undeclared gender, a line break and a two-byte character in a string, and -62135596800
  // seconds, which is 0001-01-01T00:00:00Z, the earliest time a Timestamp allows.
  auto user = FromText<Rurove::model::User>(R"pb(
    id: 42
    groups_id: [ 3, 7 ]
    groups {
      id: 3
      parent { id: 1 }
      deleted_at { seconds: 5 nanos: 1000 }
    }
    thumbnail: "\x00\xff\x10"
    date_start { seconds: -62135596800 }
    gender: 7
    name_first: "Zo\xc3\xab\n")pb");
  Rurove::model::Error error;
  error.set_code(3);
  error.add_details()->PackFrom(user);
  // Inside a Value a null is a value of its own, so this list must come back with two elements,
  // unlike the list of groups where null is refused. Packing it in an Any also covers a type with
  // its own JSON form, next to the ordinary User message.
  error.add_details()->PackFrom(FromText<pb::Value>(R"pb(list_value {
                                                           values { number_value: 2 }
                                                           values { null_value: NULL_VALUE }
                                                         })pb"));
  auto connections =
      FromText<Rurove::model::Connections>(R"pb(endpoints {
                                                  key: "http"
                                                  value { enable: true port: "80" internet_protocol: IPv4 }
                                                })pb");
  // Base class pointers let one loop serve three message types.
  const pb::Message* cases[] = {&user, &error, &connections};
  for (const pb::Message* m : cases) {
    SCOPED_TRACE(m->GetTypeName());
    for (const JsonWriteOptions* o : {&kRestJson, &kRestProtoNames}) {
      auto json = WriteJson(*m, *o);
      ASSERT_TRUE(json.has_value()) << json.error();
      // New() makes an empty message of the same concrete type and hands over ownership, hence the
      // unique_ptr.
      std::unique_ptr<pb::Message> back(m->New());
      auto r = ReadJson(*json, *back);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(MessageDifferencer::Equals(*back, *m)) << *json;
      std::unique_ptr<pb::Message> theirs(m->New());
      ASSERT_TRUE(pb::util::JsonStringToMessage(*json, theirs.get()).ok()) << *json;
      EXPECT_TRUE(MessageDifferencer::Equals(*theirs, *m)) << *json;
    }
  }
  // A type name that cannot be found must fail and be named in the error; the rest of the wording
  // is left open.
  EXPECT_NE(ReadError<Rurove::model::Error>(R"({"details":[{"@type":"type.googleapis.com/no.Such"}]})").find("no.Such"),
            std::string::npos);
}

TEST(JsonReaderTest, RecordForm) {
  struct Case {
    const char* json;
    const char* want;  // text form; null when the read fails
  };
  // "code" and "Code" match the same field, and the later one wins, whereas ReadJson rejects a
  // field given under both of its names. Numbers are stricter too: 3306.0 is refused although it
  // is whole, while ReadJson takes 1e3 for 1000. An undeclared enumeration number is kept, but
  // even a declared name such as "MYSQL" is an error.
  const Case cases[] = {
      {R"({"ID":3,"Type":2,"HOST":"db","Port":3306,"password":"p"})",
       R"(id: 3 type: MYSQL host: "db" port: 3306 password: "p")"},
      {R"({"code":"a","Code":"b"})", R"(code: "b")"},
      {R"({"port":null,"code":null,"unknown":[1,{}]})", ""},
      {"null", ""},
      {R"({"type":7})", "type: 7"},
      {R"({"type":"MYSQL"})", nullptr},
      {R"({"port":"3306"})", nullptr},
      {R"({"port":3306.0})", nullptr},
      {R"({"port":-1})", nullptr},
      {R"({"port":4294967296})", nullptr},
      {R"({"code":1})", nullptr},
      {R"({"code":true})", nullptr},
      {"[]", nullptr},
      {"{", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Rurove::model::Database db;
    auto r = ReadRecordJson(c.json, db);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(db.ShortDebugString(), c.want);
  }

  Rurove::model::Database db;
  auto r = ReadRecordJson(R"({"port":"3306"})", db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "port: expected a whole number, got a string");

  // Messages and timestamps are plain objects in the record form.
  Rurove::model::File f;
  f.set_length(1024);
  f.mutable_created_at()->set_seconds(1714552200);
  // Calling the mutable accessor is enough to make the field present. It must be written as {} and
  // come back present, or the comparison below fails.
  f.mutable_updated_at();
  f.set_data("\x01\x02");
  auto record = WriteJson(f, kRecordJson);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, R"({"length":1024,"data":"AQI=","created_at":{"seconds":1714552200},"updated_at":{}})");
  Rurove::model::File back;
  ASSERT_TRUE(ReadRecordJson(*record, back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(back, f));
  // This is the same instant as the 1714552200 seconds above, but as RFC 3339 text, which only the
  // protobuf JSON form accepts.
  EXPECT_FALSE(ReadRecordJson(R"({"created_at":"2024-05-01T08:30:00Z"})", back).has_value());
}

TEST(JsonReaderTest, DeepNestingIsRefused) {
  std::string deep;
  // The braces are balanced and parent is a real field, so the depth of 201 objects is the only
  // thing left to refuse.
  for (int i = 0; i < 200; ++i) deep += R"({"parent":)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "}";
  Rurove::model::UserGroup g;
  auto r = ReadJson(deep, g);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nests too deep"), std::string::npos) << r.error();
  EXPECT_FALSE(ReadRecordJson(deep, g).has_value());
}

// Millions of open brackets are refused before any tree is built: the answer names the nesting
// whatever the body's end, for the REST body and the record reader alike.
TEST(JsonReaderTest, AHugeNestingIsRefusedWhileReading) {
  // The first body is an array and the third breaks the grammar at its second brace, yet the
  // expected error names the nesting. Depth therefore has to be judged ahead of both the grammar
  // and the check for an object.
  const std::string cases[] = {std::string(8 * 1024 * 1024, '['), "{\"a\":" + std::string(1000000, '[') + "]}",
                               std::string(300, '{')};
  for (const std::string& body : cases) {
    // Cuts the trace short, since the bodies run to megabytes.
    SCOPED_TRACE(body.substr(0, 12));
    Rurove::model::UserGroup g;
    auto r = ReadRestBody(body, g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the JSON nests too deep");
    auto record = ReadRecordJson(body, g);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), "the JSON nests too deep");
  }
  // Brackets inside strings are text.
  Rurove::model::UserGroup g;
  // A thousand brackets is more than the 300 refused above, so this passes only if the depth count
  // leaves string contents out.
  EXPECT_TRUE(ReadRestBody("{\"name\":\"" + std::string(1000, '[') + "\"}", g).has_value());
  EXPECT_EQ(g.name().size(), 1000u);
}

// A key given twice keeps its first place and takes its last value, in a small object and in
// one of many members alike.
TEST(JsonReaderTest, AKeyGivenTwiceKeepsItsPlaceAndTakesItsLastValue) {
  // members goes between the braces of the body. want is the text form of the message, or the
  // error behind "error: ".
  struct Case {
    std::string members, want;
  };
  const Case cases[] = {
      {R"("code":"a","code":"b")", R"(code: "b")"},
      {R"("code":"a","nameFirst":"n","code":"b")", R"(code: "b" name_first: "n")"},
      // The later value decides ...
      {R"("gender":"NOPE","code":5,"gender":"MALE")", "error: code: expected a string, got a number"},
      // ... in the first place: code is read before gender.
      {R"("code":1,"gender":"NOPE","code":2)", "error: code: expected a string, got a number"},
      {R"("code":"x","gender":"NOPE","code":"y")", "error: gender: \"NOPE\" is not a value of Rurove.model.Gender"},
  };
  std::string padding;
  // Thirty unknown keys make the object large without changing the result. Each ends in a comma so
  // that the members under test can follow directly.
  for (int i = 0; i < 30; ++i) padding += "\"pad" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const Case& c : cases) {
    for (const std::string& before : {std::string(), padding}) {
      const std::string body = "{" + before + c.members + "}";
      SCOPED_TRACE(body);
      Rurove::model::User u;
      auto r = ReadRestBody(body, u);
      // Folds success and failure into one string, so a row can expect either without a separate
      // flag.
      EXPECT_EQ(r ? u.ShortDebugString() : "error: " + r.error(), c.want);
    }
  }
}

// An object of more members than the bound is refused while it is read, at any depth and
// whether or not its keys repeat; a long array is no object.
TEST(JsonReaderTest, AnObjectHasAtMostTenThousandMembers) {
  // Builds an object with the given number of members. Without distinct they share the key "k",
  // which shows that the bound counts members as written, not different keys.
  auto object = [](int members, bool distinct) {
    std::string out = "{";
    for (int i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + (distinct ? std::to_string(i) : "") + "\":0";
    return out + "}";
  };
  std::string numbers = "0";
  for (int i = 1; i < 20000; ++i) numbers += ",0";
  struct Case {
    std::string name, body;
    bool ok;
  };
  // The bound holds for each object alone. In the nested row at the bound, the outer member and
  // the 10000 inner ones make 10001 together and still pass.
  const Case cases[] = {
      {"at the bound", object(10000, true), true},
      {"past the bound", object(10001, true), false},
      {"nested at the bound", R"({"data":)" + object(10000, true) + "}", true},
      {"nested past the bound", R"({"data":[)" + object(5, true) + "," + object(10001, true) + "]}", false},
      {"one key past the bound", object(10001, false), false},
      {"a long array", R"({"ids":[)" + numbers + "]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rurove::model::UserGroup g;
    // The three reads run one after another into the same g before the loop body starts. That is
    // harmless because only the results are checked, not the message.
    for (auto r :
         {ReadRestBody(c.body, g), ReadRecordJson(c.body, g), ReadJson(c.body, g, {.ignore_unknown_fields = true})}) {
      if (c.ok) {
        EXPECT_TRUE(r.has_value()) << r.error();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "the JSON has an object of more than 10000 members");
      }
    }
  }
}

// A value the reading does not use (under a key that names no field) is still checked: it must
// be valid JSON and its objects keep the member bound. A key inside it never counts as a field,
// and the fields around it read as they would without it.
TEST(JsonReaderTest, AValueUnderAnUnknownKeyIsCheckedNotRead) {
  std::string many = "{";
  // Runs up to and including 10000, so the object has 10001 members, one past the bound.
  for (int i = 0; i <= 10000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many += "}";
  struct Case {
    // True reads with ReadJson, where an unknown key is an error; false reads with ReadRestBody,
    // which skips it.
    bool strict;
    std::string body, want;
  };
  // The strict rows fix which error wins. A syntax error in "y" is reported ahead of the unknown
  // "x" before it, so the text is checked to its end first. Otherwise the earliest member decides:
  // in {"code":"c","x":1,"code":5}, code keeps its first place with the last value 5, so its type
  // error comes before the unknown "x". A repeated "groups" replaces the earlier list and does not
  // append to it, leaving just "h".
  const Case cases[] = {
      {false, R"({"code":"c","x":{"a":[1,tru]}})",
       "error: invalid JSON: parse error at line 1, column 28: syntax error while parsing value - invalid literal; "
       "last read: '1,tru]'"},
      {false, R"({"code":"c","x":[{"k":1},{"k":"\u12"}]})",
       "error: invalid JSON: parse error at line 1, column 36: syntax error while parsing value - invalid string: "
       R"('\u' must be followed by 4 hex digits; last read: '"\u12"')"},
      {false, R"({"code":"c","x":{"a":1})",
       "error: invalid JSON: parse error at line 1, column 24: syntax error while parsing object - unexpected end of "
       "input; expected '}'"},
      {false, R"({"code":"c","x":[)" + many + "]}", "error: the JSON has an object of more than 10000 members"},
      {false, R"({"groups":[{"code":"g1","junk":{"deep":[1,{"a":2}]}},{"code":"g2"}],"x":[1,2]})",
       R"(groups { code: "g1" } groups { code: "g2" })"},
      {false, R"({"groups":[{"code":"g"}],"groups":[{"name":"h"}]})", R"(groups { name: "h" })"},
      {false, R"({"code":"a","x":{"code":"b"},"code":"c"})", R"(code: "c")"},
      {false, R"({"x":{"groups":[1]},"groups":[{"code":"g","x":{"code":5}}]})", R"(groups { code: "g" })"},
      {false, R"({"groups":{"code":"g"}})", "error: groups: expected an array, got an object"},
      {false, R"({"groups":[[{"code":"g"}]]})",
       "error: groups[0]: expected an object for Rurove.model.UserGroup, got an array"},
      {false, R"({"groups":[{"code":5}]})", "error: groups[0].code: expected a string, got a number"},
      {false, R"({"groups":[{"code":"g","x":)" + many + "}]}",
       "error: the JSON has an object of more than 10000 members"},
      {false, "[{\"code\":\"c\"}]", "error: the body must be a JSON object, not an array"},
      {true, R"({"code":"c","x":1,"y":{"bad"}})",
       "error: invalid JSON: parse error at line 1, column 29: syntax error while parsing object separator - "
       "unexpected '}'; expected ':'"},
      {true, R"({"code":"c","x":1,"y":2,"x":3})", R"(error: unknown field "x" in Rurove.model.User)"},
      {true, R"({"x":{"code":5},"code":5})", R"(error: unknown field "x" in Rurove.model.User)"},
      {true, R"({"code":5,"x":1})", "error: code: expected a string, got a number"},
      {true, R"({"code":"c","x":1,"code":5})", "error: code: expected a string, got a number"},
      {true, R"({"groups":[{"code":"g","zz":[1]}]})",
       R"(error: groups[0]: unknown field "zz" in Rurove.model.UserGroup)"},
  };
  for (const Case& c : cases) {
    // Some bodies hold more than 10000 members, so the trace shows only their start.
    SCOPED_TRACE(c.body.substr(0, 200));
    Rurove::model::User u;
    auto r = c.strict ? ReadJson(c.body, u) : ReadRestBody(c.body, u);
    EXPECT_EQ(r ? u.ShortDebugString() : "error: " + r.error(), c.want);
  }
}

}  // namespace
}  // namespace model
