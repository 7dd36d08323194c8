// The command records of the tree: names, aliases, help texts, flags and what each one does.
#pragma once

#include <string>
#include <vector>

namespace cmd {

struct FlagSpec {
  char shorthand;    // one letter
  std::string name;  // long name without the dashes
  bool boolean;      // a switch; otherwise takes a text value
  std::string help;
  std::string fallback;  // default shown in help
  bool persistent;       // accepted by every command below
};

// What a command does once the start-up sequence has run.
enum class Job {
  Root,     // no action: prints help without loading anything
  Group,    // prints its own help
  Help,     // the automatic help command
  Version,  // prints the version block
  Run,      // serves the API
  Later,    // its action arrives with a later step of the build
};

struct Command {
  std::string use;  // first word is the name; the rest shows in usage only
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::vector<FlagSpec> flags;
  Job job = Job::Later;
  std::vector<Command> children;

  std::string Name() const { return use.substr(0, use.find(' ')); }
};

// The whole tree, built once.
const Command& Tree();

// The command at `path` (names from the root), or nullptr.
const Command* Find(const std::vector<std::string>& path);

}  // namespace cmd
