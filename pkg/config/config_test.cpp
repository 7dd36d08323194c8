/*
 * Drives the layered configuration loader, and the start-up sequence built on it, with real TOML
 * text and real folders. The fixture fills a Layers value that points into a temporary folder; a
 * test writes the site, working-directory or --config file it needs, runs LoadLayers or
 * NewContext, and then looks at the reader, the folder settings, the process-wide records or the
 * collected warnings. The server, vendor and ssl records and the log hooks outlive a test, so
 * SetUp puts them back, while the data folder stays the same for the whole process. The boxes have
 * to be loaded before the built-in layer can be looked up. A separate test at the end resolves
 * secrets given as plain text, by environment variable or by file.
 */
#include "pkg/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/startup.h"
#include "tests/fixtures/tempdir.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Shared by the tests of this process and emptied in SetUp. A test that loads more than once sees
// the messages of those loads added up, in the order they came.
std::vector<std::string> warnings;

// Copies the text, since the view need not stay valid once the hook has returned.
void collectWarn(std::string_view message) { warnings.emplace_back(message); }

// The data folder of every test in this process. Start-up opens the process's one store, so
// each later start-up must find it on the same database.
const fs::path& processData() {
  // Kept to the end: the exit handler below removes it.
  static const fixtures::TempDir* dir = new fixtures::TempDir("config_test_data");
  // As the initialiser of a static this runs once, on the first call and after dir is set. The
  // lambda captures nothing, which lets it turn into the plain function pointer atexit takes, and
  // it can still name dir because dir is static.
  static const bool cleanup = std::atexit([] { delete dir; }) == 0;
  (void)cleanup;
  return dir->path();
}

// Replaces what the file held. The stream is a temporary, so the text is flushed and the file
// closed at the end of the statement, before a loader opens it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A brand layer whose folders lie in a temporary folder, the real built-in layer, and the
// working-directory file in that folder too.
class Layered : public ::testing::Test {
 protected:
  // The order counts: the boxes are loaded before the default one is looked up, and both layer
  // texts are complete before layers_ is set from them. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_TRUE(LoadBoxes());
    defaults_ = std::string(*GetConfigBox("default").Find("conf/app.toml"));
    // The smallest brand layer that loads: a vendor name to recognise it by, and the folder
    // section of the platform the test runs on. Without that section the load stops, as the
    // Failures test shows.
    brand_ = "[vendor]\nvendor = \"Test\"\n[path." + std::string(Platform) + "]\n" + folders("");
    layers_.defaults = defaults_;
    layers_.brand = brand_;
    // Only the path is set here. The file exists in just those tests that write it, and its
    // absence is a normal case.
    layers_.working_dir_file = (root_ / "wd" / "app.toml").string();
    warnings.clear();
    // Just the warning hook is set. Notices about unknown keys do not arrive here; the tests for
    // them capture standard output.
    SetLogHooks(LogHooks{nullptr, &collectWarn, nullptr});
    // NewContext decodes into these process-wide records. Cleared, they cannot let a check pass on
    // values that an earlier test loaded.
    server_settings = {};
    vendor_settings = {};
    ssl_settings = {};
  }
  // Takes the hooks off again, so that log lines written after the test do not land in the list of
  // a test that has ended.
  void TearDown() override { SetLogHooks(LogHooks{}); }

  // The five folder keys under root_/<prefix>.
  std::string folders(std::string_view prefix) const {
    // An empty prefix gives root_ with a separator at its end, and adding conf then gives
    // root_/conf with no doubled slash; the prefix elsewhere gives root_/elsewhere/conf. The data
    // key is the exception: it ignores the prefix and names the folder shared by the process.
    fs::path base = root_ / prefix;
    return "config = \"" + (base / "conf").string() + "\"\nsslCert = \"" + (base / "certs").string() +
           "\"\nsslKey = \"" + (base / "keys").string() + "\"\nlog = \"" + (base / "log").string() + "\"\ndata = \"" +
           processData().string() + "\"\n";
  }

  // Layer 3 is looked for as app.toml in the config folder that the brand layer names, which
  // folders("") sets to root_/conf.
  std::string siteFile() const { return (root_ / "conf" / "app.toml").string(); }

  // The case tables load into the same reader_ and paths_ again and again and count on a load to
  // start over: one case leaves server.address at "site", and the next expects the built-in
  // address again.
  Result<void> load() { return LoadLayers(layers_, reader_, paths_); }

  // A Get that fails marks the test as failed, but the helper goes on and returns what it has,
  // because an ASSERT cannot be used in a function that returns a value.
  std::string text(std::string_view key) {
    std::string out;
    EXPECT_TRUE(reader_.Get(key, &out));
    return out;
  }

  // Has to stand before root_, whose initialiser reads it, because members are built in the order
  // they are declared. A fresh fixture object for each test means a folder of its own for each
  // test.
  fixtures::TempDir tmp_{"config_test"};
  const fs::path root_ = tmp_.path();
  // Members rather than locals of SetUp, and declared before layers_, so that the texts are there
  // for as long as the layers set from them.
  std::string defaults_, brand_;
  Layers layers_;
  Reader reader_;
  PathSettings paths_;
};

