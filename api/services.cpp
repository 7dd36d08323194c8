#include "api/services.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/accountrights/named_stage.h"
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
#include "api/plugins/vez/databases/databases.h"
#include "api/profiles/profiles.h"
#include "api/records/records.h"
#include "api/reports/reports.h"
#include "api/status/status.h"
#include "api/terminals/terminals.h"
#include "api/useraccounts/useraccounts.h"
#include "api/usercompanies/usercompanies.h"
#include "api/usergroups/usergroups.h"
#include "api/users/users.h"
#include "datastore/store.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/server/runtime/mux.h"

namespace api {

void Register(server::Dispatcher& dispatcher, const Services& services) {
  // In the order of the service table. The record kinds without hooks are rows of one table
  // (api/records), registered in parts at their places.
  const std::shared_ptr<datastore::Store>& store = services.store;
  // Every method that reaches a person is judged and held by the one stage, over its rule's
  // `person` (api/authz.cpp and the rows' rights).
  dispatcher.SetNamedStage([store](server::Call& call, const server::AuthzRule& rule,
                                   const google::protobuf::Message& request,
                                   const std::function<grpc::Status()>& handler) {
    return accountrights::RunNamedStage(store.get(), call, rule, request, handler);
  });
  dispatcher.Keep(std::make_unique<oauth::Oauth>(store, services.token_key)).Register(dispatcher);
  dispatcher
      .Keep(std::make_unique<status::Status>(services.connections ? services.connections()
                                                                  : Rurove::model::Connections()))
      .Register(dispatcher);
  dispatcher.Keep(std::make_unique<menus::Menus>()).Register(dispatcher);
  users::Register(dispatcher, store);
  useraccounts::Register(dispatcher, store);
  usercompanies::Register(dispatcher, store);
  records::Register(dispatcher, store, records::Part::CompanyCatalogues);
  usergroups::Register(dispatcher, store);
  records::Register(dispatcher, store, records::Part::WorkCodes);
  logs::Register(dispatcher, store);
  profiles::Register(dispatcher, store);
  records::Register(dispatcher, store, records::Part::Policies);
  // The contact fields, labels first.
  field::Register(dispatcher, store);
  records::Register(dispatcher, store, records::Part::Configurations);
  plugins::vez::databases::Register(dispatcher, store);
  records::Register(dispatcher, store, records::Part::Plugins);
  devices::Register(dispatcher, store);
  entityaccesslevels::Register(dispatcher, store);
  plugins::duvivuv::databases::Register(dispatcher, store);
  plugins::duvivuv::migrations::Register(dispatcher, store);
  terminals::Register(dispatcher, store, services.terminal_pushes);
  reports::Register(dispatcher, store);
  issues::Register(dispatcher, store);
  issuecomments::Register(dispatcher, store);
  // The biometric services, sharing one connection to the outside service.
  const auto biometric = rurivuruz::New("", "");
  const rurivuruz::WriteBounds bounds{.max_credentials = services.max_credentials_per_write};
  rurivuruz::RegisterIdentifications(dispatcher, biometric, store, bounds);
  rurivuruz::RegisterFingerprints(dispatcher, biometric, store, bounds);
  rurivuruz::RegisterTags(dispatcher, biometric, store, bounds);
  rurivuruz::RegisterPasswords(dispatcher, biometric, store, bounds);
  rurivuruz::RegisterImages(dispatcher, biometric, store, bounds);
}

runtime::Mounts GatewayMounts(std::size_t max_export_bytes, std::size_t max_reply_bytes) {
  // An export file is what the client asked for, not a message relayed between two servers.
  auto reply_limit = [max_export_bytes, max_reply_bytes](const google::protobuf::Message& request) -> std::size_t {
    const google::protobuf::FieldDescriptor* wanted = request.GetDescriptor()->FindFieldByName("export");
    if (wanted == nullptr || wanted->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM ||
        wanted->is_repeated() || request.GetReflection()->GetEnumValue(request, wanted) == 0)
      return std::min(max_reply_bytes, server::kLargestReply);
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
