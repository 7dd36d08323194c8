/*
 * Builds the menu reply from constant tables in a single pass per request. `GetMenus` hands the
 * caller's permission map to `MenusFor`, which copies each granted entry into its section's node
 * and then keeps or drops the whole node. A reply is built from scratch and the tables never
 * change, so calls share no mutable state. `MenusFor` depends on nothing but the map, so it can be
 * tested without a dispatcher.
 */
#include "api/menus/menus.h"

#include <span>
#include <string_view>

#include "pkg/server/status.h"

namespace api::menus {
namespace {

// `id` is also the key looked up in the permission map, so renaming one changes which right shows
// the entry. The views point at string literals, which live as long as the program.
struct Entry {
  std::string_view id, xtype, model, text;
};

// `entries` borrows one of the arrays below, so those need static storage. The section's own `id`
// is not checked against the permissions.
struct Section {
  std::string_view id, text, icon;
  std::span<const Entry> entries;
};

constexpr Entry kUsers[] = {
    {"usergroups", "usergroupsbrowse", "userGroup", "menu.users.userGroups"},
    {"users", "usersbrowse", "user", "menu.users.users"},
    {"issues", "issuesbrowse", "issue", "menu.users.issues"},
};
constexpr Entry kVisits[] = {
    {"visitGroup", "", "", "menu.visits.visit_groups"},
    {"visits", "visitsbrowse", "visit", "menu.visits.visits"},
};
constexpr Entry kLogs[] = {
    {"logs", "logsbrowse", "log", "menu.logs.logs"},
    {"monitoring", "monitoringbrowse", "log", "menu.logs.monitoring"},
};
constexpr Entry kReports[] = {
    {"reportspresents", "reportspresentsbrowse", "report.Present", "menu.reports.presents"},
    {"reportssummaries", "reportssummariesbrowse", "report.Present", "menu.reports.summaries"},
};
constexpr Entry kPlugins[] = {
    {"duvivuvdatabases", "duvivuvdatabasesbrowse", "DuvivuvDatabase", "menu.plugins.duvivuv"},
    {"syncs", "syncsbrowse", "Sync", "menu.plugins.sync"},
};
constexpr Entry kConfiguration[] = {
    {"profiles", "profilesbrowse", "Profile", "menu.configuration.profile"},
    {"policyaccounts", "policyaccountsbrowse", "PolicyAccount", "menu.configuration.policyAccount"},
    {"policypasswords", "policypasswordsbrowse", "PolicyPassword", "menu.configuration.policyPassword"},
    {"policysecurities", "policysecuritiesbrowse", "PolicySecurity", "menu.configuration.policySecurity"},
    {"accesslevels", "accesslevelsbrowse", "AccessLevel", "menu.configuration.accessLevels"},
    {"devicegroups", "devicegroupsbrowse", "deviceGroup", "menu.configuration.deviceGroup"},
    {"devices", "devicesbrowse", "Device", "menu.configuration.devices"},
    {"version", "versionbrowse", "Version", "menu.configuration.about"},
};

// Sections and entries reach the reply in the order written here.
const Section kTree[] = {
    {"users-menu", "menu.users.header", "x-fa fa-users", kUsers},
    {"visit-menu", "menu.visits.header", "x-fa fa-user-circle", kVisits},
    {"log-menu", "menu.logs.header", "x-fa fa-list", kLogs},
    {"reports-menu", "menu.reports.header", "x-far fa-file-alt", kReports},
    {"plugin-menu", "menu.plugins.header", "x-fa fa-plug", kPlugins},
    {"configuration-menu", "menu.configuration.header", "x-fa fa-cogs", kConfiguration},
};

}  // namespace

Rurove::api::menus::GetMenusResponse MenusFor(const server::ApiPermissions& permissions) {
  Rurove::api::menus::GetMenusResponse reply;
  for (const Section& section : kTree) {
    Rurove::model::Menu node;
    node.set_id(std::string(section.id));
    node.set_text(std::string(section.text));
    node.set_iconcls(std::string(section.icon));
    for (const Entry& entry : section.entries) {
      if (!model::Grants(permissions, entry.id, server::kRead)) continue;
      Rurove::model::Menu* leaf = node.add_menus();
      leaf->set_id(std::string(entry.id));
      leaf->set_xtype(std::string(entry.xtype));
      leaf->set_model(std::string(entry.model));
      leaf->set_text(std::string(entry.text));
      leaf->set_selectable(true);
      leaf->set_leaf(true);
    }
    // Whether the section is wanted is known only after its entries were tried; moving the node
    // avoids copying its leaves.
    if (node.menus_size() > 0) *reply.add_menus() = std::move(node);
  }
  // Counts sections, not entries: READ on `users` and `issues` gives 1, on `users` and `logs`
  // gives 2.
  reply.set_total(reply.menus_size());
  return reply;
}

void Menus::Register(server::Dispatcher& registry) {
  const auto& service = server::ServiceOf("Rurove.api.menus.Menus");
  registry.Unary<google::protobuf::Empty, Rurove::api::menus::GetMenusResponse>(service.FindMethodByName("GetMenus"),
                                                                                &Menus::GetMenus, this);
}

grpc::Status Menus::GetMenus(server::Call& call, const google::protobuf::Empty&,
                             Rurove::api::menus::GetMenusResponse& reply) {
  // `caller` is dereferenced next, so its absence has to end the call here. It is answered as an
  // internal error, since an empty tree would look like a caller without rights.
  if (!call.caller) return server::Internal(std::string(server::kNoPermissionMap));
  reply = MenusFor(call.caller->permissions.api);
  return grpc::Status::OK;
}

}  // namespace api::menus
