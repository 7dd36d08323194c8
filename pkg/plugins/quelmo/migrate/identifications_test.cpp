// The identifications step against the simulator on the fixed address (the test program runs in a
// network namespace of its own). No MariaDB is reachable in there, so the outside database is the
// fixture loaded into an SQLite file; the store is an SQLite file too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "datastore/credential.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/plugins/quelmo/migrate/migrate.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace rm = Rurove::model;
using datastore::testing::Backend;
using datastore::testing::TestDatabase;
using nlohmann::json;
using ::testing::HasSubstr;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class QuelmoIdentifications : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = fixtures::MakeCertificates(dir_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_.emplace(certs_, dir_ / "sim", "");

    auto outside = TestDatabase::Create(Backend::SQLite);
    ASSERT_TRUE(outside) << outside.error().text;
    outside_db_.emplace(std::move(*outside));
    auto pool = outside_db_->Open();
    ASSERT_TRUE(pool) << pool.error().text;
    ASSERT_TRUE(pool->ExecScript(Slurp(QUELMO_FIXTURE)));
    outside_.emplace(std::move(*pool));

    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = (dir_ / "store.db").string();
    ASSERT_TRUE(store_.Open(at, {"sqlite3", at.path, "", at.path}));
    ASSERT_TRUE(store_.Update());  // with the seed

    config::InitLogger();  // console text on the standard output
    config::log.SetLevel(config::LogLevel::Error);
  }
  void TearDown() override {
    if (outside_) outside_->Close();
    (void)store_.Close();
    config::server_settings.https.cert_pool.reset();
  }

  // Own people with these codes: their ids.
  std::map<std::string, std::uint32_t> People(const std::vector<std::string>& codes) {
    std::map<std::string, std::uint32_t> ids;
    std::uint32_t number = 100;
    for (const std::string& code : codes) {
      rm::User u;
      u.set_code(code);
      u.set_number(++number);
      u.set_name_first(code);
      u.set_enabled(true);
      auto r = datastore::CreateOrUpdateUser(store_.db(), u, std::nullopt);
      EXPECT_TRUE(r) << r.error().text;
      if (r) ids[code] = r->id();
    }
    return ids;
  }

  // The identifications the simulator keeps, by code: number of fingerprints and tag numbers.
  std::map<std::string, std::pair<int, std::set<std::string>>> AtService() {
    auto r = sim_->Control({"dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::pair<int, std::set<std::string>>> out;
    const json state = json::parse(r.out);
    for (const json& i : state["identifications"]) {
      auto& entry = out[i.value("code", "")];
      if (!i.contains("credentials")) continue;
      entry.first = static_cast<int>(i["credentials"].value("fingerprints", json::array()).size());
      for (const json& t : i["credentials"].value("tags", json::array())) entry.second.insert(t.value("number", ""));
    }
    return out;
  }
  int Calls() {
    const std::string log = sim_->Log(), needle = " /Rurivuruz.api.Identifications/SetIdentifications ";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  fixtures::TempDir dir_{"quelmo-identifications"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  std::optional<TestDatabase> outside_db_;
  std::optional<quelmo::database::Database> outside_;
  datastore::Store store_;
};

TEST_F(QuelmoIdentifications, CodesBecomeOwnIdsAndUnknownCodesAreLeftOut) {
  // U15 (a PIN only) has no own person.
  auto ids = People({"U10", "U11", "U12", "U13", "U14"});
  ::testing::internal::CaptureStdout();
  auto r = quelmo::migrate::SendIdentifications(store_.db(), *outside_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().text;
  for (const char* code : {"U15", "U16", "U17", "U18", "U20"})
    EXPECT_THAT(out, HasSubstr("No user for:" + std::string(code)));

  auto service = AtService();
  const auto& ana = service[std::to_string(ids["U10"])];
  EXPECT_EQ(ana.first, 2);  // four captures, joined two by two
  EXPECT_EQ(ana.second, std::set<std::string>{"555"});
  EXPECT_EQ(service[std::to_string(ids["U13"])].first, 4);
  EXPECT_EQ(service[std::to_string(ids["U14"])].second, std::set<std::string>{"777"});
  EXPECT_TRUE(service.contains(std::to_string(ids["U12"])));  // a login only
  for (const auto& [code, _] : service) EXPECT_FALSE(code.starts_with("U")) << code;
  EXPECT_EQ(Calls(), 1);
  // The job writes with the operator's full rights: a later rise of the login keeps these.
  auto writers = datastore::GetCredentialWriters(store_.db(), ids["U10"]);
  ASSERT_TRUE(writers) << writers.error().text;
  EXPECT_EQ(writers->size(), 4u);  // two fingerprints, a card and the password of its login
  for (const auto& [credential, writer] : *writers)
    EXPECT_EQ(writer.writer, datastore::kOperatorWriter) << credential.first << " " << credential.second;

  // Filed by code: a second run changes nothing.
  ASSERT_TRUE(quelmo::migrate::SendIdentifications(store_.db(), *outside_));
  EXPECT_EQ(AtService(), service);
}

TEST_F(QuelmoIdentifications, AListAboveTheMessageLimitGoesInParts) {
  // Twelve people with ten 40,000-byte templates each: 4.8 MB in all, more than one call takes.
  std::vector<std::string> codes;
  std::string sql;
  int row = 1000;
  for (int p = 0; p < 12; ++p) {
    const std::string code = "B" + std::to_string(p);
    codes.push_back(code);
    sql += "INSERT INTO usuario VALUES (" + std::to_string(500 + p) + ", '" + code + "', " + std::to_string(500 + p) +
           ", 'Big', NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n";
    for (int f = 1; f <= 10; ++f) {
      const std::string bytes(40000, static_cast<char>('a' + f));
      sql += "INSERT INTO usuario_unid_biometria_huella VALUES (" + std::to_string(++row) + ", " +
             std::to_string(500 + p) + ", " + std::to_string(f) + ", '" + text::EncodeBase64(bytes) +
             "', 'ZK', NULL);\n";
    }
  }
  ASSERT_TRUE(outside_->db().ExecScript(sql));
  auto ids = People(codes);
  ASSERT_TRUE(quelmo::migrate::SendIdentifications(store_.db(), *outside_));
  EXPECT_EQ(Calls(), 2);
  auto service = AtService();
  for (const std::string& code : codes) EXPECT_EQ(service[std::to_string(ids[code])].first, 10) << code;

  // A part the service refuses ends the step and is named.
  sim_->Stop();
  auto failed = quelmo::migrate::SendIdentifications(store_.db(), *outside_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, ::testing::StartsWith("can't set identifiations: part 1 of 2 (codes "));
}

}  // namespace
