// The payroll exchange: the outside time-and-attendance database is the fixture on MariaDB, the
// payroll the stand-in SQL Server (mssql-sim, catalogue "dravik") over an encrypted connection
// checked against the test's authority. Then the real program's two commands.
#include "pkg/plugins/dravik/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/testing.h"
#include "internal/pkg/mssql/mssql.h"
#include "pkg/config/config.h"
#include "pkg/config/logger.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
using datastore::DateTime;
using datastore::Value;
using datastore::testing::Backend;
using datastore::testing::TestDatabase;
using quelmo::database::GeneratorLogData;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

DateTime At(const std::string& text) { return *datastore::ParseDateTime(text); }
std::int64_t Secs(const std::string& text) { return At(text).time_since_epoch().count(); }

class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new fixtures::TempDir("dravik-exchange");
    certs_ = fixtures::MakeCertificates(shared_->path());
    ASSERT_TRUE(mssql::Setup().has_value());
  }
  static void TearDownTestSuite() { delete shared_; }

  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
    config::InitLogger();
    config::log.SetLevel(config::LogLevel::Error);
    auto made = TestDatabase::Create(Backend::MySQL);
    ASSERT_TRUE(made) << made.error().text;
    outside_db_.emplace(std::move(*made));
    auto pool = outside_db_->Open();
    ASSERT_TRUE(pool) << pool.error().text;
    ASSERT_TRUE(pool->ExecScript(Slurp(QUELMO_FIXTURE)));
    quelmo_.emplace(std::move(*pool));
    quelmo_->SetClock([] { return At("2024-03-10 12:00:00"); });

    fixtures::MssqlSimOptions o;
    o.cert = certs_.server_cert;
    o.key = certs_.server_key;
    o.catalogue = "dravik";
    sim_.emplace(dir_ / "sim", o);
    auto payroll = datastore::open("sqlite3", (dir_ / "sim" / "sim.db").string());
    ASSERT_TRUE(payroll) << payroll.error().text;
    payroll_.emplace(std::move(*payroll));
  }
  void TearDown() override {
    if (dravik_) dravik_->Close();
    if (quelmo_) quelmo_->Close();
    if (payroll_) payroll_->close();
  }

  dravik::log::Settings Payroll() const {
    dravik::log::Settings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(sim_->port());
    s.username = "sa";
    s.password = "Secret1!";
    return s;
  }
  dravik::database::Database& Dravik() {
    if (!dravik_) {
      auto d = dravik::log::ConnDravik(Payroll(), {certs_.ca_cert.string()});
      EXPECT_TRUE(d) << d.error().text;
      dravik_.emplace(std::move(*d));
    }
    return *dravik_;
  }
  void Outside(const std::string& sql) {
    auto s = quelmo_->db().ExecScript(sql);
    ASSERT_TRUE(s) << s.error().text;
  }
  void Sim(const std::string& sql) {
    auto s = payroll_->ExecScript(sql);
    ASSERT_TRUE(s) << s.error().text;
  }
  // A payroll row: its key.
  std::int64_t C021(std::uint32_t person, const std::string& when, const std::string& action) {
    auto r = payroll_->Exec("INSERT INTO gpcnout_c021 (Codigo, CodPersonal, FechaEntrada, Accion) VALUES (?, ?, ?, ?)",
                            {Value("old"), Value(person), Value(Secs(when)), Value(action)});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::int64_t>(r->last_insert_id) : 0;
  }
  std::map<std::int64_t, std::string> Actions(std::uint32_t person) {
    std::map<std::int64_t, std::string> out;
    auto rows = payroll_->Query("SELECT NumSecuencia, Accion FROM gpcnout_c021 WHERE CodPersonal = ?", {Value(person)});
    EXPECT_TRUE(rows) << rows.error().text;
    for (const auto& row : *rows)
      out[*row.required<std::int64_t>("NumSecuencia")] = *row.required<std::string>("Accion");
    return out;
  }
  // The cooked record's flags in the outside database: verified, sended.
  std::pair<std::int64_t, std::int64_t> Flags(int id) {
    auto row = quelmo_->db().QueryRow("SELECT verified, sended FROM registro_cooked WHERE id = ?", {Value(id)});
    EXPECT_TRUE(row) << row.error().text;
    return {row->get<std::int64_t>("verified")->value_or(-1), row->get<std::int64_t>("sended")->value_or(-1)};
  }
  int PayrollStatements() {
    int n = 0;
    for (const std::string& line : sim_->Records())
      if (line.find("GPCNOUT") != std::string::npos) ++n;
    return n;
  }

  // The payroll stand-in again on its data, holding back for a minute the statements that
  // contain `hold` (none when empty).
  void RestartSim(const std::string& hold = "") {
    sim_.reset();
    fixtures::MssqlSimOptions o;
    o.cert = certs_.server_cert;
    o.key = certs_.server_key;
    o.catalogue = "dravik";
    if (!hold.empty()) {
      o.delay = std::chrono::minutes(1);
      o.delay_match = hold;
    }
    sim_.emplace(dir_ / "sim", o);
  }

  // The real program's working folder, both databases given in its site file (the payroll at
  // the stand-in's port of now); the installation's certificate file carries the site authority,
  // which signed the payroll server's certificate.
  const fs::path& Site() {
    fs::create_directories(work_ / "sslCert");
    fs::create_directories(work_ / "sslKey");
    std::ofstream(work_ / "sslCert" / "cert.pem") << Slurp(certs_.server_cert) << Slurp(certs_.ca_cert);
    std::ofstream(work_ / "sslKey" / "key.pem") << Slurp(certs_.server_key);
    const datastore::ConnectParams& at = outside_db_->params();
    std::ofstream out(work_ / "app.toml");
    out << "[path." << config::Platform << "]\n";
    for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
      out << key << " = \"" << (work_ / key).string() << "\"\n";
    out << "[plugins.quelmo]\nhost = \"" << at.host << "\"\nport = \"" << at.port << "\"\ndatabase = \"" << at.database
        << "\"\nusername = \"" << at.user << "\"\npassword = \"env:QUELMO_TEST_PASSWORD\"\n";
    out << "[plugins.dravik]\nhost = \"127.0.0.1\"\nport = \"" << sim_->port()
        << "\"\nusername = \"sa\"\npassword = \"env:DRAVIK_TEST_PASSWORD\"\n"
        << site_extra_;
    return work_;
  }
  fixtures::ProcessOptions CommandOptions() {
    return {.env = {"QUELMO_TEST_PASSWORD=" + outside_db_->params().password, "DRAVIK_TEST_PASSWORD=Secret1!"},
            .cwd = Site()};
  }
  // `quelmo <command>` run to its end.
  fixtures::RunResult Command(const std::string& command) {
    return fixtures::Run(RUROVE_BINARY, {"quelmo", command}, CommandOptions());
  }
  std::string SiteLog() { return Slurp(work_ / "log" / "error.log"); }
  void Request(std::uint32_t person, const std::string& day, std::uint32_t workcode = 5,
               const std::string& action = "A") {
    auto r = payroll_->Exec(
        "INSERT INTO gpcnout_c041 (Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {Value("R" + std::to_string(person)), Value(person), Value(Secs(day + " 00:00:00")),
         Value(Secs(day + " 00:00:00")), Value(workcode), Value(action)});
    ASSERT_TRUE(r) << r.error().text;
  }
  // The manual rows as "person|workcode|start|operation", sorted.
  std::multiset<std::string> Manual() {
    auto rows = quelmo_->db().Query(
        "SELECT CONCAT(usuario_id, '|', incidencia_id, '|', ts_inicio, '|', operacion) AS line FROM registro_manual");
    EXPECT_TRUE(rows) << rows.error().text;
    std::multiset<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.insert(*row.required<std::string>("line"));
    return out;
  }
  std::vector<std::string> Marks() {
    auto rows = payroll_->Query("SELECT Accion FROM gpcnout_c041 ORDER BY NumSecuencia");
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(*row.required<std::string>("Accion"));
    return out;
  }

  static inline fixtures::TempDir* shared_ = nullptr;
  static inline fixtures::Certificates certs_;
  fixtures::TempDir dir_{"dravik-exchange-run"};
  fs::path work_ = dir_ / "work";
  std::optional<TestDatabase> outside_db_;
  std::optional<quelmo::database::Database> quelmo_;
  std::optional<fixtures::MssqlSim> sim_;
  std::optional<datastore::Pool> payroll_;
  std::optional<dravik::database::Database> dravik_;
  std::string site_extra_;  // more of the site file
};

