// The readers against the fixture database, loaded into a fresh MariaDB database (and into an
// SQLite file, which the identification test in a network namespace uses).
#include "pkg/plugins/quelmo/database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "datastore/testing.h"

namespace {

namespace rm = Rurove::model;
namespace rv = Rurivuruz::model;
using datastore::testing::Backend;
using datastore::testing::TestDatabase;
using quelmo::database::Database;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Gives the fixture's SQL as one text. A file that cannot be opened gives an empty text and no
// error here, so the tests then meet a database without the fixture's tables.
std::string Fixture() {
  std::ifstream in(QUELMO_FIXTURE);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A byte pattern that stands in for a capture: byte i is (seed + i) % 256, so Bytes(384, 1) runs 1
// to 255, then 0, then 1 to 128. Captures of one length with different small seeds differ from
// their first byte on, so a swapped or wrongly joined template shows up in a comparison.
std::string Bytes(std::size_t n, int seed) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((seed + i) % 256);
  return out;
}

// Gives each test a database and a connector of its own, once per backend, so a test may drop
// tables or add rows without touching the next. The connector is built straight over a pool, not
// through Open, which has its own test at the end.
class QuelmoReader : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Comes first: a backend that is not available skips the test before anything is created.
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto db = TestDatabase::Create(GetParam());
    ASSERT_TRUE(db) << db.error().text;
    db_.emplace(std::move(*db));
    auto pool = db_->Open();
    ASSERT_TRUE(pool) << pool.error().text;
    // The fixture is loaded through the raw pool before the connector takes that pool over; after
    // the move below, `pool` is not to be used again.
    ASSERT_TRUE(pool->ExecScript(Fixture()));
    outside_.emplace(std::move(*pool));
  }
  // GoogleTest calls this also when SetUp skipped or failed half way, hence the check: the
  // connector may never have been made. The pool is closed here, before the members, and with them
  // the database, are destroyed.
  void TearDown() override {
    if (outside_) outside_->Close();
  }
  // Changes the outside database in the middle of a test. A failing ASSERT leaves this function
  // but not the test that called it: the failure is recorded and the caller goes on.
  void Exec(const std::string& sql) {
    auto r = outside_->db().ExecScript(sql);
    ASSERT_TRUE(r) << r.error().text;
  }

  // Declared before the connector on purpose: members are destroyed in reverse order, so the
  // connector goes before the database it reads. Both are optional because they can be made no
  // earlier than SetUp, where the backend is known.
  std::optional<TestDatabase> db_;
  std::optional<Database> outside_;
};

// Compares the accounts as a map by user code, so their order plays no part, while a missing or an
// extra user code fails the test.
TEST_P(QuelmoReader, AccountsByProfileAndTerminalLevel) {
  auto accounts = outside_->GetUserAccounts({});
  ASSERT_TRUE(accounts) << accounts.error().text;
  std::map<std::string, std::tuple<std::string, std::string, rm::AdminDevice>> got;
  for (const rm::UserAccount& a : *accounts) {
    EXPECT_EQ(a.policy_id(), 1u);
    // A second account for the same user code would replace the first here and not be noticed as
    // such.
    got[a.user_code()] = {a.username(), a.profile_code(), a.admin_device()};
  }
  // U18 has no profile link (no account, a Warn line); U19's login is empty, U22 has none, U21
  // is deleted; U20 is of type 1 and still listed.
  const std::map<std::string, std::tuple<std::string, std::string, rm::AdminDevice>> want = {
      {"U10", {"ana", "01", rm::ADMINISTRATOR}}, {"U11", {"bea", "02", rm::USER}}, {"U12", {"carl", "02", rm::USER}},
      {"U13", {"dani", "02", rm::USER}},         {"U14", {"eva", "05", rm::USER}}, {"U15", {"fede", "P6", rm::USER}},
      {"U16", {"gala", "P12", rm::USER}},        {"U17", {"hugo", "P", rm::USER}}, {"U20", {"kiko", "02", rm::USER}},
  };
  EXPECT_EQ(got, want);
}

// Pure text mapping, so it needs no database and is a plain TEST. The ids cover both sides of each
// case: 2, 3 and 4 share "02", 6 is the first to keep its own number, and an empty id leaves the
// bare "P".
TEST(QuelmoProfileCode, Mapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "01"}, {"2", "02"}, {"3", "02"}, {"4", "02"}, {"5", "05"}, {"6", "P6"}, {"12", "P12"}, {"", "P"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quelmo::database::ProfileCode(in), out) << in;
}