// The site file and the working folder's are optional: their absence is no warning, while one
// that is there and cannot be read or parsed is warned of and skipped.
TEST_F(Layered, WithoutSiteAndWorkingDirFilesNoWarning) {
  ASSERT_TRUE(load());
  // Compared with an empty list, and not just tested for being empty, so that a failure prints the
  // unexpected messages.
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(text("server.address"), "0.0.0.0");
  EXPECT_EQ(text("vendor.vendor"), "Test");
  EXPECT_EQ(paths_.config, (root_ / "conf").string());
  // Nothing in the test has made conf, certs, keys or log, so finding them here shows that the
  // load itself creates the folders.
  for (auto* folder : {&paths_.config, &paths_.ssl_cert, &paths_.ssl_key, &paths_.log, &paths_.data})
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  EXPECT_FALSE(paths_.executable.empty());

  // A folder can be opened for reading on Linux and only the read fails, so the warning below says
  // "read" and not "open". A path with nothing at it would have been skipped without a word.
  fs::create_directories(siteFile());  // there, and no file to read
  write(layers_.working_dir_file, "[server\n");
  ASSERT_TRUE(load());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "cannot load config: read " + siteFile() + ": Is a directory");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "begins with". What the parser says after the line number is left open.
  EXPECT_EQ(warnings[1].rfind("cannot load config: " + layers_.working_dir_file + ": line 1", 0), 0u) << warnings[1];
}

TEST_F(Layered, MissingConfigFileStopsStartUp) {
  // The file is named but not written. Unlike the two optional files, one that is given by
  // --config must open, or the load fails as a whole.
  layers_.config_file = (root_ / "nope.toml").string();
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "cannot load config: open " + layers_.config_file + ": No such file or directory");
}

