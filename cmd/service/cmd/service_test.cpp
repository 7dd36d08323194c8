/*
 * Drives SystemdManager, the quoting and time-span helpers and the service command actions against
 * a temporary unit folder, with a shell script in place of systemctl. The fixture writes the
 * script and a sample configuration; a test sets the script's answers through small files in the
 * same folder, calls the manager or an action, then compares the unit file and the recorded calls.
 * Recorded calls are compared as one whole string, so an added, dropped or reordered systemctl
 * call fails a test. Since all state is on disk, calls made in a forked child can be checked by
 * the parent. The remaining tests are tables of inputs and expected results for functions that run
 * no systemctl.
 */
#include "cmd/service/cmd/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/service_systemd.h"
#include "datastore/connectparams.h"
#include "pkg/config/settings.h"
#include "tests/fixtures/tempdir.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here; tests that care ask fs::exists as well.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary unit folder and a stand-in for systemctl that appends each call to `calls`, fails
// the verbs that have a fail-<verb> file (printing its content), answers is-active with the
// lines of `states` one call at a time (the last one repeating; "inactive" without the file) and
// show with the content of `show`.
class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "units");
    // The folder's path is written into the script between single quotes, so the script finds its
    // files whatever directory it is started from.
    const std::string d = dir_.string();
    fs::path script = dir_ / "systemctl";
    // The temporary stream closes the script at the end of this statement, before anything runs
    // it. The script records a call before it looks for a fail file, so refused calls are in the
    // record too. Like systemctl, is-active prints the state and exits with 3 for anything but
    // "active", so a caller has to take that exit status as an answer and not as a failure.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "d='" << d << "'\n"
                          << R"SH(verb="$1"
{ printf '%s' "$1"; shift; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$d/calls"
if [ -f "$d/fail-$verb" ]; then cat "$d/fail-$verb" >&2; exit 1; fi
case "$verb" in
  is-active)
    state=inactive
    if [ -f "$d/states" ]; then
      state=$(head -n 1 "$d/states")
      if [ "$(wc -l < "$d/states")" -gt 1 ]; then
        tail -n +2 "$d/states" > "$d/states.next" && mv "$d/states.next" "$d/states"
      fi
    fi
    echo "$state"
    [ "$state" = active ] || exit 3 ;;
  show) cat "$d/show" 2>/dev/null ;;
esac
exit 0
)SH";
    fs::permissions(script, fs::perms::owner_all);
    // The manager keeps its own copy of these settings, so a test that changes them must do so
    // before it builds the manager.
    settings_.unit_dir = (dir_ / "units").string();
    settings_.systemctl = script.string();

    config_.name = "Rurove";
    config_.display_name = "Pelorin Rurove";
    config_.description = "Pelorin Rurove identity server";
    config_.executable = "/opt/rurove/bin/rurove";
    config_.arguments = {"run", "--config=/etc/kelda/site.toml", "--level=Debug"};
    config_.dependencies = {"network-online.target"};
  }

  // Every line needs its newline, because the script counts newlines to decide whether to move on.
  // With "active\ninactive\n" the first call sees two lines, answers "active" and drops it; later
  // calls see one line and keep answering "inactive".
  void states(const std::string& lines) { std::ofstream(dir_ / "states") << lines; }
  // The file stays for the rest of the test, so every later call of that verb fails as well.
  void fail(const std::string& verb, const std::string& text) { std::ofstream(dir_ / ("fail-" + verb)) << text; }
  std::string calls() const { return slurp(dir_ / "calls"); }
  // Removing the file, rather than emptying it, lets a later fs::exists tell whether systemctl was
  // called at all.
  void clearCalls() const { fs::remove(dir_ / "calls"); }
  fs::path unit() const { return dir_ / "units" / "Rurove.service"; }

  // Must stay declared before dir_, which is initialised from it: members are initialised in the
  // order of their declaration.
  fixtures::TempDir tmp_{"service_test"};
  const fs::path dir_ = tmp_.path();
  SystemdSettings settings_;
  ServiceConfig config_;
};

