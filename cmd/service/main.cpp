#include <string>
#include <vector>

#include "api/permissions.h"
#include "api/services.h"
#include "cmd/service/cmd/certificate.h"
#include "cmd/service/cmd/developer.h"
#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/service.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/loginstall.h"
#include "pkg/config/startup.h"
#include "pkg/rurivuruz/import.h"
#include "pkg/rurivuruz/terminal.h"
#include "pkg/server/run.h"

int main(int argc, char** argv) {
  // The desktop-start notice is for a start without arguments only.
  if (argc > 1) cmd::desktop_start_notice.clear();
  config::InstallLogger();
  cmd::SetAction("run", [](const cmd::Parsed&) {
    cmd::getService();
    // The Run job has refused an empty token key before this action runs.
    server::SetGRPCServer(api::GrpcServerFactory(config::RequireTokenKey().value(), api::StorePermissions()));
    return server::RunAction(!cmd::UnderServiceManager(), cmd::ServiceLog);
  });
  cmd::SetAction("service install", cmd::InstallAction);
  cmd::SetAction("service remove", cmd::RemoveAction);
  cmd::SetAction("service start", cmd::StartAction);
  cmd::SetAction("service stop", cmd::StopAction);
  cmd::SetAction("service restart", cmd::RestartAction);
  cmd::SetAction("developer", cmd::DeveloperAction);
  cmd::SetAction("certificate ensure", cmd::CertificateEnsure);
  cmd::SetAction("terminal time", [](const cmd::Parsed&) {
    auto store = datastore::Instance();
    if (!store) config::log.Fatal(datastore::kNotInstantiated);
    return rurivuruz::SetTimeAll(store->db()) ? 0 : 1;
  });
  cmd::SetAction("terminal log", [](const cmd::Parsed&) {
    auto store = datastore::Instance();
    if (!store) config::log.Fatal(datastore::kNotInstantiated);
    return rurivuruz::ImportLogsAll(*store) ? 0 : 1;
  });
  return cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}
