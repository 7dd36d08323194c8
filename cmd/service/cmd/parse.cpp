// The command line against the tree, through CLI11. Only this file sees the parser.
#include <deque>
#include <map>

#include <CLI/CLI.hpp>

#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/tree.h"

namespace cmd {
namespace {

struct Builder {
  Parsed& parsed;
  std::deque<std::vector<std::string>> positionals;  // stable addresses for CLI11
  std::map<const CLI::App*, std::vector<std::string>*> args_of;

  void flags(CLI::App& app, const Command& c) {
    for (const auto& f : c.flags) {
      std::string names = std::string("-") + f.shorthand + ",--" + f.name;
      if (f.name == "config")
        app.add_option(names, parsed.config, f.help);
      else if (f.name == "terminal")
        app.add_flag(names, parsed.terminal, f.help);
      else if (f.name == "level")
        app.add_option(names, parsed.level, f.help);
      else if (f.name == "silent")
        app.add_flag(names, parsed.silent, f.help);
      else if (f.name == "enable")
        app.add_flag(names, parsed.enable, f.help);
      else if (f.name == "open")
        app.add_flag(names, parsed.open, f.help);
    }
  }

  void children(CLI::App& app, const Command& c) {
    if (!c.children.empty()) app.require_subcommand(0, 1);
    for (const auto& child : c.children) {
      CLI::App* sub = app.add_subcommand(child.Name(), child.short_help);
      for (const auto& alias : child.aliases)
        if (alias != child.Name()) sub->alias(alias);
      // Flags a command does not know are tried on the commands above it: that is how the
      // persistent flags reach every descendant.
      sub->fallthrough();
      sub->set_help_flag("-h,--help", "help");
      positionals.emplace_back();
      sub->add_option("args", positionals.back(), "arguments");
      args_of[sub] = &positionals.back();
      flags(*sub, child);
      children(*sub, child);
    }
  }
};

std::string extrasText(const std::vector<std::string>& extras) {
  const std::string& first = extras.front();
  if (first.rfind("--", 0) == 0) return "unknown flag: " + first.substr(0, first.find('='));
  if (first.size() > 1 && first[0] == '-') return std::string("unknown shorthand flag: '") + first[1] + "' in " + first;
  return "unknown command \"" + first + "\" for \"" + kProgram + "\"";
}

}  // namespace

Parsed Parse(const std::vector<std::string>& args) {
  Parsed parsed;
  Builder builder{parsed, {}, {}};
  CLI::App root{Tree().short_help, kProgram};
  root.set_help_flag("-h,--help", "help");
  builder.flags(root, Tree());
  builder.children(root, Tree());

  // "--level=" gives the flag an empty value; CLI11 would read it as a flag still waiting for
  // its value, so it gets the value as a separate, empty word.
  std::vector<std::string> words;
  bool flagsEnded = false;
  for (const auto& arg : args) {
    if (arg == "--") flagsEnded = true;
    if (!flagsEnded && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=') {
      words.push_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(arg);
    }
  }
  std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 takes them last first
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    parsed.help = true;
  } catch (const CLI::ExtrasError&) {
    auto extras = root.remaining();
    parsed.error = extras.empty() ? "unexpected arguments" : extrasText(extras);
  } catch (const CLI::ParseError& e) {
    parsed.error = e.what();
  }

  const CLI::App* current = &root;
  while (!current->get_subcommands().empty()) {
    current = current->get_subcommands().front();
    parsed.path.push_back(current->get_name());
  }
  if (auto it = builder.args_of.find(current); it != builder.args_of.end()) parsed.args = *it->second;
  if (auto* t = root.get_option_no_throw("--terminal"); t != nullptr) parsed.terminal_given = t->count() > 0;
  if (auto* l = root.get_option_no_throw("--level"); l != nullptr) parsed.level_given = l->count() > 0;
  if (auto* e = current->get_option_no_throw("--enable"); e != nullptr) parsed.enable_given = e->count() > 0;
  if (auto* o = current->get_option_no_throw("--open"); o != nullptr) parsed.open_given = o->count() > 0;
  if (!parsed.error.empty()) parsed.error_path = parsed.path;
  return parsed;
}

}  // namespace cmd
