#include "api/services.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/accesslevels/accesslevels.h"
#include "api/configurations/configurations.h"
#include "api/devicegroups/devicegroups.h"
#include "api/devices/devices.h"
#include "api/entityaccesslevels/entityaccesslevels.h"
#include "api/field/field.h"
#include "api/issuecomments/issuecomments.h"
#include "api/issues/issues.h"
#include "api/logs/logs.h"
#include "api/menus/menus.h"
#include "api/oauth/oauth.h"
#include "api/offered.h"
#include "api/passthrough/passthrough.h"
#include "api/plugins/duvivuv/databases/databases.h"
#include "api/plugins/duvivuv/migrations/migrations.h"
#include "api/plugins/syncs/syncs.h"
#include "api/plugins/vez/databases/databases.h"
#include "api/policies/policies.h"
#include "api/profiles/profiles.h"
#include "api/reports/reports.h"
#include "api/status/status.h"
#include "api/terminals/terminals.h"
#include "api/useraccounts/useraccounts.h"
#include "api/usercompanies/usercompanies.h"
#include "api/usercompanycategories/usercompanycategories.h"
#include "api/usercompanycontracts/usercompanycontracts.h"
#include "api/usercompanyplaces/usercompanyplaces.h"
#include "api/usergroups/usergroups.h"
#include "api/users/users.h"
#include "api/workcodes/workcodes.h"
#include "datastore/store.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/server/runtime/mux.h"

namespace api {

void Register(server::Dispatcher& dispatcher, const Services& services) {
  // In the order of the service table; each service joins here when it is built.
  //  1 Rurove.api.oauth.Oauth
  dispatcher.Keep(std::make_unique<oauth::Oauth>(services.store, services.token_key)).Register(dispatcher);
  //  2 Rurove.api.status.Status
  dispatcher
      .Keep(std::make_unique<status::Status>(services.connections ? services.connections()
                                                                  : Rurove::model::Connections()))
      .Register(dispatcher);
  //  3 Rurove.api.menus.Menus
  dispatcher.Keep(std::make_unique<menus::Menus>()).Register(dispatcher);
  //  4 Rurove.api.users.Users
  users::Register(dispatcher, services.store);
  //  5 Rurove.api.useraccounts.UserAccounts
  useraccounts::Register(dispatcher, services.store);
  //  6 Rurove.api.usercompanies.UserCompanies
  usercompanies::Register(dispatcher, services.store);
  //  7 to 9: the company catalogues.
  usercompanycategories::Register(dispatcher, services.store);
  usercompanycontracts::Register(dispatcher, services.store);
  usercompanyplaces::Register(dispatcher, services.store);
  // 10 Rurove.api.usergroups.UserGroups
  usergroups::Register(dispatcher, services.store);
  // 11 Rurove.api.workcodes.Workcodes
  workcodes::Register(dispatcher, services.store);
  // 12 Rurove.api.logs.Logs
  logs::Register(dispatcher, services.store);
  // 13 Rurove.api.profiles.Profiles
  profiles::Register(dispatcher, services.store);
  // 14 to 17: Policies, PolicyAccounts, PolicyPasswords, PolicySecurities.
  policies::Register(dispatcher, services.store);
  // 18 to 23: the contact fields, labels first.
  field::Register(dispatcher, services.store);
  // 24 Rurove.api.configurations.Configurations
  configurations::Register(dispatcher, services.store);
  // 25 Rurove.api.databases.VezDBs
  plugins::vez::databases::Register(dispatcher, services.store);
  // 26 Rurove.api.syncs.Syncs
  plugins::syncs::Register(dispatcher, services.store);
  // 27 Rurove.api.accesslevels.AccessLevels
  accesslevels::Register(dispatcher, services.store);
  // 28 Rurove.api.devicegroups.DeviceGroups
  devicegroups::Register(dispatcher, services.store);
  // 29 Rurove.api.devices.Devices
  devices::Register(dispatcher, services.store);
  // 30 Rurove.api.entityaccesslevels.EntityAccessLevels
  entityaccesslevels::Register(dispatcher, services.store);
  // 31 Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases
  plugins::duvivuv::databases::Register(dispatcher, services.store);
  // 32 Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations
  plugins::duvivuv::migrations::Register(dispatcher, services.store);
  // 33 terminals.Terminals
  terminals::Register(dispatcher, services.store, services.terminal_pushes);
  // 34 reports.Reports
  reports::Register(dispatcher, services.store);
  // 35 Rurove.api.issues.Issues
  issues::Register(dispatcher, services.store);
  // 36 Rurove.api.issuecomments.IssueComments
  issuecomments::Register(dispatcher, services.store);
  // 37 to 41: the biometric services, sharing one connection to the outside service.
  const auto biometric = rurivuruz::New("", "");
  rurivuruz::RegisterIdentifications(dispatcher, biometric, services.store);
  rurivuruz::RegisterFingerprints(dispatcher, biometric, services.store);
  rurivuruz::RegisterTags(dispatcher, biometric, services.store);
  rurivuruz::RegisterPasswords(dispatcher, biometric, services.store);
  rurivuruz::RegisterImages(dispatcher, biometric, services.store);
}

runtime::Mounts GatewayMounts(std::size_t max_export_bytes) {
  // An export file is what the client asked for, not a message relayed between two servers.
  auto reply_limit = [max_export_bytes](const google::protobuf::Message& request) -> std::size_t {
    const google::protobuf::FieldDescriptor* wanted = request.GetDescriptor()->FindFieldByName("export");
    if (wanted == nullptr || wanted->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM ||
        wanted->is_repeated() || request.GetReflection()->GetEnumValue(request, wanted) == 0)
      return runtime::kMaxMessageBytes;
    return std::min(max_export_bytes, server::kLargestReply);
  };
  return {.login = std::string(kLoginService),
          .status = std::string(kStatusService),
          .offered = {std::begin(kOfferedServices), std::end(kOfferedServices)},
          // The plugin services tell a request without a record ("the request has no data")
          // from an empty record ("{}").
          .empty_body_absent = {"Rurove.api.configurations.Configurations", "Rurove.api.syncs.Syncs",
                                "Rurove.api.databases.VezDBs", "Rurove.api.plugins.duvivuv.*"},
          .reply_limit = std::move(reply_limit),
          .form = {}};
}

}  // namespace api
