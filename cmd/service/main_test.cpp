// The real program, started as a child process in a fresh working folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "cmd/service/cmd/root.h"
#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/config.h"
#include "pkg/config/reader.h"
#include "pkg/version/version.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;

class Program : public ::testing::Test {
 protected:
  // The program in the working folder, without input.
  fixtures::RunResult run(const std::vector<std::string>& args) {
    return fixtures::Run(RUROVE_BINARY, args, {.cwd = dir_});
  }

  // Start-up creates the folders that the brand's layer names (system folders on Linux), as
  // every start of the program does; without the rights for that it cannot get past start-up.
  // Whether they could be made here: a test that needs them skips at its top when not (a skip
  // inside this function would end this function only).
  static bool brandFolders() {
    if (!config::LoadBoxes()) {
      ADD_FAILURE() << "the built-in configuration does not load";
      return false;
    }
    config::Reader reader;
    if (!reader.Merge(*config::GetConfigBox(config::Brand).Find("conf/app.toml"), "brand")) {
      ADD_FAILURE() << "the brand's layer does not parse";
      return false;
    }
    config::PathSettings paths;
    if (!config::ConfigPaths(reader, paths)) return false;
    // Folders that another user made earlier exist here without being ours to write (a user
    // namespace's root is not the machine's): start-up writes its log and key files into them.
    for (const std::string* folder : {&paths.log, &paths.data}) {
      if (access(folder->c_str(), W_OK) != 0) return false;
    }
    return true;
  }

  fixtures::TempDir tmp_{"service_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Program, WithoutArgumentsPrintsHelp) {
  auto got = run({});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, cmd::Help({}));
  EXPECT_EQ(got.err, "");
}

