// Opening a URL or file with the desktop's handler, or with a program named by the caller.
//
// The input always reaches the program as one argument of its own: the program is started
// directly (posix_spawn), never through a shell, so blanks, ';', quotes or "$(...)" in a URL are
// plain characters of that argument.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/pkg/result/result.h"

namespace launchor {

// The program that opens a URL or file with the desktop's handler. A setting, so that tests can
// point it at a recording stand-in.
extern std::string handler;  // "xdg-open"

using Result = result::Kept<void, std::string>;

struct Opener {
  std::string input;  // the URL or file to open

  // Runs the handler with the input and waits for it; fails when it cannot be started or ends
  // with a non-zero status.
  Result Run() const;
  // Starts the handler with the input without waiting; fails only when it cannot be started.
  Result Start() const;
  // The same with `program` in place of the handler.
  Result RunWith(const std::string& program) const;
  Result StartWith(const std::string& program) const;
};

// The argument vector that opens `input` with `program`: the program, then the input.
std::vector<std::string> OpenWith(const std::string& input, const std::string& program);

}  // namespace launchor