// A case gives the texts of up to three files and the value one key must have afterwards. An empty
// text means that the file is not written at all, so the layer is absent and not merely empty.
TEST_F(Layered, LayerEdgeCases) {
  struct Case {
    const char* name;
    std::string_view site;         // layer 3
    std::string_view working_dir;  // layer 4
    std::string_view config;       // layer 5
    std::string_view key;
    std::string want;
  };
  // The first two cases differ only in the quotes: true as a TOML boolean leaves the built-in
  // "false" in place, while the text "true" counts. In the "key by key" cases three files each set
  // another key below server. The address from the site file and port 8443 from the working folder
  // both survive, which they would not if a later [server] table replaced the earlier one whole.
  const Case cases[] = {
      {"unquoted boolean is dropped", "[server.http]\nenable = true", "", "", "server.http.enable", "false"},
      {"quoted text enables", "[server.http]\nenable = \"true\"", "", "", "server.http.enable", "true"},
      {"upper-case section and key", "[SERVER]\nADDRESS = \"10.1.1.1\"", "", "", "server.address", "10.1.1.1"},
      {"working dir over site", "[server]\naddress = \"site\"", "[server]\naddress = \"wd\"", "", "server.address",
       "wd"},
      {"--config over both", "[server]\naddress = \"site\"", "[server]\naddress = \"wd\"",
       "[server]\naddress = \"cli\"", "server.address", "cli"},
      {"key by key", "[server]\naddress = \"site\"", "[server.https]\nport = \"8443\"",
       "[server.http]\nport = \"8080\"", "server.address", "site"},
      {"key by key, working dir", "[server]\naddress = \"site\"", "[server.https]\nport = \"8443\"",
       "[server.http]\nport = \"8080\"", "server.https.port", "8443"},
      {"site file that does not parse is skipped", "[server\naddress = \"x\"", "", "", "server.address", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    // Files left by the case before would be read as layers of this one. Both calls do nothing
    // when there is nothing to remove, as in the first pass.
    fs::remove_all(root_ / "wd");
    fs::remove(siteFile());
    if (!c.site.empty()) write(siteFile(), c.site);
    if (!c.working_dir.empty()) write(layers_.working_dir_file, c.working_dir);
    layers_.config_file.clear();
    if (!c.config.empty()) {
      layers_.config_file = (root_ / "cli.conf").string();  // any extension is read as TOML
      write(layers_.config_file, c.config);
    }
    auto loaded = load();
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds success.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
    EXPECT_EQ(text(c.key), c.want) << c.name;
  }
}

// A key that no built-in layer has and the program does not read (a misspelt key) is named with
// its file; a known key in any case, and the keys no layer gives, are not.
TEST_F(Layered, AnUnknownKeyIsNamedWithItsFile) {
  // The section holds a misspelt key and the right one in capitals, so the test can tell being
  // ignored from being folded to lower case. token_key and ssl.authKey are known to the program
  // although the built-in layers do not set them.
  write(
      siteFile(),
      "[server]\naddres = \"10.1.1.1\"\nADDRESS = \"10.1.1.2\"\ntoken_key = \"x\"\n[plugins.quelmo]\nhots = \"db\"\n");
  layers_.config_file = (root_ / "cli.toml").string();
  write(layers_.config_file, "[ssl]\nauthKey = \"k\"\n[databse]\ntype = 2\n");
  ::testing::internal::CaptureStdout();
  // The result is checked only after the capture has ended. An ASSERT that returned earlier would
  // leave standard output captured for the tests that follow.
  auto loaded = load();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded) << loaded.error().text;
  // The order is part of the check: the site file comes before the --config file, and within the
  // site file plugins comes before server although it was written after it. Since the whole output
  // is compared, a notice about one of the known keys would fail the test too.
  EXPECT_EQ(out, "config: key plugins.quelmo.hots in " + siteFile() + ": no such key, the key is ignored\n" +
                     "config: key server.addres in " + siteFile() + ": no such key, the key is ignored\n" +
                     "config: key databse.type in " + layers_.config_file + ": no such key, the key is ignored\n");
  // The value under the misspelt key has not found its way into the right one.
  EXPECT_EQ(text("server.address"), "10.1.1.2");
}

// A file read as two layers (the working folder is the configuration folder, and --config names
// the same file once more) names its misspelt key once.
TEST_F(Layered, AFileReadAsTwoLayersNamesItsUnknownKeyOnce) {
  write(siteFile(), "[server]\naddres = \"10.1.1.1\"\n");
  layers_.working_dir_file = siteFile();
  // The added "." makes this path another text for the same file, so comparing the path texts
  // would not be enough to notice the repetition. The notice shows the path as the site layer has
  // it.
  layers_.config_file = (root_ / "conf" / "." / "app.toml").string();
  ::testing::internal::CaptureStdout();
  auto loaded = load();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(out, "config: key server.addres in " + siteFile() + ": no such key, the key is ignored\n");
}

