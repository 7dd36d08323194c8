// --help of a benchmark program that reads its own arguments: its usage on standard output,
// and the program ends there. The build starts every program once that way, so that a program
// the loader cannot start fails the build instead of a later run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bench {

inline void HelpIfAsked(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::printf("usage: %s %s\n", argv[0], usage);
      std::exit(0);
    }
  }
}

}  // namespace bench