// Expects the devices in a fixed order, compared by position. T2 is the one without an address:
// its IP comes out empty, its port 0 and its connection undefined, where the other two get
// CONNECTION_IP.
TEST_P(QuelmoReader, DevicesByBrand) {
  auto devices = outside_->GetDevices({});
  ASSERT_TRUE(devices) << devices.error().text;
  struct Want {
    std::string code;
    rm::Driver driver;
    std::uint32_t group;
    std::string ip;
    std::uint32_t port;
    rm::Connection connection;
    std::string description;
  };
  // "suprema" in lower case (T4) and the deleted T5 give no device.
  const std::vector<Want> want = {
      {"T1", rm::DRIVER_SUPREMA, 1, "10.0.0.1", 51211, rm::CONNECTION_IP, "Entrada principal"},
      {"T2", rm::DRIVER_ZK, 2, "", 0, rm::CONNECTION_UNDEFINED, ""},
      {"T3", rm::DRIVER_ZK, 3, "10.0.0.3", 4370, rm::CONNECTION_IP, "Muelle <a&b>"},
  };
  // Fatal on purpose: the loop indexes the result by the length of `want` and would run past the
  // end of a shorter one.
  ASSERT_EQ(devices->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const rm::Device& d = (*devices)[i];
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(d.code(), want[i].code);
    // Name and code are both the device's Nombre; the row record has no separate code column.
    EXPECT_EQ(d.name(), want[i].code);
    EXPECT_EQ(d.driver(), want[i].driver);
    EXPECT_EQ(d.group_id(), want[i].group);
    EXPECT_EQ(d.ip(), want[i].ip);
    EXPECT_EQ(d.port(), want[i].port);
    EXPECT_EQ(d.connection(), want[i].connection);
    EXPECT_EQ(d.description(), want[i].description);
    EXPECT_EQ(d.in_out(), rm::INOUT_IN_OUT);
    EXPECT_EQ(d.type(), rm::ATTENDANCE);
    EXPECT_FALSE(d.disabled());
  }
}

// Checks content and order apart: the rows of one zone may come in any order, but the zones
// themselves must ascend. U10 stands twice in zone 1, so the reader must not merge equal rows.
TEST_P(QuelmoReader, ZoneMembershipsInZoneOrder) {
  auto zones = outside_->GetEntityAccessGroups({});
  ASSERT_TRUE(zones) << zones.error().text;
  // Copied into pairs because the record has equality but no ordering, and so that sorting leaves
  // the reader's own order intact for the last check.
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& z : *zones) got.emplace_back(z.Zona, z.CodigoUsuario);
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(std::pair{1u, std::string("U10")}, std::pair{1u, std::string("U10")},
                               std::pair{1u, std::string("U11")}, std::pair{1u, std::string("U12")},
                               std::pair{2u, std::string("U14")}, std::pair{2u, std::string("U15")}));
  // Works on the unsorted result. Starting at 1 keeps i - 1 valid, and an empty result passes
  // through without a comparison; equal neighbours are allowed, as a zone has several people.
  for (std::size_t i = 1; i < zones->size(); ++i) EXPECT_LE((*zones)[i - 1].Zona, (*zones)[i].Zona);
}

