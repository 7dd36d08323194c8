/*
 * Checks how command lines are parsed against the command tree and what the help texts say. The
 * parsing tests hand word lists, without the program's name, to Parse and compare the fields of
 * the Parsed it returns; no command action runs. Fixed tables hold the chosen cases, while a
 * recursive walk over Tree() tries the names and aliases found there, so a command added to the
 * tree is covered without a new row. The help tests compare exact text, so spelling, tabs and
 * column spacing in the tree's texts count.
 */
#include "cmd/service/cmd/root.h"

#include <gtest/gtest.h>

#include "cmd/service/cmd/tree.h"

namespace cmd {
namespace {

using Words = std::vector<std::string>;

// Aliases must come back as the command's own name, so later code can compare paths without
// knowing them: {"s", "install", "site.toml"} gives the path service, install and the one argument
// site.toml.
TEST(Parse, CommandPathsAndAliases) {
  struct Case {
    Words args;
    Words path;
    Words positional;
  };
  // A word is taken as a command only where it names a child of the command reached so far;
  // otherwise it becomes an argument. So {"help", "service", "install"} stays at help with two
  // arguments.
  const Case cases[] = {
      {{}, {}, {}},
      {{"version"}, {"version"}, {}},
      {{"v"}, {"version"}, {}},
      {{"svc", "install"}, {"service", "install"}, {}},
      {{"s", "install", "site.toml"}, {"service", "install"}, {"site.toml"}},
      {{"service", "install", "a", "b"}, {"service", "install"}, {"a", "b"}},
      {{"c", "ensure"}, {"certificate", "ensure"}, {}},
      {{"cert", "ensure"}, {"certificate", "ensure"}, {}},
      {{"t", "log"}, {"terminal", "log"}, {}},
      {{"terminal", "time"}, {"terminal", "time"}, {}},
      {{"quelmo", "l"}, {"quelmo", "log"}, {}},
      {{"sync", "l"}, {"sync", "log"}, {}},
      {{"sync", "a"}, {"sync", "all"}, {}},
      {{"quelmo", "d"}, {"quelmo", "data"}, {}},
      {{"quelmo", "i"}, {"quelmo", "identifications"}, {}},
      {{"quelmo", "ids"}, {"quelmo", "ids"}, {}},
      {{"quelmo", "dravikg"}, {"quelmo", "dravikg"}, {}},
      {{"d"}, {"developer"}, {}},
      {{"service"}, {"service"}, {}},
      {{"service", "instal"}, {"service"}, {"instal"}},  // a word below the root is an argument
      {{"service", "version"}, {"service"}, {"version"}},
      {{"version", "extra"}, {"version"}, {"extra"}},
      {{"help", "service", "install"}, {"help"}, {"service", "install"}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.args, c.positional);
    EXPECT_FALSE(p.help);
  }
}

// Every command of the tree is reached by its name and by each of its aliases.
void walk(const Command& c, const Words& names, const Words& path) {
  // `names` is the line as typed down to `c`, `path` the line expected back.
  for (const auto& child : c.children) {
    Words words = names;
    words.push_back(child.Name());
    Words canonical = path;
    canonical.push_back(child.Name());
    EXPECT_EQ(Parse(words).path, canonical);
    EXPECT_FALSE(child.short_help.empty()) << child.Name();
    // Only the last word is replaced by an alias; the commands above it keep their own names, so
    // combinations of aliases are left to the table of fixed cases.
    for (const auto& alias : child.aliases) {
      Words aliased = names;
      aliased.push_back(alias);
      EXPECT_EQ(Parse(aliased).path, canonical) << alias;
    }
    // The descent goes on with the name, not with an alias, so each child is visited once.
    walk(child, words, canonical);
  }
}

TEST(Parse, EveryCommandAndAlias) { walk(Tree(), {}, {}); }

// Each block assigns a fresh Parsed to `p`, so no flag carries over from the block before.
TEST(Parse, Flags) {
  Parsed p = Parse({"version", "--level", "Debug", "-c", "/x/app.toml"});
  EXPECT_TRUE(p.level_given);
  EXPECT_EQ(p.level, "Debug");
  EXPECT_EQ(p.config, "/x/app.toml");
  EXPECT_FALSE(p.terminal_given);

  p = Parse({"-l", "debug", "--config=a.toml", "version"});  // persistent flags before the command
  EXPECT_EQ(p.path, Words{"version"});
  EXPECT_EQ(p.level, "debug");
  EXPECT_EQ(p.config, "a.toml");

  // Parse splits "--level=" into "--level" and an empty word. Only level_given then tells an empty
  // level from one that was not given.
  p = Parse({"run", "--level="});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.level_given);
  EXPECT_EQ(p.level, "");

  p = Parse({"run", "-t"});
  EXPECT_TRUE(p.terminal_given);
  EXPECT_TRUE(p.terminal);

