#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/accountrights/settle.h"
#include "api/authz.h"
#include "api/oauth/oauth.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/storestatus.h"
#include "api/terminals/push.h"
#include "cmd/service/cmd/certificate.h"
#include "cmd/service/cmd/developer.h"
#include "cmd/service/cmd/joblock.h"
#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/service.h"
#include "cmd/service/cmd/sync.h"
#include "datastore/bound.h"
#include "datastore/querybuilder.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/loginstall.h"
#include "pkg/config/settings.h"
#include "pkg/config/startup.h"
#include "pkg/config/tls.h"
#include "pkg/export/export.h"
#include "pkg/plugins/dravik/log/log.h"
#include "pkg/plugins/quelmo/migrate/migrate.h"
#include "pkg/plugins/vez/vez.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/import.h"
#include "pkg/rurivuruz/terminal.h"
#include "pkg/server/allocator.h"
#include "pkg/server/client_address.h"
#include "pkg/server/connections.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/listener.h"
#include "pkg/server/reply_blocks.h"
#include "pkg/server/run.h"
#include "pkg/server/runtime/gateway.h"
#include "pkg/server/status.h"
#include "pkg/server/workers.h"
#include "rurivuruz/pkg/drivers/drivers.h"

namespace {

// The store the start-up sequence opened; without one the command ends with the store's answer.
std::shared_ptr<datastore::Store> openedStore() {
  auto store = datastore::Instance();
  if (!store) config::log.Fatal(datastore::kNotInstantiated);
  return store;
}

// A job command that runs once at a time on the store: a second run waits for the first.
std::function<int(const cmd::Parsed&)> alone(std::string name, std::function<int()> job) {
  return [name = std::move(name), job = std::move(job)](const cmd::Parsed&) {
    auto lock = cmd::LockJob(*openedStore(), name);
    if (!lock) config::log.Fatal(lock.error().text);
    return job();
  };
}

// The connector to the outside access-control system ("sqlserver"), for the store's online push
// and the synchronisation runs. It trusts the server's certificate pool beside the system roots,
// so this waits for the start-up sequence, and runs before anything connects.
void registerConnectors() {
  mssql::Options options;
  if (const auto& pool = config::server_settings.https.cert_pool) options.ca_pem = pool->Pem();
  if (auto s = vez::Register(std::move(options)); !s)
    config::log.Error("cannot set up the SQL Server client: " + s.error().text());
}

// The run command: the whole object graph is built here and lives in this scope until serving
// has ended. A REST call goes listener -> router -> gateway -> dispatcher -> chain -> service;
// a gRPC call goes TLS listener -> gRPC host -> dispatcher.
int run(const cmd::Parsed&) {
  cmd::GetService();
  registerConnectors();
  const std::shared_ptr<datastore::Store> store = datastore::Instance();
  // The Run job has refused an empty token key before this action runs.
  const std::string token_key = config::RequireTokenKey().value();

  // A call without a deadline of its own gets the server's. The store's waits beneath a call end
  // at the caller's own deadline, and each after the same span otherwise (datastore::WaitBound).
  const std::chrono::seconds call_deadline{
      std::clamp<std::int64_t>(config::server_settings.call_deadline_seconds, 1, 1 << 20)};
  server::Dispatcher dispatcher(
      {.token_key = token_key,
       .rules = {api::AuthzTable().begin(), api::AuthzTable().end()},
       .permissions = api::StorePermissions(store),
       // Tokens carry the store's time (api::oauth::Oauth).
       .clock = store ? server::TokenCheck::Clock([store] { return store->clock().UnixSeconds(); })
                      : server::TokenCheck::Clock{},
       .deadline = call_deadline,
       .enter = [call_deadline](const server::Call& call) -> std::shared_ptr<void> {
         if (!call.deadline) return nullptr;
         return std::make_shared<datastore::WaitBound>(*call.deadline, call_deadline, call.requested.has_value());
       },
       .explain = api::ExplainStoreFailure});
  // The terminal service's background pushes run on this worker until the shutdown below.
  const auto terminal_pushes = std::make_shared<api::terminals::Pushes>();
  api::Register(dispatcher, {.connections = &server::GetConnections,
                             .token_key = token_key,
                             .store = store,
                             .terminal_pushes = terminal_pushes,
                             .max_credentials_per_write = static_cast<std::size_t>(std::clamp<std::int64_t>(
                                 config::server_settings.max_credentials_per_write, 0, 1 << 20))});

  // From the stop signal on, whatever still serves has a bounded time to end: the bound is
  // destroyed only after the workers and the listeners, so their waits fall under it.
  server::StopBound stop({.running = [&dispatcher] { return dispatcher.Running(); },
                          .close_store =
                              [store] {
                                if (store) store->db().close();
                              }});

  const auto& settings = config::server_settings;
  // This server's lease on what it keeps in the store for work in progress: taken before it
  // serves, renewed from a thread of its own, ended on a clean stop below; a server killed holds
  // nothing up for longer than its bound. What servers that died gave up on is settled beside
  // the start.
  std::jthread settle_left;
  if (store) {
    if (auto taken = store->TakeLease(std::chrono::seconds(std::clamp<std::int64_t>(settings.lease_seconds, 1, 3600)));
        !taken)
      config::log.Fatal(taken.error().text);
    settle_left = std::jthread([store] { api::accountrights::SettleLeft(*store); });
  }
  const auto atLeast = [](std::int64_t value, std::int64_t least) {
    return static_cast<std::size_t>(std::max(value, least));
  };
  // What one request may cost: its reply, the token form, a list's query, the exports at once.
  runtime::Mounts mounts =
      api::GatewayMounts(atLeast(settings.max_export_bytes, 0), atLeast(settings.max_reply_bytes, 0));
  mounts.form = {.fields = atLeast(settings.max_form_fields, 0), .bytes = atLeast(settings.max_form_bytes, 0)};
  datastore::SetQueryBounds({.filters = atLeast(settings.max_query_filters, 0),
                             .sorters = atLeast(settings.max_query_sorters, 0),
                             .value_bytes = atLeast(settings.max_filter_value_bytes, 0)});
  const auto few = [](std::int64_t v) { return static_cast<unsigned>(std::clamp<std::int64_t>(v, 0, 65536)); };
  exporter::SetExportBounds(few(settings.max_concurrent_exports), few(settings.max_waiting_exports),
                            std::chrono::seconds(std::clamp<std::int64_t>(settings.export_wait_seconds, 0, 1 << 30)));
  // What one client may hold of the listeners: their connections, its first request's time, the
  // replies an HTTP/2 connection keeps for it unread.
  server::ListenOptions listen;
  const auto seconds = [&](std::int64_t value, std::int64_t least) {
    return std::chrono::seconds(static_cast<std::int64_t>(atLeast(std::min<std::int64_t>(value, 1 << 30), least)));
  };
  listen.timeouts.first_request = seconds(settings.first_request_seconds, 1);
  listen.timeouts.idle = seconds(settings.idle_seconds, 1);
  listen.timeouts.refused_idle = seconds(settings.refused_idle_seconds, 1);
  listen.limits.h2_reply_buffer = atLeast(settings.max_unread_reply_bytes, 0);
  listen.limits.client_reply_buffer = atLeast(settings.max_unread_reply_bytes_per_client, 0);
  server::SetTrustedProxies(settings.trusted_proxies);
  server::KeepReplyBlocks(atLeast(settings.kept_reply_bytes, 0));
  // One pool for the calls of gRPC and REST that may block. It goes after the dispatcher, which
  // its calls use, and the listeners: the pool finishes its work before the listeners it
  // answers to are gone (they are stopped by then).
  server::Listeners listeners(0, {.per_address = atLeast(settings.connections_per_address, 0),
                                  .total = atLeast(settings.max_connections, 0),
                                  .handshakes_per_address = atLeast(settings.handshakes_per_address, 0),
                                  .handshakes = atLeast(settings.max_handshakes, 0),
                                  .new_per_second = atLeast(settings.new_connections_per_second, 0),
                                  .idle = listen.timeouts.idle,
                                  .pressed_idle = seconds(settings.pressed_idle_seconds, 1),
                                  .pressure_percent = few(settings.pressure_percent)});
  server::Workers workers;
  // A call on the workers that waits on the biometric service holds one of their slots for
  // waiting outside as long as it keeps its channel.
  rurivuruz::SetOutsideHold(server::HoldOutside);

  // Without HTTPS there is no gRPC host, and the gateway's routes answer as a failed dial.
  std::unique_ptr<server::GrpcHost> grpc;
  if (config::server_settings.https.enable) grpc = std::make_unique<server::GrpcHost>(dispatcher, &workers);

  server::RunParts parts{.listeners = listeners,
                         .gateway =
                             [&dispatcher, &mounts, &workers](const server::GatewayOptions& options) {
                               return runtime::NewGateway(&dispatcher, options, mounts, workers.Executor());
                             },
                         .grpc = grpc.get(),
                         .stop = &stop,
                         .listen = listen};
  const int code = server::RunAction(!cmd::UnderServiceManager(), cmd::ServiceLog, parts);
  // Nothing calls in any more: the waiting pushes are dropped (and named), the one at hand ends
  // after its current terminal call.
  terminal_pushes->Stop();
  if (settle_left.joinable()) settle_left.join();
  if (store) store->EndLease();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // The server's allocator is set before anything runs.
  if (argc > 1 && std::string_view(argv[1]) == "run") server::KeepThreadCachesSmall(argv);
  // The desktop-start notice is for a start without arguments only.
  if (argc > 1) cmd::desktop_start_notice.clear();
  config::InstallLogger();
  // The exporter's one Debug line per export goes to the process logger.
  exporter::SetDebugLog([](std::string_view message) { config::log.Debug(message); });
  cmd::SetAction("run", run);
  cmd::SetAction("service install", cmd::InstallAction);
  cmd::SetAction("service remove", cmd::RemoveAction);
  cmd::SetAction("service start", cmd::StartAction);
  cmd::SetAction("service stop", cmd::StopAction);
  cmd::SetAction("service restart", cmd::RestartAction);
  cmd::SetAction("developer", cmd::DeveloperAction);
  cmd::SetAction("certificate ensure", cmd::CertificateEnsure);
  cmd::SetAction("terminal time",
                 [](const cmd::Parsed&) { return rurivuruz::SetTimeAll(openedStore()->db()) ? 0 : 1; });
  cmd::SetAction("terminal log",
                 alone("terminal log", [] { return rurivuruz::ImportLogsAll(*openedStore()) ? 0 : 1; }));
  cmd::SetAction("sync all", alone("sync all", [] {
                   auto store = openedStore();
                   registerConnectors();
                   return cmd::SyncAllAction(*store);
                 }));
  cmd::SetAction("sync log", alone("sync log", [] { return cmd::SyncLogAction(*openedStore()); }));
  cmd::SetAction("quelmo data", alone("quelmo data", [] { return quelmo::migrate::DataAction(); }));
  cmd::SetAction("quelmo identifications", [](const cmd::Parsed&) { return quelmo::migrate::IdentificationsAction(); });
  cmd::SetAction("quelmo log", alone("quelmo log", [] { return quelmo::migrate::LogsAction(); }));
  cmd::SetAction("quelmo ids", [](const cmd::Parsed&) { return quelmo::migrate::IDSAction(); });
  cmd::SetAction("quelmo dravikl", alone("quelmo dravikl", [] { return dravik::log::SendLogsAction(); }));
  cmd::SetAction("quelmo dravikg", alone("quelmo dravikg", [] { return dravik::log::GenerateLogsAction(); }));
  rurivuruz::drivers::RegisterDrivers();
  return cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}
