#include <string>
#include <vector>

#include "cmd/service/cmd/root.h"
#include "pkg/config/loginstall.h"

int main(int argc, char** argv) {
  // The desktop-start notice is for a start without arguments only.
  if (argc > 1) cmd::desktop_start_notice.clear();
  config::InstallLogger();
  return cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}
