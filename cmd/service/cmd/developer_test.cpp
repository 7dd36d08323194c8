/*
 * Runs the developer command against a throwaway config folder and checks the written file, the
 * printed text, the address and the started opener. The fixture points config::path_settings,
 * config::server_settings and launchor::handler at test values before each test; only the handler
 * is put back afterwards, so a test may change the settings freely and the next SetUp writes them
 * anew. Tests that look at output call CaptureStdout before the action and GetCapturedStdout after
 * it, in pairs.
 */
#include "cmd/service/cmd/developer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "cmd/service/cmd/root.h"
#include "launchor/launchor.h"
#include "pkg/config/settings.h"
#include "tests/fixtures/tempdir.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class Developer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "config");
    config::path_settings.config = (dir_ / "config").string();
    site_ = dir_ / "config" / "app.toml";
    saved_handler_ = launchor::handler;
    // No file of this name exists, so a test that opens something by mistake gets an error instead
    // of starting a browser.
    launchor::handler = (dir_ / "no-such-opener").string();
    config::server_settings = {};
    config::server_settings.address = "0.0.0.0";
    config::server_settings.http.port = "80";
    config::server_settings.https.enable = true;
    config::server_settings.https.port = "443";
    // A forked child shares this fixture's folder, which the parent removes; a re-run child
    // would make one of its own and end (by the fatal line's _Exit) without removing it.
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override { launchor::handler = saved_handler_; }

  void writeSite(const std::string& text, fs::perms perms) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the permissions change.
    std::ofstream(site_) << text;
    fs::permissions(site_, perms);
  }

  // Has to stand before dir_, which is initialised from it, as members are initialised in order of
  // declaration.
  fixtures::TempDir tmp_{"developer_test"};
  const fs::path dir_ = tmp_.path();
  fs::path site_;
  std::string saved_handler_;
};

TEST_F(Developer, EnableCreatesAPrivateSiteFileHoldingOnlyTheSetting) {
  CaptureStdout();
  ASSERT_TRUE(ActivateTools(true));
  EXPECT_EQ(GetCapturedStdout(), "Developer tools are enabled\n");
  toml::table written = toml::parse_file(site_.string());
  EXPECT_EQ(written, (toml::table{{"server", toml::table{{"developer_tools", true}}}})) << slurp(site_);
  EXPECT_EQ(mode(site_), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the site file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config"), fs::directory_iterator()), 1);
}

TEST_F(Developer, RewriteKeepsTheSettingsInLowerCaseAndTheFilesMode) {
  // 0640 differs from the 0600 of a new file, so the final check proves that the mode was taken
  // from the old one.
  const auto groupRead = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  writeSite(R"(# site settings
[SERVER]
Address = "10.0.0.5"   # the LAN side
token_key = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21"
developer_tools = "true"

[server.HTTP]
enable = "true"

[Database]
Password = "s3cret"
port = "3306"

[[plugins]]
Name = "one"
weights = [1, 2.5]
)",
            groupRead);
  CaptureStdout();
  ASSERT_TRUE(ActivateTools(false));
  EXPECT_EQ(GetCapturedStdout(), "Developer tools are disabled\n");

  // Keys at each depth, also inside [[plugins]], come back in lower case while values keep theirs;
  // developer_tools turns from the string "true" into the boolean false, whereas http.enable stays
  // a string.
  toml::table want{
      {"server", toml::table{{"address", "10.0.0.5"},
                             {"token_key", "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21"},
                             {"developer_tools", false},
                             {"http", toml::table{{"enable", "true"}}}}},
      {"database", toml::table{{"password", "s3cret"}, {"port", "3306"}}},
      {"plugins", toml::array{toml::table{{"name", "one"}, {"weights", toml::array{1, 2.5}}}}},
  };
  toml::table written = toml::parse_file(site_.string());
  EXPECT_EQ(written, want) << slurp(site_);
  EXPECT_EQ(mode(site_), groupRead);
}

TEST_F(Developer, SiteFileThatCannotBeUpdatedIsLeftAlone) {
  struct Case {
    std::string text;
    std::string cause;  // after "could not update developer tools: <file>: "
  };
  // The first text breaks off after the seven characters of "[server", so the parser stops at the
  // newline in column 8; the second is valid TOML, refused by updateSite because server is a
  // number.
  const Case cases[] = {
      {"[server\naddress = 1\n", "line 1, column 8: "},
      {"server = 5\n", "server is not a table"},
  };
  for (const auto& c : cases) {
    writeSite(c.text, fs::perms::owner_read | fs::perms::owner_write);
    auto done = ActivateTools(true);
    ASSERT_FALSE(done) << c.text;
    const std::string prefix = "could not update developer tools: " + site_.string() + ": " + c.cause;
    EXPECT_EQ(done.error().text.rfind(prefix, 0), 0u) << done.error().text;
    // Both failures come before writeSite, so the file must be unchanged byte for byte.
    EXPECT_EQ(slurp(site_), c.text);
  }
}