TEST_F(Exchange, NothingToSendRunsNoPayrollStatement) {
  Outside("UPDATE registro_cooked SET sended = 1");
  ASSERT_TRUE(dravik::log::Send(*quelmo_, Dravik()));
  EXPECT_EQ(PayrollStatements(), 0);
}

TEST_F(Exchange, ReconciliationPerPersonAndDay) {
  // Fixture: record 1 (person 10, 2024-03-04, on T1) and record 2 (person 11) are to send.
  Outside(
      "INSERT INTO registro_cooked VALUES (13, 13, 2, '2024-03-05 09:00:00', '2024-03-05 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (14, 14, 2, '2024-03-05 09:00:00', '2024-03-05 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (15, 15, 2, '2024-03-05 09:00:00', '2024-03-05 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (16, 16, 2, '2024-03-05 09:00:00', '2024-03-05 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (17, 17, 2, '2024-03-05 09:00:00', '2024-03-05 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n");
  // Person 11: last row "A" (deleted, then inserted). 13: last "P" (set to "B"). 14: an "A" row
  // followed by "B" and "R" rows, which are not read (the "A" row goes, they stay). 15: another
  // letter (nothing). 16: only another person's row that day. 17: its insert is refused.
  const auto a11 = C021(11, "2024-03-04 07:00:00", "A"), a11b = C021(11, "2024-03-04 08:00:00", "A");
  const auto a13 = C021(13, "2024-03-05 07:00:00", "A"), p13 = C021(13, "2024-03-05 08:00:00", "P");
  const auto a14 = C021(14, "2024-03-05 07:00:00", "A"), b14 = C021(14, "2024-03-05 08:00:00", "B"),
             r14 = C021(14, "2024-03-05 09:00:00", "R");
  const auto x15 = C021(15, "2024-03-05 07:00:00", "X");
  const auto x99 = C021(99, "2024-03-05 07:00:00", "X");
  const auto a10 = C021(10, "2024-03-05 07:00:00", "A");  // person 10 on another day
  Sim("CREATE TRIGGER refuse BEFORE INSERT ON gpcnout_c021 WHEN NEW.Codigo = '17' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the payroll'); END;");

  config::log.SetLevel(config::LogLevel::Debug);
  ::testing::internal::CaptureStdout();
  auto r = dravik::log::Send(*quelmo_, Dravik());
  const std::string out = ::testing::internal::GetCapturedStdout();
  config::log.SetLevel(config::LogLevel::Error);
  ASSERT_TRUE(r) << r.error().text;

  auto inserted = [&](std::uint32_t person) {
    std::vector<std::int64_t> keys;
    for (const auto& [k, a] : Actions(person))
      if (a == "A") keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(inserted(10).size(), 2u);  // the new one and the row of another day
  EXPECT_FALSE(Actions(11).contains(a11));
  EXPECT_FALSE(Actions(11).contains(a11b));
  EXPECT_EQ(inserted(11).size(), 1u);
  EXPECT_EQ(Actions(13).at(a13), "B");
  EXPECT_EQ(Actions(13).at(p13), "B");
  EXPECT_EQ(inserted(13).size(), 1u);
  EXPECT_FALSE(Actions(14).contains(a14));
  EXPECT_EQ(Actions(14).at(b14), "B");
  EXPECT_EQ(Actions(14).at(r14), "R");
  EXPECT_EQ(Actions(15), (std::map<std::int64_t, std::string>{{x15, "X"}}));
  EXPECT_EQ(Actions(99), (std::map<std::int64_t, std::string>{{x99, "X"}}));
  EXPECT_EQ(Actions(10).at(a10), "A");
  EXPECT_EQ(inserted(16).size(), 1u);
  EXPECT_TRUE(Actions(17).empty());

  // Sent and marked, or left for the next run.
  for (int id : {1, 2, 13, 14, 16}) EXPECT_EQ(Flags(id), (std::pair<std::int64_t, std::int64_t>{1, 1})) << id;
  EXPECT_EQ(Flags(15), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(Flags(17), (std::pair<std::int64_t, std::int64_t>{1, 0}));

  // The inserted values, column by column.
  auto row = payroll_->QueryRow("SELECT * FROM gpcnout_c021 WHERE Codigo = '1'");
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(*row->required<std::int64_t>("CodPersonal"), 10);
  EXPECT_EQ(*row->required<std::int64_t>("FechaEntrada"), Secs("2024-03-04 08:00:00"));
  EXPECT_EQ(*row->required<std::string>("HoraEntrada"), "08:00:00");
  EXPECT_EQ(*row->required<std::int64_t>("FechaSalida"), Secs("2024-03-04 16:30:00"));
  EXPECT_EQ(*row->required<std::string>("HoraSalida"), "16:30:00");
  EXPECT_EQ(*row->required<std::int64_t>("TipoMarcaje"), 5);
  EXPECT_EQ(*row->required<std::string>("Accion"), "A");
  EXPECT_EQ(*row->required<std::string>("Usuario"), "Ana Alonso Blanco");
  EXPECT_EQ(*row->required<std::string>("DNI"), "00000001R");
  EXPECT_EQ(*row->required<std::string>("DescMarcaje"), "Medico");
  EXPECT_EQ(*row->required<std::string>("Centro"), "T1");
  EXPECT_EQ(*row->required<std::string>("CentroAsociado"), "Ventas");
  auto bare = payroll_->QueryRow("SELECT * FROM gpcnout_c021 WHERE Codigo = '13'");
  ASSERT_TRUE(bare) << bare.error().text;
  for (const char* column : {"Usuario", "DNI", "Centro"})
    EXPECT_FALSE(*bare->get<std::string>(column)) << column;  // NULL

  // Totals at Info; no name or identity number in any line.
  EXPECT_THAT(out, HasSubstr("Create Total 5, failed 1"));
  EXPECT_THAT(out, HasSubstr("Delete Total 3"));
  EXPECT_THAT(out, HasSubstr("Update Total 2"));
  EXPECT_THAT(out, HasSubstr("could not send log to GPCNOUT_C021"));
  EXPECT_THAT(out, Not(HasSubstr("00000001R")));
  EXPECT_THAT(out, Not(HasSubstr("Alonso")));
}

// A sent record's row ("1|1|10|2024-03-04 08:00|A": key, Codigo, person, start, Accion) and a
// second verified record of that person and day: the sent one's row stays, whether the day's
// last row is one the system wrote ("A") or one the payroll processed ("P"), and the new record
// joins it.
TEST_F(Exchange, RowsOfRecordsAlreadySentStay) {
  struct Case {
    std::string last;
    int sent, added;  // the outside records: already sent, newly verified
    std::uint32_t person;
    std::string day;
  };
  const Case cases[] = {
      {"A", 1, 20, 10, "2024-03-04"}, {"P", 3, 21, 12, "2024-03-04"},  // fixture record 3 is sent already
  };
  for (const Case& c : cases) {
    Outside("UPDATE registro_cooked SET sended = 1 WHERE id = " + std::to_string(c.sent) + ";\n" +
            "INSERT INTO registro_cooked VALUES (" + std::to_string(c.added) + ", " + std::to_string(c.person) +
            ", 2, '" + c.day + " 17:00:00', '" + c.day + " 18:00:00', 'auto', NULL, NULL, 1, 0, NULL, NULL);\n");
    ASSERT_TRUE(payroll_->Exec(
        "INSERT INTO gpcnout_c021 (Codigo, CodPersonal, FechaEntrada, Accion) VALUES (?, ?, ?, ?)",
        {Value(std::to_string(c.sent)), Value(c.person), Value(Secs(c.day + " 08:00:00")), Value(c.last)}));
  }
  ASSERT_TRUE(dravik::log::Send(*quelmo_, Dravik()));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    auto rows = payroll_->Query("SELECT Codigo, Accion FROM gpcnout_c021 WHERE CodPersonal = ? ORDER BY NumSecuencia",
                                {Value(c.person)});
    ASSERT_TRUE(rows) << rows.error().text;
    std::vector<std::string> got;
    for (const auto& row : *rows)
      got.push_back(*row.required<std::string>("Codigo") + "|" + *row.required<std::string>("Accion"));
    EXPECT_EQ(got, (std::vector<std::string>{std::to_string(c.sent) + "|" + c.last, std::to_string(c.added) + "|A"}));
    EXPECT_EQ(Flags(c.added).second, 1);
    EXPECT_EQ(Flags(c.sent).second, 1);
  }
}

// A request of the payroll.
struct Req {
  std::uint32_t person;
  std::string from, to;  // empty: NULL
  std::uint32_t workcode;
  std::string action;
};

TEST_F(Exchange, GeneratorDecisions) {
  const std::vector<Req> requests = {
      {10, "2024-03-01 00:00:00", "2024-03-01 00:00:00", 5, "A"},      // 1: no cooked rows: a "C" row
      {11, "2024-03-01 00:00:00", "2024-03-01 00:00:00", 5, "B"},      // 2: no cooked rows: a "C" row too
      {12, "2024-03-02 00:00:00", "2024-03-02 00:00:00", 5, "A"},      // 3: first row verified: untouched
      {13, "2024-03-02 00:00:00", "2024-03-02 00:00:00", 5, "A"},      // 4: generated before: untouched
      {14, "2024-03-02 00:00:00", "2024-03-02 00:00:00", 5, "A"},      // 5: two "D" rows, one "C" row
      {15, "2024-03-02 00:00:00", "2024-03-02 00:00:00", 5, "B"},      // 6: one "D" row
      {16, "2024-03-02 00:00:00", "2024-03-02 00:00:00", 5, "X"},      // 7: another letter: pending
      {17, "2024-03-03 00:00:00", "2024-03-05 00:00:00", 5, "A"},      // 8: the 3rd (4th, 5th go to 9)
      {17, "2024-03-04 00:00:00", "2024-03-06 00:00:00", 65534, "A"},  // 9: the 4th to the 6th
      {18, "2024-03-08 00:00:00", "", 5, "A"},                         // 10: up to the clock's day
      {19, "2024-03-05 00:00:00", "2024-03-03 00:00:00", 5, "A"},      // 11: end before start: pending
      {999, "2024-03-01 00:00:00", "2024-03-01 00:00:00", 5, "A"},     // 12: unknown person: pending
      {10, "2024-03-01 00:00:00", "2024-03-01 00:00:00", 777, "A"},    // 13: unknown work code
      {22, "", "2024-03-01 00:00:00", 5, "A"},                         // 14: no start: pending
      {10, "2024-03-07 00:00:00", "2024-03-07 00:00:00", 5, "P"},      // 15: processed before: not read
  };
  for (const Req& q : requests) {
    auto r = payroll_->Exec(
        "INSERT INTO gpcnout_c041 (Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {Value("R" + std::to_string(q.person)), Value(q.person), q.from.empty() ? Value() : Value(Secs(q.from)),
         q.to.empty() ? Value() : Value(Secs(q.to)), Value(q.workcode), Value(q.action)});
    ASSERT_TRUE(r) << r.error().text;
  }
  Outside(
      "INSERT INTO registro_cooked VALUES (30, 12, 1, '2024-03-02 08:00:00', '2024-03-02 15:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (31, 13, 1, '2024-03-02 10:00:00', '2024-03-02 18:00:00', 'manual', NULL, "
      "NULL, 0, 0, '* GENERADOR MORVANTE *', NULL);\n"
      "INSERT INTO registro_cooked VALUES (32, 14, 1, '2024-03-02 08:00:00', '2024-03-02 12:00:00', 'auto', 7, 8, 0, "
      "0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (33, 14, 1, '2024-03-02 13:00:00', '2024-03-02 17:00:00', 'auto', 9, NULL, "
      "NULL, NULL, 'x', NULL);\n"
      "INSERT INTO registro_cooked VALUES (34, 15, 2, '2024-03-02 08:00:00', '2024-03-02 12:00:00', 'auto', NULL, "
      "NULL, 0, 0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (35, 16, 2, '2024-03-02 08:00:00', '2024-03-02 12:00:00', 'auto', NULL, "
      "NULL, 0, 0, NULL, NULL);\n");

  auto processed = dravik::log::Generate(*quelmo_, Dravik());
  ASSERT_TRUE(processed) << processed.error().text;
  std::set<std::uint32_t> ids;
  for (const GeneratorLogData& r : *processed) {
    ids.insert(r.ID);
    EXPECT_EQ(r.Action, "P");
  }
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}));
  auto marked = payroll_->Query("SELECT NumSecuencia, Accion FROM gpcnout_c041 ORDER BY NumSecuencia");
  ASSERT_TRUE(marked);
  for (const auto& row : *marked) {
    const auto id = static_cast<std::uint32_t>(*row.required<std::int64_t>("NumSecuencia"));
    const std::string want = ids.contains(id) || id == 15 ? "P" : requests[id - 1].action;
    EXPECT_EQ(*row.required<std::string>("Accion"), want) << id;
  }

  // The manual rows, column by column.
  auto rows = quelmo_->db().Query(
      "SELECT usuario_id, incidencia_id, ts_inicio, ts_fin, modo_cerrado, registro_raw_inicio, registro_raw_fin, "
      "operacion, cud_ts, cud_usuario, cud_porque, usuario_id_modificado, incidencia_id_modificado, "
      "ts_inicio_modificado, ts_fin_modificado, cooked FROM registro_manual ORDER BY usuario_id, ts_inicio, operacion "
      "DESC");
  ASSERT_TRUE(rows) << rows.error().text;
  auto text = [](const datastore::Row& row, const char* column) -> std::string {
    const Value* v = row.find(column);
    if (v == nullptr || v->is_null()) return "NULL";
    if (auto t = row.get<DateTime>(column); t && *t && v->type() == Value::Type::DateTime)
      return *datastore::FormatDateTime(**t);
    if (auto n = row.get<std::int64_t>(column); n && *n) return std::to_string(**n);
    return *row.required<std::string>(column);
  };
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    std::string line;
    for (const char* c :
         {"usuario_id", "incidencia_id", "ts_inicio", "ts_fin", "modo_cerrado", "registro_raw_inicio",
          "registro_raw_fin", "operacion", "cud_ts", "cud_usuario", "cud_porque", "usuario_id_modificado",
          "incidencia_id_modificado", "ts_inicio_modificado", "ts_fin_modificado", "cooked"})
      line += (line.empty() ? "" : "|") + text(row, c);
    got.push_back(line);
  }
  const std::string kMark = "* GENERADOR MORVANTE *", kNow = "2024-03-10 12:00:00";
  auto created = [&](int user, int workcode, const std::string& day) {
    return std::to_string(user) + "|" + std::to_string(workcode) + "|" + day + " 10:00:00|" + day +
           " 18:00:00|manual|NULL|NULL|C|" + kNow + "|1|" + kMark + "|" + std::to_string(user) + "|" +
           std::to_string(workcode) + "|" + day + " 10:00:00|" + day + " 18:00:00|0";
  };
  const std::vector<std::string> want = {
      created(10, 2, "2024-03-01"),
      created(11, 2, "2024-03-01"),
      "14|1|2024-03-02 08:00:00|2024-03-02 12:00:00|auto|7|8|D|" + kNow + "|1|" + kMark +
          "|14|1|2024-03-02 08:00:00|2024-03-02 12:00:00|0",
      created(14, 2, "2024-03-02"),
      "14|1|2024-03-02 13:00:00|2024-03-02 17:00:00|auto|9|NULL|D|" + kNow + "|1|" + kMark +
          "|14|1|2024-03-02 13:00:00|2024-03-02 17:00:00|0",
      "15|2|2024-03-02 08:00:00|2024-03-02 12:00:00|auto|NULL|NULL|D|" + kNow + "|1|" + kMark +
          "|15|2|2024-03-02 08:00:00|2024-03-02 12:00:00|0",
      created(17, 2, "2024-03-03"),
      created(17, 1, "2024-03-04"),
      created(17, 1, "2024-03-05"),
      created(17, 1, "2024-03-06"),
      created(18, 2, "2024-03-08"),
      created(18, 2, "2024-03-09"),
      created(18, 2, "2024-03-10"),
  };
  EXPECT_EQ(got, want);
}

