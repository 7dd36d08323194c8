#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/tree.h"
#include "cmd/service/cmd/version.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/startup.h"

namespace cmd {

std::string desktop_start_notice = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

namespace {

// Only the Windows desktop shell starts a console program without a console of its own; this
// build runs from a shell or a service manager.
bool startedFromDesktop() { return false; }

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& name : path) out += (out.empty() ? "" : " ") + name;
  return out;
}

// Runs once, after the flags are parsed and before the command's action.
void initConfig(const Parsed& parsed) {
  if (parsed.terminal_given) {
    config::logger_flags.terminal_given = true;
    config::logger_flags.terminal = parsed.terminal;
  }
  if (parsed.level_given) config::logger_flags.level = parsed.level;
  if (auto started = config::NewContext(parsed.config); !started)
    config::Fatal("initConfig.NewContext error: " + started.error().text);
}

// The automatic help command: the help of the command its words name.
int helpCommand(const std::vector<std::string>& words) {
  std::vector<std::string> path;
  const Command* current = &Tree();
  for (const auto& word : words) {
    const Command* next = nullptr;
    for (const auto& child : current->children) {
      bool alias = std::find(child.aliases.begin(), child.aliases.end(), word) != child.aliases.end();
      if (child.Name() == word || alias) next = &child;
    }
    if (next == nullptr) {
      // Like every action that returns, an unknown topic ends the program with 0.
      std::cout << "Unknown help topic \"" << joined(words) << "\"\n" << Usage({}) << std::flush;
      return 0;
    }
    current = next;
    path.push_back(next->Name());
  }
  std::cout << Help(path) << std::flush;
  return 0;
}

std::map<std::string, Action>& actions() {
  static std::map<std::string, Action> all;
  return all;
}

int notAvailable(const std::vector<std::string>& path) {
  std::cerr << "command \"" << joined(path) << "\" is not available yet" << std::endl;
  return 1;
}

int act(const Command& command, const Parsed& parsed) {
  switch (command.job) {
    case Job::Root:
    case Job::Group: std::cout << Help(parsed.path) << std::flush; return 0;
    case Job::Help: return helpCommand(parsed.args);
    case Job::Version: PrintVersion(); return 0;
    case Job::Run:
      // Serving needs the installation's own token-signing key; without one nothing may start.
      if (auto key = config::RequireTokenKey(); !key) {
        std::cerr << key.error().text << std::endl;
        config::Fatal(key.error().text);
      }
      [[fallthrough]];
    case Job::Later:
      if (auto it = actions().find(joined(parsed.path)); it != actions().end()) return it->second(parsed);
      return notAvailable(parsed.path);
  }
  return 1;
}

}  // namespace

void SetAction(const std::string& path, Action action) { actions()[path] = std::move(action); }

int Execute(const std::vector<std::string>& args) {
  if (!desktop_start_notice.empty() && startedFromDesktop()) {
    std::cout << desktop_start_notice << std::flush;
    return 1;
  }
  Parsed parsed = Parse(args);
  if (!parsed.error.empty()) {
    std::cerr << "Error: " << parsed.error << "\n" << Usage(parsed.error_path) << std::flush;
    std::cout << parsed.error << std::endl;
    return 1;
  }
  const Command* command = Find(parsed.path);
  if (command == nullptr) return 1;  // the parser only selects commands of the tree
  if (parsed.help || command->job == Job::Root) {
    std::cout << Help(parsed.path) << std::flush;
    return 0;
  }
  initConfig(parsed);
  return act(*command, parsed);
}

}  // namespace cmd