TEST_F(Developer, LinkedSiteFileIsUpdatedWhereItLives) {
  // The target lies outside the config folder, so the temporary file is made beside the target and
  // the rename does not touch the link.
  fs::path real = dir_ / "real.toml";
  std::ofstream(real) << "[log]\nlevel = \"Info\"\n";
  fs::create_symlink(real, site_);
  CaptureStdout();
  ASSERT_TRUE(ActivateTools(true));
  GetCapturedStdout();
  EXPECT_TRUE(fs::is_symlink(site_));
  EXPECT_EQ(toml::parse_file(real.string()),
            (toml::table{{"log", toml::table{{"level", "Info"}}}, {"server", toml::table{{"developer_tools", true}}}}));
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name);
  return name;
}

TEST_F(Developer, URLOfTheTLSListenerElseThePlainOne) {
  struct Case {
    std::string address;
    bool https;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", true, "https://0.0.0.0:8443"},
      {"10.1.2.3", true, "https://10.1.2.3:8443"},
      {"localhost", true, "https://" + hostName() + ":8443"},
      {"127.0.0.1", true, "https://" + hostName() + ":8443"},
      {"127.0.0.2", true, "https://127.0.0.2:8443"},
      {"localhost", false, "http://localhost:8080"},
      {"0.0.0.0", false, "http://0.0.0.0:8080"},
  };
  for (const auto& c : cases) {
    config::server_settings.address = c.address;
    config::server_settings.https.enable = c.https;
    config::server_settings.https.port = "8443";
    config::server_settings.http.enable = true;
    config::server_settings.http.port = "8080";
    EXPECT_EQ(ToolsURL().value(), c.want);
  }
}

TEST_F(Developer, OpenRefusals) {
  // Each refusal is reached by passing the checks before it: the value of open, then the setting,
  // then the start of the missing handler.
  config::server_settings.developer_tools = true;
  EXPECT_EQ(OpenTools(false).error().text, "you just set false to open tools, so not opening");
  config::server_settings.developer_tools = false;
  EXPECT_EQ(OpenTools(true).error().text, "cannot open tools because they are disabled");
  config::server_settings.developer_tools = true;
  EXPECT_EQ(OpenTools(true).error().text,
            "can't open url: cannot start " + launchor::handler + ": No such file or directory");
}

TEST_F(Developer, OpenHandsTheURLAsOneArgument) {
  // The stand-in writes its arguments into a FIFO; reading it waits for the started opener.
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path opener = dir_ / "opener";
  // Writes the argument count and then each argument after a NUL byte, so an address that got
  // split at its blanks would show as a larger count.
  std::ofstream(opener) << "#!/bin/sh\n{ printf '%s' \"$#\"; for a in \"$@\"; do printf '\\0%s' \"$a\"; done; } > '"
                        << fifo.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  launchor::handler = opener.string();

  const std::string marker = (dir_ / "marker").string();
  config::server_settings.developer_tools = true;
  // A shell would split this at the blanks and run the touch commands; the marker file would then
  // exist.
  config::server_settings.address = "my host;touch " + marker + ";$(touch " + marker + ")";
  config::server_settings.https.port = "8443";
  ASSERT_EQ(DeveloperAction(Parse({"developer", "--open"})), 0);

  // O_NONBLOCK lets the open return even if the opener has not yet opened its end; a plain open
  // would block with no time limit.
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string record;
  char buf[512];
  bool written = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Only an opener that never runs reaches this bound; it is no measure of anything.
    ASSERT_GT(poll(&p, 1, 60000), 0) << "the opener never wrote";
    // A read of 0 means that no writer has the FIFO open; written tells whether that is the end of
    // the record or the opener has yet to come.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      record.append(buf, static_cast<std::size_t>(n));
      written = true;
    } else if (n == 0 && written) {
      break;
    }
  }
  close(fd);
  EXPECT_EQ(record, std::string("1\0https://", 10) + config::server_settings.address + ":8443");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Developer, ActionPicksEnableThenOpenThenHelp) {
  CaptureStdout();
  EXPECT_EQ(DeveloperAction(Parse({"developer"})), 0);
  EXPECT_EQ(GetCapturedStdout(), Help({"developer"}));
  EXPECT_FALSE(fs::exists(site_));

  // Both flags: only --enable is acted on (an open would fail, the opener does not exist).
  CaptureStdout();
  EXPECT_EQ(DeveloperAction(Parse({"developer", "-e", "-o"})), 0);
  EXPECT_EQ(GetCapturedStdout(), "Developer tools are enabled\n");
  EXPECT_EQ(toml::parse_file(site_.string())["server"]["developer_tools"].value<bool>(), true);

  // --enable with the value false still selects enabling, and writes false.
  CaptureStdout();
  EXPECT_EQ(DeveloperAction(Parse({"d", "--enable=false", "--open"})), 0);
  EXPECT_EQ(GetCapturedStdout(), "Developer tools are disabled\n");
  EXPECT_EQ(toml::parse_file(site_.string())["server"]["developer_tools"].value<bool>(), false);
}

TEST_F(Developer, FailureEndsTheProcessUnlessSilent) {
  // The exit happens in a forked child, so the test process goes on; the failure is the refusal of
  // --open=false.
  EXPECT_EXIT(DeveloperAction(Parse({"developer", "--open=false"})), ::testing::ExitedWithCode(1), "");

  CaptureStdout();
  EXPECT_EQ(DeveloperAction(Parse({"developer", "--open", "--silent"})), 0);  // disabled; waits 5 s
  EXPECT_EQ(GetCapturedStdout(), "There has been some errors, please check the log\nWill Resume in 5 seconds\n");
}

}  // namespace
}  // namespace cmd
