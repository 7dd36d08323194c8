/*
 * Builds the help and usage text of a command from the command tree. Help puts the long
 * description, or the short one if there is none, above Usage, and Usage looks the path up with
 * Find and appends its sections in a fixed order, leaving out those with nothing to show. Both
 * return an empty string for an unknown path and print nothing themselves.
 */
#include <algorithm>

#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/tree.h"

namespace cmd {
namespace {

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string commandPath(const std::vector<std::string>& path) {
  std::string out = kProgram;
  for (const auto& name : path) out += " " + name;
  return out;
}

std::string flagLeft(const FlagSpec& f) {
  std::string left = std::string("-") + f.shorthand + ", --" + f.name;
  if (!f.boolean) left += " string";
  return left;
}

std::string flagTable(const std::vector<FlagSpec>& flags) {
  std::vector<FlagSpec> sorted = flags;
  std::sort(sorted.begin(), sorted.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const auto& f : sorted) width = std::max(width, flagLeft(f).size());
  std::string out;
  for (const auto& f : sorted) {
    std::string left = flagLeft(f);
    // Pads to the widest left side plus three blanks: with a widest of 19, a side of 10 gets 12
    // blanks.
    out += "  " + left + std::string(width - left.size() + 3, ' ') + f.help;
    if (!f.boolean && !f.fallback.empty()) out += " (default \"" + f.fallback + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string Usage(const std::vector<std::string>& path) {
  const Command* c = Find(path);
  if (c == nullptr) return "";
  const std::string where = commandPath(path);
  // Keeps what follows the first word together with its blank: a use of "help [command]" gives "
  // [command]", one without a blank gives nothing.
  std::string rest = c->use.find(' ') == std::string::npos ? "" : c->use.substr(c->use.find(' '));

  std::string out = "Usage:\n";
  if (c->job != Job::Root) out += "  " + where + rest + " [flags]\n";
  if (!c->children.empty()) out += "  " + where + " [command]\n";

  if (!c->aliases.empty()) {
    out += "\nAliases:\n  " + c->Name();
    for (const auto& a : c->aliases) out += ", " + a;
    out += "\n";
  }

  if (!c->children.empty()) {
    // Pointers are sorted rather than the commands, so the shared tree keeps its order and no
    // command is copied.
    std::vector<const Command*> children;
    std::size_t width = 0;
    for (const auto& child : c->children) {
      children.push_back(&child);
      width = std::max(width, child.Name().size());
    }
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\nAvailable Commands:\n";
    for (const Command* child : children) {
      out += "  " + child->Name() + std::string(width - child->Name().size() + 1, ' ') + child->short_help + "\n";
    }
  }

  // Own flags (with the help switch), then the persistent flags of the commands above.
  std::vector<FlagSpec> local = c->flags;
  local.push_back({'h', "help", true, "help for " + (path.empty() ? std::string(kProgram) : c->Name()), "", false});
  out += "\nFlags:\n" + flagTable(local);

  std::vector<FlagSpec> inherited;
  std::vector<std::string> above = path;
  // Climbs from the parent to the root: for {"a", "b"} it visits {"a"} and then {}. An empty path
  // visits nothing. The loop counts on Find succeeding for each prefix of a found path.
  while (!above.empty()) {
    above.pop_back();
    for (const auto& f : Find(above)->flags)
      if (f.persistent) inherited.push_back(f);
  }
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagTable(inherited);

  if (!c->children.empty()) out += "\nUse \"" + where + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string Help(const std::vector<std::string>& path) {
  const Command* c = Find(path);
  if (c == nullptr) return "";
  std::string text = c->long_help.empty() ? c->short_help : c->long_help;
  // Trailing blanks and newlines are cut so that exactly one empty line separates description and
  // usage.
  return trimRight(text) + "\n\n" + Usage(path);
}

}  // namespace cmd