TEST_F(Exchange, RequestLine) {
  GeneratorLogData r;
  r.ID = 7;
  r.Code = "R7";
  r.User = 10;
  r.From = At("2024-03-01 00:00:00");
  r.Workcode = 5;
  r.Action = "P";
  r.UserID = 10;
  r.WorkcodeID = 2;
  EXPECT_EQ(dravik::log::RequestLine(r),
            "ID=7 Code=R7 User=10 From=2024-03-01T00:00:00Z To= Workcode=5 Action=P UserID=10 WorkcodeID=2");
}

// The real program on a fresh SQLite store, both databases given in the site file.
TEST_F(Exchange, CommandsEndToEnd) {
  Request(10, "2024-03-01");
  auto sent = Command("dravikl");
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err << SiteLog();
  EXPECT_THAT(sent.out, HasSubstr("sent 2 records to the payroll, 0 failed"));
  EXPECT_EQ(Actions(10).size(), 1u);
  EXPECT_EQ(Actions(11).size(), 1u);

  auto generated = Command("dravikg");
  ASSERT_EQ(generated.exit_code, 0) << generated.out << generated.err << SiteLog();
  EXPECT_EQ(generated.out,
            "ID=1 Code=R10 User=10 From=2024-03-01T00:00:00Z To=2024-03-01T00:00:00Z Workcode=5 Action=P UserID=10 "
            "WorkcodeID=2\n");
  auto again = Command("dravikg");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err << SiteLog();
  EXPECT_EQ(again.out, "");

  sim_->Stop();
  auto stopped = Command("dravikl");
  EXPECT_EQ(stopped.exit_code, 1);
  const std::string log = SiteLog();
  EXPECT_THAT(log, HasSubstr(R"("level":"fatal","msg":"could not connect to dravik: can't migrate data: )"));
  EXPECT_THAT(log + stopped.out + stopped.err, Not(HasSubstr("Secret1!")));
  EXPECT_THAT(log + stopped.out + stopped.err, Not(HasSubstr(outside_db_->params().password)));
}

// A refused insert, a cooked record of a person deleted outside and a payroll row without a
// person among good ones: the good ones are sent and marked, each bad one is named at Error, and
// the run counts them and gives 1. The day of the unreadable payroll row waits.
TEST_F(Exchange, SendCountsWhatFailedAndGivesOne) {
  Outside(
      "INSERT INTO registro_cooked VALUES (40, 999, 2, '2024-03-06 09:00:00', '2024-03-06 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"  // no such person
      "INSERT INTO registro_cooked VALUES (41, 13, 2, '2024-03-07 09:00:00', '2024-03-07 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n"  // refused by the payroll
      "INSERT INTO registro_cooked VALUES (42, 14, 2, '2024-03-08 09:00:00', '2024-03-08 17:00:00', 'auto', NULL, "
      "NULL, 1, 0, NULL, NULL);\n");  // a payroll row of its day cannot be read
  Sim("CREATE TRIGGER refuse BEFORE INSERT ON gpcnout_c021 WHEN NEW.Codigo = '41' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the payroll'); END;\n"
      "INSERT INTO gpcnout_c021 (Codigo, CodPersonal, FechaEntrada, Accion) VALUES ('x', NULL, " +
      std::to_string(Secs("2024-03-08 07:00:00")) + ", 'A');");

  auto sent = Command("dravikl");
  EXPECT_EQ(sent.exit_code, 1) << sent.out << sent.err << SiteLog();
  EXPECT_THAT(sent.out, HasSubstr("sent 2 records to the payroll, 4 failed"));
  const std::string log = SiteLog();
  EXPECT_THAT(log, HasSubstr("cannot scan registro_cooked row (registro_cooked id=40): "));
  EXPECT_THAT(log, HasSubstr("could not send log to GPCNOUT_C021: "));
  EXPECT_THAT(log, HasSubstr("cannot scan GPCNOUT_C021 row (GPCNOUT_C021 NumSecuencia="));
  // The fixture's two records went; the three others stay unsent for the next run.
  for (int id : {1, 2}) EXPECT_EQ(Flags(id).second, 1) << id;
  for (int id : {41, 42}) EXPECT_EQ(Flags(id).second, 0) << id;
  EXPECT_TRUE(Actions(13).empty());
  EXPECT_EQ(Actions(14).size(), 0u);
}

// A request without a person among good ones: the others are handled and marked, the bad one is
// named at Error, and the run gives 1 after printing what it handled.
TEST_F(Exchange, GenerateSkipsARequestItCannotReadAndGivesOne) {
  Request(10, "2024-03-01");
  ASSERT_TRUE(payroll_->Exec(
      "INSERT INTO gpcnout_c041 (Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion) VALUES "
      "('R?', NULL, ?, ?, 5, 'A')",
      {Value(Secs("2024-03-01 00:00:00")), Value(Secs("2024-03-01 00:00:00"))}));
  Request(11, "2024-03-01");
  auto generated = Command("dravikg");
  EXPECT_EQ(generated.exit_code, 1) << generated.out << generated.err << SiteLog();
  EXPECT_THAT(generated.out, HasSubstr("ID=1 Code=R10"));
  EXPECT_THAT(generated.out, HasSubstr("ID=3 Code=R11"));
  EXPECT_THAT(SiteLog(), HasSubstr("cannot scan GPCNOUT_C041 row (GPCNOUT_C041 NumSecuencia=2 Codigo=\\\"R?\\\"): "));
  EXPECT_EQ(Marks(), (std::vector<std::string>{"P", "A", "P"}));
  EXPECT_EQ(Manual().size(), 2u);
}

// Outside rows of people and work codes that cannot be read: rows no request names are warned,
// and the run that handled every request gives 0; a request naming one of those people is left
// pending, and only it counts as failed.
TEST_F(Exchange, GenerateBesideUnreadableRowsCountsOnlyItsRequests) {
  Outside(
      "ALTER TABLE usuario MODIFY nombre VARCHAR(100) NULL;\n"
      "ALTER TABLE incidencia MODIFY nombre VARCHAR(100) NULL;\n"
      "INSERT INTO usuario VALUES (30, 'U30', 30, NULL, NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
      "INSERT INTO usuario VALUES (31, 'U31', 31, NULL, NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
      "INSERT INTO usuario VALUES (32, 'U32', 32, NULL, NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
      "INSERT INTO usuario VALUES (33, 'U33', 33, NULL, NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
      "INSERT INTO incidencia VALUES (9, 'W9', NULL, 9, NULL, 1, 0, '#000000', 0);\n");
  site_extra_ = "[log]\nlevel = \"Warn\"\n";
  struct Case {
    std::vector<std::uint32_t> people;  // one request each, in order
    int exit_code;
    std::string summary;  // "" when none is printed
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      {{10}, 0, "", {"P"}},
      {{30, 11}, 1, "handled 1 request of the payroll, 1 failed", {"A", "P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.people.front());
    Sim("DELETE FROM gpcnout_c041");
    for (std::uint32_t person : c.people) Request(person, "2024-03-01");
    auto generated = Command("dravikg");
    EXPECT_EQ(generated.exit_code, c.exit_code) << generated.out << generated.err << SiteLog();
    const std::string printed = generated.out;
    if (c.summary.empty()) {
      EXPECT_THAT(printed, Not(HasSubstr("failed")));
    } else {
      EXPECT_THAT(printed, HasSubstr(c.summary));
    }
    EXPECT_THAT(printed, HasSubstr(" Action=P "));
    const std::string log = SiteLog();
    for (const std::string row : {"usuario id=30", "usuario id=33", "incidencia id=9"}) {
      EXPECT_THAT(log, HasSubstr(R"("level":"warning","msg":"cannot scan )")) << row;
      EXPECT_THAT(log, HasSubstr(row)) << row;
    }
    EXPECT_THAT(log, Not(HasSubstr("rows not handled")));
    // Marks() reads every request of the payroll: the earlier case's were deleted above.
    std::vector<std::string> marks = Marks();
    EXPECT_EQ(marks, c.marks);
  }
}

// A run that ends after writing a request's manual rows and before the payroll marks it (killed
// while the payroll holds the mark back, or the mark refused), then a rerun: every request's rows
// are in the outside database once, and every request is marked once.
TEST_F(Exchange, GenerateAgainAfterAnEndBeforeTheMarkWritesEachRowOnce) {
  Outside(
      "INSERT INTO registro_cooked VALUES (32, 14, 1, '2024-03-02 08:00:00', '2024-03-02 12:00:00', 'auto', 7, 8, 0, "
      "0, NULL, NULL);\n"
      "INSERT INTO registro_cooked VALUES (33, 14, 1, '2024-03-02 13:00:00', '2024-03-02 17:00:00', 'auto', 9, NULL, "
      "NULL, NULL, 'x', NULL);\n");
  Request(10, "2024-03-01");  // one "C" row
  Request(14, "2024-03-02");  // two "D" rows and one "C" row
  const std::multiset<std::string> rows = {"10|2|2024-03-01 10:00:00|C", "14|1|2024-03-02 08:00:00|D",
                                           "14|1|2024-03-02 13:00:00|D", "14|2|2024-03-02 10:00:00|C"};

  for (const std::string end : {"killed", "refused"}) {
    SCOPED_TRACE(end);
    Outside("DELETE FROM registro_manual");
    Sim("UPDATE gpcnout_c041 SET Accion = 'A'");
    if (end == "killed") {
      RestartSim("UPDATE GPCNOUT_C041");
      auto run = fixtures::Process::Start(RUROVE_BINARY, {"quelmo", "dravikg"}, CommandOptions());
      auto held = [&] {
        for (const std::string& line : sim_->Records())
          if (line.find("UPDATE GPCNOUT_C041") != std::string::npos) return true;
        return false;
      };
      for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(held()) << SiteLog();
      EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
      RestartSim();
    } else {
      Sim("CREATE TRIGGER refuse_mark BEFORE UPDATE ON gpcnout_c041 BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
      auto refused = Command("dravikg");
      EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
      EXPECT_THAT(SiteLog(), HasSubstr("could not connect process dravik logs: could not process log GPCNOUT_C041"));
      Sim("DROP TRIGGER refuse_mark");
    }
    EXPECT_EQ(Manual(), rows) << "written before the mark";
    EXPECT_EQ(Marks(), (std::vector<std::string>{"A", "A"}));

    auto again = Command("dravikg");
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err << SiteLog();
    EXPECT_EQ(Manual(), rows);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"P", "P"}));
  }
}

// The outside database refusing every write after the reads (as when it stops midway): the
// payroll takes the records, their "sended" marks fail, and `dravikl` counts each and gives 1;
// once the database takes writes again, a run marks them and the payroll holds each record once.
// `dravikg` whose rows cannot be written leaves its request pending, counts it and gives 1.
TEST_F(Exchange, WritesRefusedOutsideAreCountedAndGiveOne) {
  Outside(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE ON registro_cooked FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'the database went away'");
  auto sent = Command("dravikl");
  EXPECT_EQ(sent.exit_code, 1) << sent.out << sent.err << SiteLog();
  EXPECT_THAT(sent.out, HasSubstr("sent 2 records to the payroll, 2 failed"));
  EXPECT_THAT(SiteLog(), HasSubstr("could not update registro_cooked: "));
  for (int id : {1, 2}) EXPECT_NE(Flags(id).second, 1) << id;
  Outside("DROP TRIGGER refuse_mark");
  auto again = Command("dravikl");
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err << SiteLog();
  for (int id : {1, 2}) EXPECT_EQ(Flags(id).second, 1) << id;
  EXPECT_EQ(Actions(10).size(), 1u);
  EXPECT_EQ(Actions(11).size(), 1u);

  Request(10, "2024-03-01");
  Outside(
      "CREATE TRIGGER refuse_manual BEFORE INSERT ON registro_manual FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'the database went away'");
  auto generated = Command("dravikg");
  EXPECT_EQ(generated.exit_code, 1) << generated.out << generated.err << SiteLog();
  EXPECT_THAT(generated.out, HasSubstr("handled 0 requests of the payroll, 1 failed"));
  EXPECT_THAT(SiteLog(), HasSubstr("1 request left pending"));
  EXPECT_EQ(Marks(), (std::vector<std::string>{"A"}));
  Outside("DROP TRIGGER refuse_manual");
  generated = Command("dravikg");
  EXPECT_EQ(generated.exit_code, 0) << generated.out << generated.err << SiteLog();
  EXPECT_THAT(generated.out, Not(HasSubstr("failed")));
  EXPECT_EQ(Marks(), (std::vector<std::string>{"P"}));
}

}  // namespace