  // A flag set to false still counts as given: terminal_given follows the number of times the
  // option was seen, not its value.
  p = Parse({"run", "--terminal=false"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.terminal_given);
  EXPECT_FALSE(p.terminal);

  p = Parse({"cert", "ensure", "--silent"});  // persistent flag of the group
  EXPECT_EQ(p.path, (Words{"certificate", "ensure"}));
  EXPECT_TRUE(p.silent);

  // The short forms reach the same fields as the long ones, and -s works on developer as it does
  // below certificate.
  p = Parse({"developer", "-e", "-o", "-s"});
  EXPECT_TRUE(p.enable);
  EXPECT_TRUE(p.open);
  EXPECT_TRUE(p.silent);
  EXPECT_TRUE(p.enable_given);
  EXPECT_TRUE(p.open_given);

  p = Parse({"developer", "--enable=false"});  // given, with the value false
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.enable_given);
  EXPECT_FALSE(p.enable);
  EXPECT_FALSE(p.open_given);

  p = Parse({"developer"});
  EXPECT_FALSE(p.enable_given);
  EXPECT_FALSE(p.open_given);
}

TEST(Parse, Help) {
  struct Case {
    Words args;
    Words path;
  };
  // The path is filled in even when the help flag cuts parsing short, because the help shown
  // depends on it. The row with /nonexistent also shows that Parse only stores the --config value
  // and does not open the file.
  const Case cases[] = {
      {{"-h"}, {}},
      {{"--help"}, {}},
      {{"version", "-h"}, {"version"}},
      {{"svc", "--help"}, {"service"}},
      {{"service", "install", "-h"}, {"service", "install"}},
      {{"version", "--config", "/nonexistent", "--help"}, {"version"}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_TRUE(p.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.path, c.path) << ::testing::PrintToString(c.args);
  }
}

TEST(Parse, Errors) {
  struct Case {
    Words args;
    std::string want;  // empty: any text
  };
  // The text wanted for "--nosuch=1" stops before the '='. "--enable" fails on service because an
  // unknown flag is tried on the commands above, not on a sibling such as developer. The last two
  // messages are in CLI11's own words, so those rows only ask for some text.
  const Case cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"Rurove\""},
      {{"version", "--nosuch"}, "unknown flag: --nosuch"},
      {{"--nosuch=1", "version"}, "unknown flag: --nosuch"},
      {{"version", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"service", "--enable"}, "unknown flag: --enable"},  // a flag of another command
      {{"run", "--terminal=maybe"}, ""},
      {{"version", "--config"}, ""},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    if (c.want.empty()) {
      EXPECT_NE(p.error, "") << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(p.error, c.want) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(Help, Texts) {
  // An empty path asks for the root's help. Comparing rfind(text, 0) with 0 tests that the help
  // starts with the text, since the search may match at position 0 only.
  std::string root = Help({});
  EXPECT_EQ(root.rfind("Rurove is a service for managing identities.\n\n\tTo start using Rurove just use the run "
                       "command. [Rurove run].\n\tYou can check the other commands by using help and following the "
                       "instructions.\n\tWe suggest you install Rurove as a service.\n\nUsage:\n  Rurove [command]\n",
                       0),
            0u)
      << root;
  EXPECT_NE(root.find("  quelmo      Quelmo commnads for migration\n"), std::string::npos) << root;
  EXPECT_NE(root.find("  terminal    Duvivuv commnads for migration\n"), std::string::npos) << root;
  EXPECT_NE(root.find("  -l, --level string    Log level output (default \"Error\")\n"), std::string::npos) << root;
  EXPECT_NE(root.find("  -c, --config string   config file (default is app.toml)\n"), std::string::npos) << root;

  std::string install = Help({"service", "install"});
  EXPECT_EQ(install.rfind("install as a service\n\nUsage:\n  Rurove service install [config] [flags]\n", 0), 0u)
      << install;
  EXPECT_NE(install.find("Global Flags:\n"), std::string::npos);

  std::string service = Help({"service"});
  EXPECT_EQ(service.rfind("Service Command allows you to install and control the service in this executable.\n"
                          "You may need to run this command with administravive privileges.\n\n",
                          0),
            0u);
  EXPECT_NE(service.find("Aliases:\n  service, s, svc\n"), std::string::npos) << service;

  std::string ensure = Help({"certificate", "ensure"});
  EXPECT_EQ(ensure.rfind("Ensure checks root and intermediate certificates and private certificates.\n\tIf they "
                         "are not present it will install them or generate them.\n\n",
                         0),
            0u);
  // The heading and the flag are matched as one string, so --config must be the first entry below
  // "Global Flags:".
  EXPECT_NE(ensure.find("Global Flags:\n  -c, --config string"), std::string::npos) << ensure;
  EXPECT_NE(ensure.find("  -s, --silent          Fails without exiting error\n"), std::string::npos) << ensure;

  EXPECT_EQ(Help({"quelmo", "ids"}).rfind("Migrata ids quelmo.\n", 0), 0u);
  EXPECT_EQ(
      Help({"sync", "all"}).rfind("Synchronize all databases:\n\tOnly active ones.\n\tIn the order establiched.\n", 0),
      0u);
}

}  // namespace
}  // namespace cmd