TEST_F(Program, UnknownCommandExitsOne) {
  auto got = run({"nosuch"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.out, "unknown command \"nosuch\" for \"Rurove\"\n");
  EXPECT_EQ(got.err.rfind("Error: unknown command \"nosuch\" for \"Rurove\"\nUsage:\n", 0), 0u) << got.err;
}

TEST_F(Program, HelpFlagLoadsNothing) {
  // The --config file does not exist, so loading the configuration would fail.
  auto got = run({"version", "--config", "/nonexistent/app.toml", "-h"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, cmd::Help({"version"}));
}

TEST_F(Program, VersionPrintsTheBlock) {
  if (!brandFolders()) GTEST_SKIP() << "cannot create the brand's folders here";
  auto got = run({"version", "--level", "Debug"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  auto record = version::GetAppVersion();
  std::string block = "version: " + record.version() + "\n  git version: " + record.gitversion() +
                      "\n  git commit: " + record.gitcommit() +
                      "\n  built: " + version::BuildDateText(record.builddate()) + "\n";
  ASSERT_GE(got.out.size(), block.size()) << got.out;
  EXPECT_EQ(got.out.substr(got.out.size() - block.size()), block) << got.out;
}

// A configuration whose folders all lie in the working folder, as scripts/run writes it: start-up
// makes those and none of the brand's built-in (system) folders. Told only where those cannot
// exist beforehand: in the sandbox, which starts without them whatever this machine holds.
TEST_F(Program, StartUpMakesOnlyTheFoldersOfTheConfiguration) {
  if (std::getenv("RUROVE_SANDBOX") == nullptr)
    GTEST_SKIP() << "not in a mount namespace of its own (tests/sandbox could not make one here)";
  ASSERT_TRUE(config::LoadBoxes());
  config::Reader reader;
  ASSERT_TRUE(reader.Merge(*config::GetConfigBox(config::Brand).Find("conf/app.toml"), "brand"));
  config::PathSettings builtin;
  ASSERT_TRUE(config::ConfigPaths(reader, builtin, false));
  const std::vector<std::string> builtin_folders = {builtin.config, builtin.ssl_cert, builtin.ssl_key, builtin.log,
                                                    builtin.data};
  for (const auto& folder : builtin_folders) ASSERT_FALSE(fs::exists(folder)) << folder << " is there in the sandbox";

  const fs::path var = dir_ / "var";
  fs::create_directories(var);
  std::ofstream(var / "app.toml") << "[path." << config::Platform << "]\nconfig = \"" << (var / "config").string()
                                  << "\"\nsslCert = \"" << (var / "ssl").string() << "\"\nsslKey = \""
                                  << (var / "ssl").string() << "\"\nlog = \"" << (var / "log").string()
                                  << "\"\ndata = \"" << (var / "data").string() << "\"\n";
  auto got = run({"version", "--config", "var/app.toml"});
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  for (const char* folder : {"config", "ssl", "log", "data"}) EXPECT_TRUE(fs::is_directory(var / folder)) << folder;
  for (const auto& folder : builtin_folders) EXPECT_FALSE(fs::exists(folder)) << folder;
}

TEST_F(Program, MissingConfigFileStopsEveryCommand) {
  if (!brandFolders()) GTEST_SKIP() << "cannot create the brand's folders here";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "--config", "/nonexistent/app.toml"},
                                               std::vector<std::string>{"help", "-c", "/nonexistent/app.toml"},
                                               std::vector<std::string>{"service", "-c", "/nonexistent/app.toml"}}) {
    auto got = run(args);
    EXPECT_EQ(got.exit_code, 1) << args[0];
    EXPECT_NE(got.out.find("initConfig.NewContext error: loadConfig error: cannot load config: open "
                           "/nonexistent/app.toml: No such file or directory"),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.out.find("version: "), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("Usage:"), std::string::npos) << got.out;
  }
}

TEST_F(Program, RunRefusesAnEmptyTokenKey) {
  if (!brandFolders()) GTEST_SKIP() << "cannot create the brand's folders here";
  std::ofstream(dir_ / "empty.toml") << "[server]\ntoken_key = \"\"\n";
  auto got = run({"run", "--config", (dir_ / "empty.toml").string()});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(got.err.find("server.token_key is not set"), std::string::npos) << got.err;

  // With a key the action runs: here it stops at a port that cannot be listened on.
  std::ofstream(dir_ / "key.toml") << "[server]\ntoken_key = \"0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21\"\n"
                                      "[server.http]\nport = \"http\"\n";
  got = run({"run", "--config", (dir_ / "key.toml").string(), "--terminal"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err.find("token_key"), std::string::npos) << got.err;
  EXPECT_NE(got.out.find("fail to start server: listen tcp: address 0.0.0.0:http: invalid port"), std::string::npos)
      << got.out;
}

TEST_F(Program, GroupPrintsItsHelpAfterStartUp) {
  if (!brandFolders()) GTEST_SKIP() << "cannot create the brand's folders here";
  auto got = run({"svc"});
  EXPECT_EQ(got.exit_code, 0);
  std::string help = cmd::Help({"service"});
  ASSERT_GE(got.out.size(), help.size());
  EXPECT_EQ(got.out.substr(got.out.size() - help.size()), help);

  // A command's action runs after start-up too; developer without flags prints its help.
  got = run({"developer"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  help = cmd::Help({"developer"});
  ASSERT_GE(got.out.size(), help.size());
  EXPECT_EQ(got.out.substr(got.out.size() - help.size()), help);
}

// With the built-in `[log] mode = ["file"]`, the line that ends a job is on standard error too
// (plain text: a pipe is no terminal) and in the file, and the exit status stays 1; the optional
// files that are not there (the site file, the working folder's, the request and the installed
// certificate) say nothing.
TEST_F(Program, AJobsFatalLineReachesTheConsoleWithTheBuiltInLogMode) {
  // A loopback port bound and not listening: every connection to it is refused.
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));

  const fs::path var = dir_ / "var";
  std::string folders = "[path." + std::string(config::Platform) + "]\n";
  for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
    folders += std::string(key) + " = \"" + (var / key).string() + "\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings, fatal;
  };
  const Case cases[] = {
      {"version with the store down",
       {"version"},
       "[database]\ntype = 2\nhost = \"127.0.0.1\"\nport = \"" + port + "\"\n",
       "initConfig.NewContext error: setDatabase error: cannot open database: "},
      {"quelmo ids with the outside database down",
       {"quelmo", "ids"},
       "[plugins.quelmo]\nhost = \"127.0.0.1\"\nport = \"" + port +
           "\"\ndatabase = \"q\"\nusername = \"u\"\npassword = \"p\"\n",
       "can't get quelmo connection: can't migrate data: cannot open database: cannot connect to "
       "u:*****@tcp(127.0.0.1:" +
           port + ")/q: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(var);
    fs::create_directories(var);
    std::ofstream(var / "app.toml") << folders << c.settings;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", (var / "app.toml").string()});
    auto got = run(args);
    EXPECT_EQ(got.exit_code, 1) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.rfind("FATA[", 0), 0u) << got.err;
    EXPECT_EQ(got.err.find("] " + c.fatal), got.err.find(']')) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    std::ifstream in(var / "log" / "error.log");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("{\"level\":\"fatal\",\"msg\":\"" + c.fatal), std::string::npos) << file;
  }
  ::close(refusing);
}

}  // namespace