// A list counts as one value in the merge: the site file's list takes the place of the built-in
// one and is not added to it. The other [log] keys are not in the site file and keep their
// built-in values.
TEST_F(Layered, ModeListReplacedWhole) {
  write(siteFile(), "[log]\nmode = [\"console\"]");
  ASSERT_TRUE(load());
  LogSettings log;
  ASSERT_TRUE(Decode(reader_, log));
  EXPECT_EQ(log.mode, std::vector<std::string>{"console"});
  EXPECT_EQ(log.level, "Error");
  EXPECT_EQ(log.file.file_name, "error.log");
  EXPECT_EQ(log.file.max_size, 10);
  EXPECT_EQ(log.file.max_age, 730);
  EXPECT_TRUE(log.file.compress);
}

TEST_F(Layered, Failures) {
  struct Case {
    const char* name;
    std::string brand;
    std::string config;  // layer 5
    std::string want_prefix;
  };
  // A brand layer without a usable platform section stops the load at the built-in folders, hence
  // "internal paths". The empty data folder comes from layer 5, when the brand's own folders have
  // already been accepted, hence "custom paths". The last case has the platform's name as a plain
  // text below [path], and that counts as having no section.
  const Case cases[] = {
      {"brand without the platform folders", "[vendor]\nvendor = \"x\"\n", "",
       "cannot config internal paths: no config for " + std::string(Platform)},
      {"brand layer that does not parse", "[vendor\n", "",
       "cannot load config: " + std::string(Brand) + "/conf/app.toml: line 1"},
      {"empty data folder", brand_, "[path." + std::string(Platform) + "]\ndata = \"\"",
       "cannot config custom paths: can't create path: "},
      {"--config that does not parse", brand_, "[x\n", "cannot load config: "},
      {"folder section that is not a table", "[path]\n" + std::string(Platform) + " = \"x\"\n", "",
       "cannot config internal paths: no config for " + std::string(Platform)},
  };
  for (const auto& c : cases) {
    layers_.brand = c.brand;
    layers_.config_file.clear();
    if (!c.config.empty()) {
      layers_.config_file = (root_ / "cli.toml").string();
      write(layers_.config_file, c.config);
    }
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.name;
    // Only the beginning is compared, because wording from the parser or the system follows. A
    // message shorter than the prefix is no problem for substr: it returns the whole text and the
    // comparison fails.
    EXPECT_EQ(loaded.error().text.substr(0, c.want_prefix.size()), c.want_prefix)
        << c.name << ": " << loaded.error().text;
  }
}

// Only the folders of the configuration in force are made: the built-in layers' folders name
// where the site file lies, and are not made when a later layer moves them.
TEST_F(Layered, MakesOnlyTheFoldersInForce) {
  struct Case {
    const char* name;
    std::string working_dir;  // layer 4
    std::string config;       // layer 5
    std::vector<std::string> made, not_made;
  };
  const std::string section = "[path." + std::string(Platform) + "]\n";
  // The second case moves a single folder: newlog is made and log is not, while conf, certs and
  // keys stay with the brand layer. In the third, the five keys from --config leave none of the
  // brand's folders in use, so not even conf may appear, although the site file was looked for
  // there.
  const Case cases[] = {
      {"no later layer", "", "", {"conf", "certs", "keys", "log"}, {"elsewhere"}},
      {"log moved by the working-directory file",
       section + "log = \"" + (root_ / "newlog").string() + "\"",
       "",
       {"conf", "certs", "keys", "newlog"},
       {"log"}},
      {"every folder moved by --config",
       "",
       section + folders("elsewhere"),
       {"elsewhere/conf", "elsewhere/certs", "elsewhere/keys", "elsewhere/log"},
       {"conf", "certs", "keys", "log"}},
  };
  for (const auto& c : cases) {
    // Folders made in the pass before would make the checks below meaningless. The list includes
    // wd, which takes the last case's working-directory file with it.
    for (const char* folder : {"conf", "certs", "keys", "log", "newlog", "elsewhere", "wd"})
      fs::remove_all(root_ / folder);
    if (!c.working_dir.empty()) write(layers_.working_dir_file, c.working_dir);
    layers_.config_file.clear();
    if (!c.config.empty()) {
      layers_.config_file = (root_ / "cli.toml").string();
      write(layers_.config_file, c.config);
    }
    auto loaded = load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
    for (const auto& folder : c.made) EXPECT_TRUE(fs::is_directory(root_ / folder)) << c.name << ": " << folder;
    for (const auto& folder : c.not_made) EXPECT_FALSE(fs::exists(root_ / folder)) << c.name << ": " << folder;
  }
}