// The tree comes level by level, with the prefix 1_, 2_ or 3_ telling company, branch and
// department apart. The code is cut to 30 bytes before the prefix is added, so a cut code is 32
// bytes long; names are cut to 50.
TEST_P(QuelmoReader, GroupTreeWithCutCodesAndNames) {
  auto groups = outside_->GetUserGroups({});
  ASSERT_TRUE(groups) << groups.error().text;
  const std::string c40 = std::string("C234567890C234567890C234567890C234567890");
  const std::string n60 = std::string("N234567890N234567890N234567890N234567890N234567890N234567890");
  // Exactly 30 bytes, the longest code that must come through whole; the 40-byte codes lose their
  // last 10.
  const std::string c30 = "K234567890K234567890K234567890";
  const std::string l40 = "L234567890L234567890L234567890L234567890";
  // `has_parent` is kept beside the parent's code because protobuf gives an empty default message
  // for an unset field: by the code alone, a company without a parent and D2, whose parent is set
  // but empty, would look the same.
  struct Want {
    std::string code, name, parent;
    bool has_parent;
  };
  const std::vector<Want> want = {
      {"1_E1", "Empresa Uno", "", false},
      {"1_" + c40.substr(0, 30), n60.substr(0, 50), "", false},
      {"1_" + c30, "Tres", "", false},
      {"2_D1", "Norte", "1_E1", true},
      {"2_D2", "Sin empresa", "", true},  // its company is not there
      {"3_DEP1", "Ventas", "2_D1", true},
      {"3_" + l40.substr(0, 30), "Largo", "2_D1", true},
      // 49 bytes and a two-byte character: cut before the character, not through it.
      {"3_DEP3", std::string(49, 'a'), "2_D2", true},
  };
  ASSERT_EQ(groups->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const rm::UserGroup& g = (*groups)[i];
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(g.code(), want[i].code);
    EXPECT_EQ(g.name(), want[i].name);
    EXPECT_EQ(g.has_parent(), want[i].has_parent);
    EXPECT_EQ(g.parent().code(), want[i].parent);
    // Both ids stay 0: groups refer to each other by code, and no outside row id is passed on.
    EXPECT_EQ(g.id(), 0u);
    EXPECT_EQ(g.parent_id(), 0u);
  }
  EXPECT_EQ((*groups)[0].description(), "La primera");
  EXPECT_EQ((*groups)[5].description(), "Tienda");
}

// One identification per person, gathered from four sources. `codes` keeps the order in which the
// reader gave them, which the map by code would lose.
TEST_P(QuelmoReader, IdentificationsJoinCapturesAndKeepFirstMetOrder) {
  auto ids = outside_->GetIdentifications({});
  ASSERT_TRUE(ids) << ids.error().text;
  std::vector<std::string> codes;
  std::map<std::string, rv::Credentials> by_code;
  for (const rv::Identification& i : *ids) {
    codes.push_back(i.code());
    by_code[i.code()] = i.credentials();
  }
  // Fingerprints first, then first met with a card, with a PIN, with a login (U20 is of type 1:
  // its fingerprint is not read, its login is).
  ASSERT_EQ(codes.size(), 10u);
  // Persons met in the same source may come in any order, so each such run is compared unordered;
  // U14 and U15 are each the sole newcomer of their source and have a fixed place. The parentheses
  // matter: with braces the vector would hold the two iterators instead of the codes between them.
  EXPECT_THAT(std::vector(codes.begin(), codes.begin() + 3), UnorderedElementsAre("U10", "U11", "U13"));
  EXPECT_EQ(codes[3], "U14");
  EXPECT_EQ(codes[4], "U15");
  EXPECT_THAT(std::vector(codes.begin() + 5, codes.end()), UnorderedElementsAre("U12", "U16", "U17", "U18", "U20"));

  struct Finger {
    rv::Finger finger;
    rv::Algorithm algorithm;
    std::string bytes;
  };
  // The expected fingerprints of each person, in order. Two joined captures make one template of
  // 384 + 384 = 768 bytes, so U10's four captures come out as two entries.
  const std::map<std::string, std::vector<Finger>> fingers = {
      // Four 384-byte captures: the second joins the first, the fourth the third.
      {"U10",
       {{rv::LEFT_LITTLE, rv::SUPREMA, Bytes(384, 1) + Bytes(384, 2)},
        {rv::LEFT_LITTLE, rv::SUPREMA, Bytes(384, 3) + Bytes(384, 4)}}},
      // ZK captures never join.
      {"U11", {{rv::LEFT_THUMB, rv::ZK_10, Bytes(384, 5)}, {rv::LEFT_THUMB, rv::ZK_10, Bytes(384, 6)}}},
      // A 500-byte capture is not joined; fingers 6, 10 and 0.
      {"U13",
       {{rv::RIGHT_THUMB, rv::SUPREMA, Bytes(500, 7)},
        {rv::RIGHT_THUMB, rv::SUPREMA, Bytes(384, 8)},
        {rv::RIGHT_LITTLE, rv::ZK_10, Bytes(16, 9)},
        {static_cast<rv::Finger>(11), rv::ZK_10, Bytes(16, 10)}}},
  };
  for (const auto& [code, want] : fingers) {
    SCOPED_TRACE(code);
    // A person who is missing gets an empty entry from operator[], and the size check below then
    // fails.
    const auto& got = by_code[code].fingerprints();
    ASSERT_EQ(got.size(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].finger(), want[i].finger) << i;
      EXPECT_EQ(got[i].algorithm(), want[i].algorithm) << i;
      // The trailing underscore is protobuf's, added because `template` is a C++ keyword;
      // `default_` below has it for the same reason.
      EXPECT_EQ(got[i].template_(), want[i].bytes) << i;
      EXPECT_FALSE(got[i].duress());
    }
  }

  // The card equal to its person's code and the empty one are not read; nor is a NULL PIN.
  auto tags = [&](const std::string& code) {
    std::vector<std::tuple<rv::TagType, std::string, bool, rv::TagStatus>> out;
    for (const rv::Tag& t : by_code[code].tags()) out.emplace_back(t.type(), t.number(), t.default_(), t.status());
    return out;
  };
  using T = std::tuple<rv::TagType, std::string, bool, rv::TagStatus>;
  EXPECT_THAT(tags("U10"), ElementsAre(T{rv::CARD, "555", true, rv::VALID}));
  EXPECT_THAT(tags("U11"), ElementsAre());
  EXPECT_THAT(tags("U13"), ElementsAre());
  EXPECT_THAT(tags("U14"), ElementsAre(T{rv::CARD, "777", false, rv::VALID}));
  EXPECT_THAT(tags("U15"), ElementsAre(T{rv::PIN, "1234", true, rv::VALID}));

  // A login-only identification: one password, the user name alone.
  const rv::Credentials& carl = by_code["U12"];
  EXPECT_EQ(carl.fingerprints_size(), 0);
  EXPECT_EQ(carl.tags_size(), 0);
  ASSERT_EQ(carl.passwords_size(), 1);
  EXPECT_EQ(carl.passwords(0).username(), "carl");
  // Compared as a whole message, so that any further field set in the password, not just a wrong
  // name, fails the test.
  rv::Password only_name;
  only_name.set_username("carl");
  EXPECT_THAT(carl.passwords(0), datastore::testing::EqualsProto(only_name));
}

