/*
 * Builds the static description of the command line and looks commands up in it. Tree() constructs
 * the whole tree on its first call through build(), which assembles each group with its children
 * and then copies the groups into the root. Find() walks that same tree by name, so the pointers
 * it returns refer to the one shared instance. Nothing here runs a command; the records only carry
 * a Job value that tells what kind of action belongs to it.
 */
#include "cmd/service/cmd/tree.h"

#include <algorithm>

#include "cmd/service/cmd/root.h"

namespace cmd {
namespace {

// Replaces each "%[1]s" in the text with the program name; text without the mark comes back
// unchanged.
std::string fill(std::string format) {
  const std::string mark = "%[1]s";
  for (auto pos = format.find(mark); pos != std::string::npos; pos = format.find(mark, pos)) {
    format.replace(pos, mark.size(), kProgram);
    // Continues behind the inserted name, so the replacement is not searched again; a name that
    // held the mark itself would otherwise loop forever.
    pos += std::char_traits<char>::length(kProgram);
  }
  return format;
}

// Makes a command without flags or children whose job is Later. Callers that need flags or another
// job set them on the returned record, as developer, run and version do.
Command leaf(std::string use, std::vector<std::string> aliases, std::string short_help, std::string long_help = "") {
  return Command{std::move(use), std::move(aliases), std::move(short_help), std::move(long_help), {}, Job::Later, {}};
}

// Children are held by value, so every command must be complete before it is put into its parent's
// list; a change to the local variable afterwards would not reach the tree.
Command build() {
  // Not persistent as it stands: developer takes it unchanged, while certificate takes a copy with
  // that field switched on.
  const FlagSpec silent{'s', "silent", true, "Fails without exiting error", "", false};

  Command root;
  root.use = kProgram;
  root.short_help = std::string(kProgram) + " is a service for managing identities";
  root.long_help = fill(
      "%[1]s is a service for managing identities.\n\n\tTo start using %[1]s just use the run command. "
      "[%[1]s run].\n\tYou can check the other commands by using help and following the instructions.\n\t"
      "We suggest you install %[1]s as a service.\n\t");
  root.job = Job::Root;
  root.flags = {
      {'c', "config", false, "config file (default is app.toml)", "", true},
      {'t', "terminal", true, "Log output to terminal", "", true},
      {'l', "level", false, "Log level output", "Error", true},
  };

  Command certificate{"certificate",
                      {"c", "cert"},
                      "Certificate command to install, remove... certificates",
                      "Certificate Command allows you to control the certificates in this executable.\n"
                      "You may need to run this command with administravive privileges.",
                      {},
                      Job::Group,
                      {}};
  // The flag sits on the group but has to be accepted by "certificate ensure" as well, hence the
  // persistent copy.
  FlagSpec persistentSilent = silent;
  persistentSilent.persistent = true;
  certificate.flags = {persistentSilent};
  certificate.children = {
      leaf("ensure", {}, "Ensure checks root and intermediate certificates and private certificates.",
           "Ensure checks root and intermediate certificates and private certificates.\n\t"
           "If they are not present it will install them or generate them."),
  };

  Command developer = leaf("developer", {"d"}, "Developer actions",
                           "Perform different actions for a developer, like activate developer tools.");
  developer.flags = {
      {'e', "enable", true, "Enable developer tools", "", false},
      {'o', "open", true, "Open developer tools", "", false},
      silent,
  };

  Command help{"help [command]",
               {},
               "Help about any command",
               std::string("Help provides help for any command in the application.\nSimply type ") + kProgram +
                   " help [path to command] for full details.",
               {},
               Job::Help,
               {}};

  Command quelmo{
      "quelmo",   {}, "Quelmo commnads for migration", "Quelmo commands for migration data, credentils, logs...", {},
      Job::Group, {}};
  quelmo.children = {
      leaf("data", {"d"}, "Migrata data from from quelmo.",
           "Migrata data from from quelmo, except credentils and logs:\n\tWorkcodes.\n\tUsers."),
      leaf("identifications", {"i"}, "Migrata all identifications from quelmo.",
           "Migrata all identifications from quelmo:\n\tFingerprints.\n\tCards.\n\tPins."),
      leaf("log", {"l"}, "Migrata logs from quelmo.",
           "Migrata logs from quelmo:\n\tCheck users number\n\tCheck if users exists.\n\tAdapt parameters.\n\t"
           "Import all logs."),
      leaf("ids", {"ids"}, "Migrata ids quelmo."),
      leaf("dravikl", {}, "Send log from quelmo to dravik."),
      leaf("dravikg", {}, "Generate logs in quelmo from dravik."),
  };

  Command run = leaf("run", {}, "Run the program from command line.");
  run.job = Job::Run;

  Command service{"service",
                  {"s", "svc"},
                  "Service command to install, uninstall, start...",
                  "Service Command allows you to install and control the service in this executable.\n"
                  "You may need to run this command with administravive privileges.",
                  {},
                  Job::Group,
                  {}};
  // Only the first word of the use text is the name, so "install [config]" is found as "install".
  // main.cpp sets actions by such names ("service install"), so a rename here needs the same
  // change there.
  service.children = {
      leaf("install [config]", {}, "install as a service"),
      leaf("remove", {}, "Remove existing service"),
      leaf("start", {}, "Start an installed service"),
      leaf("stop", {}, "Stop a running service"),
      leaf("restart", {}, "restart a service"),
  };

  Command sync{"sync", {}, "Synchronize databases.", "Synchronize active databases.", {}, Job::Group, {}};
  sync.children = {
      leaf("all", {"a"}, "Synchronize all databases.",
           "Synchronize all databases:\n\tOnly active ones.\n\tIn the order establiched."),
      leaf("log", {"l"}, "Synchronize all logs.",
           "Synchronize all logs:\n\tOnly active ones.\n\tIn the order establiched."),
  };

  Command terminal{
      "terminal", {"t"}, "Duvivuv commnads for migration", "Duvivuv commands for migration status, users, logs...", {},
      Job::Group, {}};
  terminal.children = {
      leaf("log", {}, "Import logs from devices.",
           "Import logs from devices:\n\tFrom all active devices.\n\tOnly latest logs."),
      leaf("time", {}, "Synchronize time with terminals.",
           "Synchronize time with terminals:\n\tFor all active devices.\n\tWith timezone."),
  };

  Command version = leaf("version", {"v"}, "Display version informations");
  version.job = Job::Version;

  // Copies the finished groups, in alphabetical order, under the root.
  root.children = {certificate, developer, help, quelmo, run, service, sync, terminal, version};
  return root;
}

}  // namespace

// The local static is initialised once, even with concurrent first callers, and stays unchanged
// until the process ends, so references and pointers into it remain valid.
const Command& Tree() {
  static const Command tree = build();
  return tree;
}

// Descends one level per name: {"service", "install"} goes from the root to service, then to
// install. An empty path gives the root. Aliases are not compared, so {"svc"} gives nullptr.
const Command* Find(const std::vector<std::string>& path) {
  const Command* current = &Tree();
  for (const auto& name : path) {
    auto it = std::find_if(current->children.begin(), current->children.end(),
                           [&](const Command& c) { return c.Name() == name; });
    if (it == current->children.end()) return nullptr;
    current = &*it;
  }
  return current;
}

}  // namespace cmd