TEST_F(Layered, SiteFileComesFromTheBuiltInFolder) {
  // The site file moves the configuration folder; the moved folder's file is not read.
  write(siteFile(), "[server]\naddress = \"site\"\n[path." + std::string(Platform) + "]\nconfig = \"" +
                        (root_ / "moved").string() + "\"");
  // A decoy: if the loader looked for the site file again after the folder had moved, the address
  // would come out as "moved".
  write(root_ / "moved" / "app.toml", "[server]\naddress = \"moved\"");
  ASSERT_TRUE(load());
  EXPECT_EQ(text("server.address"), "site");
  // The new folder does take effect as a setting; it just has no say in which files are read as
  // layers.
  EXPECT_EQ(paths_.config, (root_ / "moved").string());
}

TEST_F(Layered, BackslashesBecomeForwardSlashes) {
  // On a POSIX system a backslash is an ordinary character in a file name, so without the
  // conversion this would become one oddly named folder directly beside root_ and not the nested
  // back/slash.
  std::string win = root_.string() + "\\back\\slash";
  // Single quotes make it a TOML literal string, which keeps backslashes. Between double quotes
  // "\b" would be read as an escape.
  write(layers_.working_dir_file, "[path." + std::string(Platform) + "]\ndata = '" + win + "'");
  ASSERT_TRUE(load());
  EXPECT_EQ(paths_.data, root_.string() + "/back/slash");
  EXPECT_TRUE(fs::is_directory(root_ / "back" / "slash"));
}

TEST_F(Layered, StartUpChecksAndDecodes) {
  struct Case {
    const char* name;
    std::string brand_extra;
    std::string_view config;
    std::string want;  // empty: success
  };
  // The built-in layers have http off and https on, so the first case passes with a single
  // listener. "maybe" is fine as text and passes the merge; it fails only when the server section
  // is decoded, and the error then names the section and the key within it.
  const Case cases[] = {
      {"default layers pass the http check", "", "", ""},
      {"both listeners off", "", "[server.http]\nenable = \"false\"\n[server.https]\nenable = \"false\"",
       "must have http or https enabled"},
      {"plain http alone is enough", "", "[server.http]\nenable = \"true\"\n[server.https]\nenable = \"false\"", ""},
      {"ssl value that cannot be decoded", "[ssl]\nhost = [1]\n", "",
       "cannot unmarshal ssl: cannot decode \"host\": a list [ 1 ] is not text"},
      {"server value that cannot be decoded", "", "[server.https]\nenable = \"maybe\"",
       "cannot unmarshal server: cannot decode \"https.enable\": text \"maybe\" is not a boolean"},
      {"--config that does not exist", "", "", "loadConfig error: cannot load config: open "},
  };
  for (const auto& c : cases) {
    // Given a name so that the joined text lives until the end of the pass, beyond the NewContext
    // call that works with it.
    std::string brand = brand_ + c.brand_extra;
    layers_.brand = brand;
    layers_.config_file.clear();
    if (!c.config.empty()) {
      layers_.config_file = (root_ / "cli.toml").string();
      write(layers_.config_file, c.config);
    } else if (std::string_view(c.name) == "--config that does not exist") {
      // This case is recognised by its name, since an empty config text normally means no --config
      // at all. Here a path is set and no file is written to it.
      layers_.config_file = (root_ / "missing.toml").string();
    }
    // The listener flags of the previous case would otherwise still stand in the record.
    server_settings = {};
    auto started = NewContext(layers_);
    if (c.want.empty()) {
      EXPECT_TRUE(started) << c.name << ": " << started.error().text;
    } else {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().text.substr(0, c.want.size()), c.want) << c.name << ": " << started.error().text;
    }
  }
}

