// The command tree of the program.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cmd {

// The program's name: the root command's use line, fixed at build time.
inline constexpr const char* kProgram = "Rurove";

// Shown, and then the process ends, when the desktop shell (not a console) starts the program.
// main empties it when the process has arguments.
extern std::string desktop_start_notice;

// What the parser made of a command line. Nothing has run yet.
struct Parsed {
  std::vector<std::string> path;  // command names from the root, aliases resolved: {"service", "install"}
  std::vector<std::string> args;  // positional arguments of that command
  bool help = false;              // -h/--help was given

  std::string config;           // --config
  bool terminal_given = false;  // --terminal was given, with this value:
  bool terminal = false;
  bool level_given = false;  // --level was given, with this value:
  std::string level;
  bool silent = false;        // certificate (persistent) and developer
  bool enable = false;        // developer
  bool open = false;          // developer
  bool enable_given = false;  // developer: --enable was given, whatever its value
  bool open_given = false;    // developer: --open was given, whatever its value

  std::string error;                    // parse error in the parser's words; empty when it parsed
  std::vector<std::string> error_path;  // the command the error belongs to
};

// Parses the arguments (without the program path) against the tree.
Parsed Parse(const std::vector<std::string>& args);

// The help of the command at `path`: long help (else short help), then its usage.
std::string Help(const std::vector<std::string>& path);

// The usage part of the help alone.
std::string Usage(const std::vector<std::string>& path);

// The action of a command, run after the start-up sequence; gives the exit code.
using Action = std::function<int(const Parsed&)>;

// Plugs the action of the command at `path` ("run", "service install") into the tree. A command
// without one says that it is not available yet. Called from main before Execute.
void SetAction(const std::string& path, Action action);

// Runs the command line: parse, then help or the start-up sequence and the command's action.
// Gives the process's exit code.
int Execute(const std::vector<std::string>& args);

}  // namespace cmd