// The exact unit text for the configuration made in SetUp, compared byte for byte. The description
// becomes the leading comment and the display name becomes Description=, while the one dependency
// appears under both Wants= and After=: the first pulls it in, the second sets the order.
const char* const kUnit =
    "# Pelorin Rurove identity server\n"
    "[Unit]\n"
    "Description=Pelorin Rurove\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/rurove/bin/rurove\" \"run\" \"--config=/etc/kelda/site.toml\" \"--level=Debug\"\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "SyslogIdentifier=Rurove\n"
    "LimitNOFILE=65536\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST_F(Systemd, InstallWritesTheUnitReloadsAndEnables) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  EXPECT_EQ(slurp(unit()), kUnit);
  // Mode 0644: the owner may write, everyone may read, and nobody may execute.
  EXPECT_EQ(fs::status(unit()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(calls(), "daemon-reload\nenable Rurove.service\n");

  // With the record cleared, the missing calls file below proves that the second install is
  // refused before systemctl is run, and the unit text is unchanged.
  clearCalls();
  auto again = manager.Install(config_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "service Rurove already exists");
  EXPECT_EQ(slurp(unit()), kUnit);
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(Systemd, InstallThatCannotEnableIsUndone) {
  fail("enable", "Failed to enable unit: Access denied\n");
  SystemdManager manager(settings_);
  auto installed = manager.Install(config_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().fault, ServiceFault::Failed);
  // The error joins the command line, the exit status and what systemctl wrote to stderr, without
  // the trailing newline.
  EXPECT_EQ(installed.error().text,
            "systemctl enable Rurove.service: exit status 1: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(unit()));
  // The second daemon-reload belongs to the undoing: systemd has already loaded the unit once and
  // must read the folder again to forget it.
  EXPECT_EQ(calls(), "daemon-reload\nenable Rurove.service\ndaemon-reload\n");
}

TEST_F(Systemd, NotInstalled) {
  SystemdManager manager(settings_);
  // The braces make all three calls, in this order, before the first result is checked.
  for (auto result : {manager.Uninstall(config_), manager.Start(config_), manager.Stop(config_)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, ServiceFault::NotInstalled);
    EXPECT_EQ(result.error().text, "service Rurove is not installed");
  }
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(Systemd, UninstallDisablesRemovesAndReloads) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  ASSERT_TRUE(manager.Uninstall(config_));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(calls(), "disable Rurove.service\ndaemon-reload\n");

  // A refused disable keeps the unit.
  ASSERT_TRUE(manager.Install(config_));
  fail("disable", "Access denied");
  auto removed = manager.Uninstall(config_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "systemctl disable Rurove.service: exit status 1: Access denied");
  EXPECT_TRUE(fs::exists(unit()));
}

TEST_F(Systemd, StartAsksWithoutWaiting) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  states("inactive\n");
  ASSERT_TRUE(manager.Start(config_));
  // A single is-active comes before the request and none after it: --no-block only queues the job,
  // and Start does not look whether the service came up.
  EXPECT_EQ(calls(), "is-active Rurove.service\nstart --no-block Rurove.service\n");

  clearCalls();
  states("active\n");
  auto again = manager.Start(config_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "service Rurove is already running");
  EXPECT_EQ(calls(), "is-active Rurove.service\n");
}

TEST_F(Systemd, StopPollsUntilStopped) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  // Read as 90000 ms; with the default extra of 100 ms the wait could last 90100 ms, but the
  // states below end it after three polls.
  std::ofstream(dir_ / "show") << "1min 30s\n";
  // The first state answers the check made before the stop request, the other three answer the
  // polls. "deactivating" counts as not yet stopped, so polling goes on until "inactive".
  states("active\ndeactivating\ndeactivating\ninactive\n");
  ASSERT_TRUE(manager.Stop(config_));
  EXPECT_EQ(calls(),
            "is-active Rurove.service\n"
            "stop --no-block Rurove.service\n"
            "show --property=TimeoutStopUSec --value Rurove.service\n"
            "is-active Rurove.service\n"
            "is-active Rurove.service\n"
            "is-active Rurove.service\n");
}

TEST_F(Systemd, StopGivesUpAtTheTimeLimitWithoutError) {
  // A set time-out replaces the unit's own, which is why no show call is expected below. Even with
  // a limit of zero the state is polled once after the request, and running out of time is still a
  // success.
  settings_.stop_timeout = milliseconds(0);
  settings_.extra = milliseconds(0);
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  states("active\n");  // never stops
  ASSERT_TRUE(manager.Stop(config_));
  EXPECT_EQ(calls(), "is-active Rurove.service\nstop --no-block Rurove.service\nis-active Rurove.service\n");
}

TEST_F(Systemd, StopReportsTheRequestsOwnFailure) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));

  states("inactive\n");
  auto notRunning = manager.Stop(config_);
  ASSERT_FALSE(notRunning);
  // This fault is kept apart from Failed because the stop action passes over a service that is not
  // running but ends the process on a refusal.
  EXPECT_EQ(notRunning.error().fault, ServiceFault::NotRunning);
  EXPECT_EQ(notRunning.error().text, "service Rurove is not running");

  states("active\n");
  fail("stop", "Access denied");
  auto refused = manager.Stop(config_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, ServiceFault::Failed);
  EXPECT_EQ(refused.error().text, "systemctl stop --no-block Rurove.service: exit status 1: Access denied");

  // The unit is still installed, so Stop gets as far as its first is-active. A program that cannot
  // be started must show up as an error there and not be taken for a service that is not running.
  settings_.systemctl = (dir_ / "missing").string();
  auto missing = SystemdManager(settings_).Stop(config_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot run " + settings_.systemctl + ": No such file or directory");
}