// Runs with the built-in layer and the fixture's brand layer alone, so what is checked is the
// default configuration itself. Whoever changes a default has to change it here too.
TEST_F(Layered, SettingsRecordsFromTheDefaults) {
  ASSERT_TRUE(NewContext(layers_));
  EXPECT_EQ(server_settings.address, "0.0.0.0");
  EXPECT_EQ(server_settings.cors, "*");
  EXPECT_FALSE(server_settings.developer_tools);
  EXPECT_FALSE(server_settings.http.enable);
  EXPECT_EQ(server_settings.http.port, "80");
  EXPECT_TRUE(server_settings.https.enable);
  EXPECT_EQ(server_settings.https.port, "443");
  // The file names, made full paths under the certificate and key folders by the TLS step.
  EXPECT_EQ(server_settings.https.csr_file, (root_ / "certs").string() + "/csr.pem");
  EXPECT_EQ(server_settings.https.key_file, (root_ / "keys").string() + "/key.pem");
  EXPECT_EQ(server_settings.https.cert_file, (root_ / "certs").string() + "/cert.pem");
  EXPECT_EQ(server_settings.https.tls_min_version, "TLS10");
  EXPECT_EQ(vendor_settings.vendor, "Test");
  EXPECT_EQ(path_settings.data, processData().string());

  // The variable types are the ones ReadDatabase uses for the same two keys.
  std::uint32_t port = 0;
  std::int64_t type = 0;
  ASSERT_TRUE(Merged().Get("database.port", &port));
  ASSERT_TRUE(Merged().Get("database.type", &type));
  EXPECT_EQ(port, 3306u);
  EXPECT_EQ(type, 1);

  // The outside time-and-attendance database: no host and no password of its own.
  for (const auto& [key, want] :
       std::vector<std::pair<std::string, std::string>>{{"plugins.quelmo.host", ""},
                                                        {"plugins.quelmo.port", "3306"},
                                                        {"plugins.quelmo.database", "quelmoweb"},
                                                        {"plugins.quelmo.username", "quelmoweb"},
                                                        {"plugins.quelmo.password", ""}}) {
    // Starts with a text that no key is expected to have, so the two empty values pass only if Get
    // has really written to it.
    std::string value = "unset";
    ASSERT_TRUE(Merged().Get(key, &value)) << key;
    EXPECT_EQ(value, want) << key;
  }
  // Each outside server's read waits a minute at most.
  for (const char* key : {"plugins.quelmo.read_seconds", "plugins.dravik.read_seconds"}) {
    std::int64_t seconds = 0;
    ASSERT_TRUE(Merged().Get(key, &seconds)) << key;
    EXPECT_EQ(seconds, 60) << key;
  }
}