// Each expected row is one case of the mapping. A punch that names a card gets entity 0 and
// carries the card number in its details; work code 65535 turns into 0, while 65534 is kept as it
// is.
TEST_P(QuelmoReader, LogsMappedRowByRow) {
  auto logs = outside_->GetLogs({});
  ASSERT_TRUE(logs) << logs.error().text;
  // The query sets no order; every punch of the fixture has a time of its own.
  std::sort(logs->begin(), logs->end(),
            [](const rm::Log& a, const rm::Log& b) { return a.ts().seconds() < b.ts().seconds(); });
  struct Want {
    std::uint32_t entity;
    rm::Event event;
    std::uint32_t workcode;
    rm::InOut in_out;
    rm::Type type;
    std::string device, details;
  };
  const std::vector<Want> want = {
      {10, rm::IDENTIFY_SUCCESS_FINGER, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", ""},
      {70000, rm::VERIFY_SUCCESS_ID_PIN, 0, rm::INOUT_IN_OUT, rm::ACCESS, "T1", ""},
      {0, rm::VERIFY_FAIL_CARD, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", "{\"Card\":70001}"},
      {11, rm::UNKNOWN_Event, 0, rm::INOUT_OUT, rm::ATTENDANCE, "T1", ""},     // Suprema code 41
      {11, rm::IDENTIFY_SUCCESS, 0, rm::INOUT_OUT, rm::ATTENDANCE, "T2", ""},  // work code 65535
      {12, rm::ACCESS_DENIED, 65534, rm::INOUT_IN_OUT, rm::ACCESS, "T2", ""},  // access "0"
      {13, rm::ACCESS_DENIED, 0, rm::INOUT_IN_OUT, rm::ATTENDANCE, "T2", ""},  // "11", "Entrada"
      {14, rm::ACCESS_DENIED, 0, rm::INOUT_IN_OUT, rm::ATTENDANCE, "T2", ""},  // ""
      {15, rm::VERIFY_FAIL_PIN, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", ""},
      {15, rm::VERIFY_SUCCESS_CARD, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", ""},
      {15, rm::VERIFY_FAIL_CARD, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", ""},
      {15, rm::IDENTIFY_FAIL_FINGER, 0, rm::INOUT_IN, rm::ATTENDANCE, "T1", ""},
  };
  ASSERT_EQ(logs->size(), want.size());  // the punch of the deleted T5 is not read
  for (std::size_t i = 0; i < want.size(); ++i) {
    const rm::Log& l = (*logs)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(l.entity(), want[i].entity);
    EXPECT_EQ(l.event(), want[i].event);
    EXPECT_EQ(l.workcode(), want[i].workcode);
    EXPECT_EQ(l.in_out(), want[i].in_out);
    EXPECT_EQ(l.type(), want[i].type);
    EXPECT_EQ(l.device(), want[i].device);
    EXPECT_EQ(l.details(), want[i].details);
    EXPECT_EQ(l.api(), rm::SYNC);
  }
  // 2024-03-01 08:00:00 read as UTC.
  EXPECT_EQ((*logs)[0].ts().seconds(), 1709280000);
}

// The codes are those ProfileCode makes, "P" and the id, so the accounts of fede (P6) and gala
// (P12) find their profiles here. P6 before P12 is number order; as text, P12 would come first.
TEST_P(QuelmoReader, ProfilesAboveFive) {
  auto profiles = outside_->GetProfiles({});
  ASSERT_TRUE(profiles) << profiles.error().text;
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[0].code(), "P6");
  EXPECT_EQ((*profiles)[0].name(), "Turnos");
  EXPECT_EQ((*profiles)[0].description(), "Jefes de turno");
  EXPECT_EQ((*profiles)[1].code(), "P12");
  EXPECT_EQ((*profiles)[1].id(), 0u);
}

// Also pins what tells the users apart: type 2 gives SYNC_NONE and type 100 SYNC_SAP, and a last
// name that is not there comes out empty.
TEST_P(QuelmoReader, UsersByNumber) {
  auto users = outside_->GetUsers({});
  ASSERT_TRUE(users) << users.error().text;
  std::vector<std::string> codes;
  for (const rm::User& u : *users) codes.push_back(u.code());
  // Type 1 (U20) and the deleted U21 are not read.
  EXPECT_THAT(codes, ElementsAre("U10", "U11", "U12", "U13", "U14", "U15", "U16", "U17", "U18", "U19", "U22"));
  const rm::User& ana = (*users)[0];
  EXPECT_EQ(ana.id(), 10u);
  EXPECT_EQ(ana.number(), 10u);
  EXPECT_EQ(ana.name_first(), "Ana");
  EXPECT_EQ(ana.name_middle(), "Alonso");
  EXPECT_EQ(ana.name_last(), "Blanco");
  EXPECT_TRUE(ana.enabled());
  EXPECT_EQ(ana.sync(), rm::SYNC_NONE);  // type 2
  // Fatal, because groups(0) on an empty list is not a valid access.
  ASSERT_EQ(ana.groups_size(), 1);
  EXPECT_EQ(ana.groups(0).code(), "3_DEP1");
  const rm::User& bea = (*users)[1];
  EXPECT_FALSE(bea.enabled());
  EXPECT_EQ(bea.sync(), rm::SYNC_SAP);  // type 100
  EXPECT_EQ(bea.name_last(), "");
  EXPECT_EQ((*users)[9].groups_size(), 0);  // U19: no department, no group
  ASSERT_EQ((*users)[10].groups_size(), 1);
  EXPECT_EQ((*users)[10].groups(0).code(), "3_L234567890L234567890L234567890L234567890");  // not cut
}

TEST_P(QuelmoReader, WorkcodesInIdOrder) {
  // Adds the edge case: number 65535 must come out as 0, while W1's 65534 stays. The row gives no
  // column names, so its values follow the table's column order.
  Exec("INSERT INTO incidencia VALUES (3, 'W3', 'Todo', 65535, NULL, 0, 0, '#000000', 0)");
  auto codes = outside_->GetWorkcodes({});
  ASSERT_TRUE(codes) << codes.error().text;
  std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> got;
  for (const rm::Workcode& w : *codes) {
    got.emplace_back(w.id(), w.code(), w.number());
    EXPECT_TRUE(w.in_device());
    EXPECT_TRUE(w.open_relay());
    EXPECT_EQ(w.description(), "");
    EXPECT_EQ(w.event(), rm::NONE_WorkcodeEvent);
  }
  using W = std::tuple<std::uint32_t, std::string, std::uint32_t>;
  EXPECT_THAT(got, ElementsAre(W{1, "W1", 65534}, W{2, "W2", 5}, W{3, "W3", 0}));
  EXPECT_EQ((*codes)[0].color(), "#00ff00");
}

// Sets the two kinds of failure side by side. A bad row leaves the read successful and adds a line
// to Skipped; a failed query gives an Error and adds none, so the count goes from 1 to 2 over the
// three reads.
TEST_P(QuelmoReader, ARowThatDoesNotFitIsNamedAndLeftOutAFailedQueryEndsTheRead) {
  // The '*' is outside the Base64 alphabet, so the template cannot be decoded. The row belongs to
  // U10 and finger 2, the key the message must name.
  Exec("INSERT INTO usuario_unid_biometria_huella VALUES (99, 10, 2, 'not*base64', 'ZK', NULL)");
  auto ids = outside_->GetIdentifications({});
  ASSERT_TRUE(ids) << ids.error().text;
  ASSERT_EQ(outside_->Skipped().size(), 1u);
  EXPECT_THAT(outside_->Skipped()[0],
              ::testing::StartsWith("cannot scan fingerprint row (usuario_unid_biometria_huella "
                                    "codigo_usuario=\"U10\" num=2): can't decode template: illegal base64 data"));

  Exec("DROP TABLE perfil");
  auto profiles = outside_->GetProfiles({});
  ASSERT_FALSE(profiles);
  EXPECT_THAT(profiles.error().text, ::testing::StartsWith("cannot get perfil: "));

  // A NULL where the record has no room for one.
  Exec("DROP TABLE incidencia");
  // Made anew with `color` allowed to be NULL, since Color in the row record is a plain string.
  // `descripcion` is NULL in both rows below and does no harm, being optional there; so W1 is left
  // out for its colour and W2 is read.
  Exec(
      "CREATE TABLE incidencia (id INTEGER NOT NULL PRIMARY KEY, codigo VARCHAR(32) NOT NULL, nombre VARCHAR(100) "
      "NOT NULL, numero INTEGER NOT NULL, descripcion VARCHAR(255) NULL, contabiliza_horas INTEGER NOT NULL, "
      "caducidad INTEGER NOT NULL, color VARCHAR(16) NULL, es_trabajo INTEGER NOT NULL)");
  Exec("INSERT INTO incidencia VALUES (1, 'W1', 'Viaje', 1, NULL, 1, 0, NULL, 1)");
  Exec("INSERT INTO incidencia VALUES (2, 'W2', 'Medico', 5, NULL, 1, 0, '#ff0000', 0)");
  auto codes = outside_->GetWorkcodes({});
  ASSERT_TRUE(codes) << codes.error().text;
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ((*codes)[0].code(), "W2");
  // Two, not one: the list grows over the life of the connector and still holds the fingerprint
  // line.
  ASSERT_EQ(outside_->Skipped().size(), 2u);
  EXPECT_THAT(outside_->Skipped()[1],
              ::testing::StartsWith("cannot scan workcodes row (incidencia id=1 codigo=\"W1\" numero=1): "));
}

// The TEST_P cases above run for the backends given here; the two plain TESTs do not depend on it.
DATASTORE_INSTANTIATE_STORE_TEST(QuelmoReader);

// Opening from fields: a wrong password is refused without showing it.
TEST(QuelmoOpen, WrongPasswordIsRefusedWithoutShowingIt) {
  // Needs a server that checks passwords, so it runs against MySQL alone.
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto db = TestDatabase::Create(Backend::MySQL);
  ASSERT_TRUE(db) << db.error().text;
  datastore::ConnectParams at = db->params();
  // The right password first: it shows that the server answers with these fields, so the refusal
  // below comes from the password, the field that matters among the two changed.
  auto ok = quelmo::database::Open(at);
  ASSERT_TRUE(ok) << ok.error().text;
  ok->Close();
  at.password = "wrong-Secret-42";
  // Bounds the wait, so that a server that does not answer cannot hold the test for long.
  at.read_timeout = std::chrono::seconds(5);
  auto refused = quelmo::database::Open(at);
  ASSERT_FALSE(refused);
  // This prefix, and not "connection is not available: ", is the one expected for a refused login.
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("cannot open database: "));
  EXPECT_THAT(refused.error().text, Not(HasSubstr("wrong-Secret-42")));
}

}  // namespace
