/*
 * Prints the application's version record as four lines of text.
 */
#include "cmd/service/cmd/version.h"

#include <cstdio>

#include "pkg/version/version.h"

namespace cmd {

void PrintVersion() {
  auto record = version::GetAppVersion();
  std::printf("version: %s\n  git version: %s\n  git commit: %s\n  built: %s\n", record.version().c_str(),
              record.gitversion().c_str(), record.gitcommit().c_str(),
              version::BuildDateText(record.builddate()).c_str());
  // Output to a pipe or file is usually buffered, so it is pushed out here.
  std::fflush(stdout);
}

}  // namespace cmd
