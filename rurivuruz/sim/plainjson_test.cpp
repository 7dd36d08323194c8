/*
 * Checks the JSON form of records by building protobuf messages, writing them and comparing the
 * result with expected JSON. Both sides are parsed first, so the order of keys and the spacing do
 * not count, while a missing or an extra key does.
 */
#include "rurivuruz/sim/plainjson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Rurivuruz/api/terminals/terminals.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/log.pb.h"
#include "Rurivuruz/model/user.pb.h"

namespace {

namespace rmodel = ::Rurivuruz::model;
using nlohmann::json;

json Plain(const google::protobuf::Message& m) { return json::parse(sim::PlainJson(m)); }

TEST(SimPlainJson, FieldNamesNoZeroValuesEnumsAsNumbers) {
  rmodel::User user;
  user.set_id(5);
  EXPECT_EQ(Plain(user), json::parse(R"({"id":5})")) << "USER and enabled false leave no key";
  user.set_admin_level(rmodel::ADMINISTRATOR);
  user.set_enabled(true);
  user.mutable_date_start()->set_seconds(1700000000);
  // Asking for the mutable submessage is enough to make it present, so it is written as an empty
  // object, unlike a zero number, which leaves no key.
  user.mutable_credentials();  // present, though empty
  EXPECT_EQ(Plain(user),
            json::parse(
                R"({"id":5,"admin_level":65535,"enabled":true,"date_start":{"seconds":1700000000},"credentials":{}})"));

  rmodel::Terminal t;
  t.set_driver(rmodel::BIOSTAR);
  t.set_ip("10.0.0.5");
  t.set_port(51211);
  EXPECT_EQ(Plain(t), json::parse(R"({"driver":64,"ip":"10.0.0.5","port":51211})"));

  rmodel::Log log;
  // The seconds stay zero, so the timestamp is expected with its nanos alone.
  log.mutable_ts()->set_nanos(5);
  log.set_event(static_cast<rmodel::Event>(0x3B01));  // undeclared: still its number
  // 1.5 has an exact float value, so the comparison needs no tolerance.
  log.set_altitude(1.5f);
  EXPECT_EQ(Plain(log), json::parse(R"({"ts":{"nanos":5},"event":15105,"altitude":1.5})"));
}

TEST(SimPlainJson, BytesMapsAndNestedRecords) {
  rmodel::Identification id;
  id.set_code("12");
  id.set_data(std::string("\x01\x02\x03", 3));
  (*id.mutable_biographic_string())["name"] = "Ada";
  (*id.mutable_custom_integer())["floor"] = 3;
  auto* fp = id.mutable_credentials()->add_fingerprints();
  fp->set_finger(rmodel::LEFT_INDEX);
  fp->set_algorithm(rmodel::SUPREMA);
  // These two bytes encode as "//4=" in the standard alphabet; the URL alphabet would give "__4=",
  // so the value tells the two apart.
  fp->set_template_("\xff\xfe");
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(rmodel::PIN);
  tag->set_number("1234");
  tag->set_default_(true);
  EXPECT_EQ(Plain(id), json::parse(R"({
    "code": "12",
    "credentials": {
      "fingerprints": [{"finger": 7, "template": "//4=", "algorithm": 48}],
      "tags": [{"type": 16, "number": "1234", "default": true}]
    },
    "data": "AQID",
    "biographic_string": {"name": "Ada"},
    "custom_integer": {"floor": 3}
  })"));

  // The enrolment file holds SetUsersRequest records in this form.
  Rurivuruz::api::SetUsersRequest req;
  req.mutable_terminal()->set_driver(rmodel::BIOSTAR);
  auto* u = req.add_users();
  u->set_id(7);
  u->set_name("Ada");
  *u->mutable_credentials()->add_tags() = *tag;
  EXPECT_EQ(Plain(req), json::parse(R"({
    "terminal": {"driver": 64},
    "users": [{"id": 7, "name": "Ada", "credentials": {"tags": [{"type": 16, "number": "1234", "default": true}]}}]
  })"));
}

}  // namespace