// The start-up sequence over each edition's packed configuration box as layer 2, its folders
// moved into the test's own by a --config file.
TEST_F(Layered, StartsWithEachEditionsConfigurationBox) {
  struct Case {
    std::string edition, vendor, display_name, ssl_host;
  };
  const Case cases[] = {
      {"velmor", "Velmor", "Velmor Rurove", "https://ca.velmor.example"},
      {"pelorin", "Pelorin", "Pelorin Rurove", "https://ca.pelorin.example"},
  };
  for (const auto& c : cases) {
    // Within the loop this name hides the fixture's text() helper.
    auto text = GetConfigBox(c.edition).Find("conf/app.toml");
    ASSERT_TRUE(text) << c.edition;
    layers_.brand = *text;
    layers_.config_file = (root_ / (c.edition + ".toml")).string();
    // As the last layer this file overrides the folders named in the edition's box. The edition is
    // the prefix, so the two passes use separate trees, such as root_/velmor/conf and
    // root_/pelorin/conf.
    write(layers_.config_file, "[path." + std::string(Platform) + "]\n" + folders(c.edition));
    // Cleared so that the second edition cannot pass on what the first one left.
    vendor_settings = {};
    ssl_settings = {};
    auto started = NewContext(layers_);
    ASSERT_TRUE(started) << c.edition << ": " << started.error().text;
    EXPECT_EQ(vendor_settings.vendor, c.vendor);
    EXPECT_EQ(vendor_settings.product_display_name, c.display_name);
    EXPECT_EQ(ssl_settings.host, c.ssl_host);
    EXPECT_EQ(path_settings.config, (root_ / c.edition / "conf").string());
  }
}

// A start-up without a signing key succeeds; the key is demanded separately, by RequireTokenKey.
// It goes by the latest start-up, so each step here rewrites the file, starts again and only then
// asks.
TEST_F(Layered, TokenKeyMustBeSet) {
  ASSERT_TRUE(NewContext(layers_));
  auto missing = RequireTokenKey();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("server.token_key is not set", 0), 0u) << missing.error().text;

  write(layers_.working_dir_file, "[server]\ntoken_key = \"\"");
  ASSERT_TRUE(NewContext(layers_));
  EXPECT_FALSE(RequireTokenKey());

  // Shorter than 256 bits: refused with its length; 32 bytes are enough.
  for (const std::string& key : {std::string("x"), std::string(31, 'k')}) {
    write(layers_.working_dir_file, "[server]\ntoken_key = \"" + key + "\"");
    ASSERT_TRUE(NewContext(layers_));
    auto short_key = RequireTokenKey();
    ASSERT_FALSE(short_key) << key;
    EXPECT_EQ(short_key.error().text,
              "server.token_key is too short: an HS256 signing key needs at least 32 bytes, "
              "this one has " +
                  std::to_string(key.size()));
  }
  write(layers_.working_dir_file, "[server]\ntoken_key = \"" + std::string(32, 'k') + "\"");
  ASSERT_TRUE(NewContext(layers_));
  EXPECT_TRUE(RequireTokenKey());

  // This value has 36 bytes, 32 digits and 4 hyphens, and has to come back letter for letter:
  // neither decoded nor changed in case.
  write(layers_.working_dir_file, "[server]\ntoken_key = \"0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21\"");
  ASSERT_TRUE(NewContext(layers_));
  auto key = RequireTokenKey();
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(*key, "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21");
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// The first argument serves only to name the setting in error messages, which is why they begin
// with "a.pw".
TEST(ReadSecret, ValueEnvironmentOrFile) {
  fixtures::TempDir dir("read-secret");
  const std::string file = (dir / "pw").string();
  // The blanks in front and the line end behind have to be gone from the result, while the colon
  // inside stays.
  std::ofstream(file) << "  s3cret:file\n";
  ::setenv("READ_SECRET_TEST", "from:env", 1);
  ::unsetenv("READ_SECRET_TEST_UNSET");
  struct Case {
    std::string value, want, error;
  };
  // "plain:text" contains a colon but has neither prefix, so it stands for itself. A source that
  // cannot be read is an error and not an empty secret.
  const std::vector<Case> cases = {
      {"plain:text", "plain:text", ""},
      {"env:READ_SECRET_TEST", "from:env", ""},
      {"file:" + file, "s3cret:file", ""},
      {"env:READ_SECRET_TEST_UNSET", "", "a.pw: environment variable READ_SECRET_TEST_UNSET is not set"},
      {"file:" + file + ".none", "", "a.pw: cannot read " + file + ".none: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = ReadSecret("a.pw", c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace config