TEST_F(Systemd, NamesThatCannotNameAUnitAreRefused) {
  SystemdManager manager(settings_);
  // In turn: empty, a path out of the folder, a space, a slash, a leading dot, and a trailing "@",
  // which systemd reads as a template.
  for (std::string name : {"", "../evil", "a b", "x/y", ".hidden", "tmpl@"}) {
    config_.name = name;
    auto installed = manager.Install(config_);
    ASSERT_FALSE(installed) << name;
    EXPECT_EQ(installed.error().text, CheckServiceConfig(config_).error().text);
  }
  config_.name = "";
  EXPECT_EQ(CheckServiceConfig(config_).error().text, "service name is empty");
  EXPECT_TRUE(fs::is_empty(dir_ / "units"));
}

TEST(SystemdQuote, UnitFileRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"run", R"("run")"},
      {"", R"("")"},
      {"/srv/my site/app.toml", R"("/srv/my site/app.toml")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"100%", R"("100%%")"},
      {"$HOME and ${PATH}", R"("$$HOME and $${PATH}")"},
      {";", R"(";")"},
      {"it's", R"("it's")"},
      {"two\nlines\tand\x01", R"("two\nlines\tand\x01")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.in), c.out) << c.in;

  ServiceConfig config;
  config.name = "Rurove";
  // The newline must become a space, otherwise "Injected=1" would stand on a line of its own and
  // be read as a setting; the "%" is doubled as in arguments.
  config.display_name = "100% up\nInjected=1";
  config.executable = "/opt/a b/rurove";
  config.arguments = {"run", "--config=/srv/$site/app.toml"};
  std::string text = UnitText(config);
  EXPECT_NE(text.find("Description=100%% up Injected=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/a b/rurove\" \"run\" \"--config=/srv/$$site/app.toml\"\n"), std::string::npos)
      << text;
  // Without dependencies the line is left out altogether, not written empty.
  EXPECT_EQ(text.find("Wants="), std::string::npos) << text;
}

TEST(ParseTimespan, SystemdForms) {
  struct Case {
    std::string in;
    std::optional<long long> ms;
  };
  // A bare number counts as seconds, so "90" gives 90000, and parts add up with or without a space
  // between them. "100us" is readable but shorter than a millisecond, so it gives 0 and not
  // nothing.
  const Case cases[] = {
      {"20s", 20000},     {"1min 30s", 90000},
      {"1min30s", 90000}, {"500ms", 500},
      {"1.5s", 1500},     {"90", 90000},
      {"2h", 7200000},    {"100us", 0},
      {" 5s ", 5000},     {"infinity", std::nullopt},
      {"", std::nullopt}, {"5 parsecs", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTimespan(c.in);
    // Tests whether a value is expected, not whether it is nonzero, so the expected 0 of "100us"
    // is compared as a value.
    if (c.ms) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->count(), *c.ms) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

// The database server comes before the service only where the store is a MariaDB of this machine.
TEST(ServiceDependencies, TheNetworkAndALocalDatabase) {
  struct Case {
    std::string driver, host, socket;
    bool database;
  };
  // A socket makes the database local even beside a remote host name, and an empty host counts as
  // local too. Addresses in 127.* are local, but "127.example" is a host name, so matching the
  // prefix alone would be wrong.
  const Case cases[] = {
      {"sqlite3", "", "", false},
      {"mysql", "127.0.0.1", "", true},
      {"mysql", "", "", true},
      {"mysql", "localhost", "", true},
      {"mysql", "::1", "", true},
      {"mysql", "[::1]", "", true},
      {"mysql", "127.0.1.1", "", true},
      {"mysql", "db.example", "/run/mysqld/mysqld.sock", true},
      {"mysql", "10.0.0.20", "", false},
      {"mysql", "db.example", "", false},
      {"mysql", "127.example", "", false},
  };
  for (const auto& c : cases) {
    datastore::ConnectParams store;
    store.driver = c.driver;
    store.host = c.host;
    store.socket = c.socket;
    // The vectors are compared in order, so the network target has to come first.
    std::vector<std::string> want{"network-online.target"};
    if (c.database) want.push_back("mariadb.service");
    EXPECT_EQ(ServiceDependencies(store), want) << c.driver << " " << c.host << " " << c.socket;
  }
}

TEST(InstallArguments, RunPositionalsThenGivenFlagsByLongName) {
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> want;
  };
  // The command words give way to "run"; positionals follow, then the flags in the order config,
  // level, terminal, however they were typed. A relative config path is joined to the working
  // directory and normalised, so "./a/../app.toml" becomes /work/dir/app.toml. "-t" takes no value
  // from the next word, which leaves "one" a positional, and an empty "--level=" is kept as given.
  const Case cases[] = {
      {{"service", "install"}, {"run"}},
      {{"svc", "install", "-c", "site/app.toml", "--level", "Debug"},
       {"run", "--config=/work/dir/site/app.toml", "--level=Debug"}},
      {{"service", "install", "--terminal=false", "-l", "Debug", "-c", "./a/../app.toml"},
       {"run", "--config=/work/dir/app.toml", "--level=Debug", "--terminal=false"}},
      {{"s", "install", "-t", "one", "two"}, {"run", "one", "two", "--terminal=true"}},
      {{"service", "install", "--config=/etc/app.toml", "--level="}, {"run", "--config=/etc/app.toml", "--level="}},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.line);
    ASSERT_EQ(parsed.error, "") << ::testing::PrintToString(c.line);
    EXPECT_EQ(InstallArguments(parsed, "/work/dir"), c.want) << ::testing::PrintToString(c.line);
  }
}

// The command actions end the process on failure, so those cases run in a child process; what
// the stand-in recorded stays on disk for the parent to read.
class Actions : public Systemd {
 protected:
  void SetUp() override {
    Systemd::SetUp();
    // Forked where the statement runs, so the child works in this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The actions take the service's name from these globals. It has to equal config_.name, so
    // that a unit installed through config_ is the one the actions work on; setting it for each
    // test also undoes the test that empties it.
    config::vendor_settings.product_name = "Rurove";
    config::vendor_settings.product_display_name = "Pelorin Rurove";
    config::vendor_settings.product_description = "Pelorin Rurove identity server";
    // This test process may itself run under systemd; the stop action must not take it for the
    // service's own process.
    if (const char* id = std::getenv("INVOCATION_ID")) saved_id_ = id;
    unsetenv("INVOCATION_ID");
  }
  void TearDown() override {
    // Put back only if it was set before, so that an unset variable does not come back as an empty
    // one.
    if (saved_id_) setenv("INVOCATION_ID", saved_id_->c_str(), 1);
    Systemd::TearDown();
  }
  std::optional<std::string> saved_id_;
};

TEST_F(Actions, InstallRegistersThisProgramWithTheGivenFlags) {
  SystemdManager manager(settings_);
  Parsed parsed = Parse({"service", "install", "extra", "-c", "site.toml", "--level", "Debug"});
  ASSERT_EQ(InstallService(manager, parsed), 0);
  std::string exe = *ExecutablePath();
  // The relative "site.toml" has to be stored with its full path, because the service will not be
  // started from this directory.
  std::string cwd = fs::current_path().string();
  std::string text = slurp(unit());
  EXPECT_NE(text.find("ExecStart=" + SystemdQuote(exe) + " \"run\" \"extra\" " +
                      SystemdQuote("--config=" + cwd + "/site.toml") + " \"--level=Debug\"\n"),
            std::string::npos)
      << text;
  // The line break straight after the target shows that no database server was added as a
  // dependency.
  EXPECT_NE(text.find("Wants=network-online.target\nAfter=network-online.target\n"), std::string::npos) << text;
  EXPECT_EQ(calls(), "daemon-reload\nenable Rurove.service\n");

  // Installing again fails the command.
  EXPECT_EXIT(InstallService(manager, parsed), ::testing::ExitedWithCode(1), "");
}

TEST_F(Actions, ServiceNameMustBeUsable) {
  config::vendor_settings.product_name = "";
  SystemdManager manager(settings_);
  EXPECT_EXIT(StartService(manager, Parse({"service", "start"})), ::testing::ExitedWithCode(1), "");
  // The child shares this folder, so a call it made would have left the file here: the empty name
  // is refused before systemctl is run.
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(Actions, RemoveStopsFirstAndFailsWhenNotInstalled) {
  SystemdManager manager(settings_);
  EXPECT_EXIT(RemoveService(manager, Parse({"service", "remove"})), ::testing::ExitedWithCode(1), "");

  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  states("inactive\n");  // not running: removed all the same
  EXPECT_EQ(RemoveService(manager, Parse({"service", "remove"})), 0);
  EXPECT_FALSE(fs::exists(unit()));
  // The lone is-active is the stop step finding nothing to stop; removal then goes on with disable
  // and the reload.
  EXPECT_EQ(calls(), "is-active Rurove.service\ndisable Rurove.service\ndaemon-reload\n");
}

TEST_F(Actions, StopIgnoresAServiceThatIsNotRunningButNotARefusal) {
  SystemdManager manager(settings_);
  // A unit that does not exist and one that is not running both count as already stopped and give
  // 0; only the refused request below exits with 1.
  EXPECT_EQ(StopService(manager, Parse({"service", "stop"})), 0);  // not installed
  ASSERT_TRUE(manager.Install(config_));
  states("inactive\n");
  EXPECT_EQ(StopService(manager, Parse({"service", "stop"})), 0);
  states("active\n");
  fail("stop", "Access denied");
  EXPECT_EXIT(StopService(manager, Parse({"service", "stop"})), ::testing::ExitedWithCode(1), "");
}

TEST_F(Actions, RestartOfAServiceNotRunningStartsNothing) {
  SystemdManager manager(settings_);
  ASSERT_TRUE(manager.Install(config_));
  clearCalls();
  states("inactive\n");
  // The stop half fails on a service that is not running, and that ends the command before the
  // start half.
  EXPECT_EXIT(RestartService(manager, Parse({"service", "restart"})), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(calls(), "is-active Rurove.service\n");

  clearCalls();
  states("active\ninactive\n");
  EXPECT_EQ(RestartService(manager, Parse({"service", "restart"})), 0);
  EXPECT_EQ(calls(),
            "is-active Rurove.service\nstop --no-block Rurove.service\n"
            "show --property=TimeoutStopUSec --value Rurove.service\nis-active Rurove.service\n"
            "is-active Rurove.service\nstart --no-block Rurove.service\n");
}

}  // namespace
}  // namespace cmd
