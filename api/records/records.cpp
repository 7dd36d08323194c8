/*
 * Builds one table of record services and registers the rows of a requested part with the
 * dispatcher. A row describes a service as data: its name, store functions, error texts, right
 * and, where needed, hooks or an extra method. In wraps each typed row in a closure of one common
 * type, so that rows of different records fit in one vector. Register selects the entries by part,
 * and their closures pass dispatcher, store and row on to record::Register. The table is built on
 * first use, then shared by all calls and never changed.
 */
#include "api/records/records.h"

#include <functional>
#include <utility>
#include <vector>

#include "api/plugins/connection.h"
#include "api/record/record.h"
#include "datastore/accesslevel.h"
#include "datastore/company.h"
#include "datastore/configuration.h"
#include "datastore/device.h"
#include "datastore/policy.h"
#include "datastore/store.h"
#include "datastore/workcode.h"
#include "pkg/server/workers.h"
#include "pkg/sync/factory/factory.h"

namespace api::records {
namespace {

namespace rm = Rurove::model;
using record::FamilyOps;
using record::Row;
using record::Scoping;

// A row without its record type. The part is kept beside the closure, not inside it, so that
// Register can filter entries without knowing which record each one serves.
struct Entry {
  Part part;
  std::function<void(server::Dispatcher&, std::shared_ptr<datastore::Store>)> add;
};

template <class X>
Entry In(Part part, Row<X> row) {
  // The closure owns the row. It is not mutable, so the row is const inside it and survives the
  // call; the same entry can be added again to another dispatcher with another store. The store
  // pointer is the closure's own parameter and can be moved on. std::function needs a copyable
  // closure, so whatever a Row holds has to be copyable as well.
  return {part, [row = std::move(row)](server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
            record::Register(dispatcher, std::move(store), row);
          }};
}

// A synchronisation's run happens inside the call, whatever `enabled` says.
[[nodiscard]] grpc::Status Synchronize(server::Call&, datastore::Store& store, const rm::Synchronization& sync) {
  // The run talks to the outside databases.
  const auto outside = server::Workers::WaitOutside();
  // Without a place for outside work the run is not started, and the caller gets UNAVAILABLE. The
  // result is kept in a named local, not a temporary, so that it lives until the run below has
  // ended.
  if (!outside) return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
  // Every error of the run leaves by this one path, as NOT_FOUND with the run's own text after the
  // prefix. The caller waits for the run, so OK means that it has finished without an error.
  if (auto ran = syncer::factory::FromSync(&store, sync); !ran)
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Sync Data: " + ran.error().text());
  return grpc::Status::OK;
}

// Row fields are set by name: they have to stand in the order in which Row declares them, or the
// code does not compile, and a field left out keeps its default. To add a service, add a row here
// under the part that should switch it on.
std::vector<Entry> Table() {
  std::vector<Entry> rows;
  // The company catalogues: reference data for everybody, guarded by the bits alone.
  rows.push_back(In(Part::CompanyCatalogues,
                    Row<rm::UserCompanyCategory>{
                        .service = "Rurove.api.usercompanycategories.UserCompanyCategories",
                        .store = FamilyOps<rm::UserCompanyCategory, &datastore::UserCompanyCategoryFamily>(),
                        .not_found = "UserCompanyCategory not found",
                        .export_name = "list.companyCategories",
                        .rights = {.key = "users", .list_unknown_caller = "usercompanycategory not found"},
                    }));
  // The rights key is again `users`, so one right covers the three company catalogues; the rows
  // differ only in record type, service name, store family and texts.
  rows.push_back(In(Part::CompanyCatalogues,
                    Row<rm::UserCompanyContract>{
                        .service = "Rurove.api.usercompanycontracts.UserCompanyContracts",
                        .store = FamilyOps<rm::UserCompanyContract, &datastore::UserCompanyContractFamily>(),
                        .not_found = "UserCompanyContract not found",
                        .export_name = "list.companyContracts",
                        .rights = {.key = "users", .list_unknown_caller = "usercompanycontract not found"},
                    }));
  // FamilyOps called without arguments takes the family's operations as they are. A row that needs
  // another behaviour passes a replacement, as the access levels below do for their delete.
  rows.push_back(
      In(Part::CompanyCatalogues, Row<rm::UserCompanyPlace>{
                                      .service = "Rurove.api.usercompanyplaces.UserCompanyPlaces",
                                      .store = FamilyOps<rm::UserCompanyPlace, &datastore::UserCompanyPlaceFamily>(),
                                      .not_found = "UserCompanyPlace not found",
                                      .export_name = "list.companyPlaces",
                                      .rights = {.key = "users", .list_unknown_caller = "usercompanyplace not found"},
                                  }));
  // What a person keys in at a terminal with a punch.
  rows.push_back(In(Part::WorkCodes, Row<rm::Workcode>{
                                         .service = "Rurove.api.workcodes.Workcodes",
                                         .store = FamilyOps<rm::Workcode, &datastore::WorkcodeFamily>(),
                                         .not_found = "Workcode not found",
                                         .rights = {.key = "devices"},
                                     }));
  // The policies and their sub-policies: the lock-out that the login applies is among them, so
  // no caller without the right may change it.
  rows.push_back(In(Part::Policies, Row<rm::Policy>{
                                        .service = "Rurove.api.policies.Policies",
                                        .store = FamilyOps<rm::Policy, &datastore::PolicyFamily>(),
                                        .not_found = "Policy not found",
                                        .rights = {.key = "policyaccounts"},
                                    }));
  rows.push_back(In(Part::Policies, Row<rm::PolicyAccount>{
                                        .service = "Rurove.api.policies.PolicyAccounts",
                                        .store = FamilyOps<rm::PolicyAccount, &datastore::PolicyAccountFamily>(),
                                        .not_found = "Policy account not found",
                                        .rights = {.key = "policyaccounts"},
                                    }));
  // The keys do not follow the service names: policies and account sub-policies share
  // `policyaccounts`, while password and security sub-policies share `policysecurities`. Changing
  // the right behind one key therefore changes access to two services.
  rows.push_back(In(Part::Policies, Row<rm::PolicyPassword>{
                                        .service = "Rurove.api.policies.PolicyPasswords",
                                        .store = FamilyOps<rm::PolicyPassword, &datastore::PolicyPasswordFamily>(),
                                        .not_found = "Policy password not found",
                                        .rights = {.key = "policysecurities"},
                                    }));
  rows.push_back(In(Part::Policies, Row<rm::PolicySecurity>{
                                        .service = "Rurove.api.policies.PolicySecurities",
                                        .store = FamilyOps<rm::PolicySecurity, &datastore::PolicySecurityFamily>(),
                                        .not_found = "Policy security not found",
                                        .rights = {.key = "policysecurities"},
                                    }));
  // The configuration table's rows as they are, of any type, with the passwords of connection
  // rows kept out of every reply.
  rows.push_back(
      In(Part::Configurations,
         Row<rm::Configuration>{
             .service = "Rurove.api.configurations.Configurations",
             .store = record::StoreOf(record::Functions{.list = &datastore::GetConfigurations,
                                                        .get = &datastore::GetConfiguration,
                                                        .write = &datastore::CreateOrUpdateConfiguration,
                                                        .remove = &datastore::DeleteConfiguration,
                                                        .lock = &datastore::LockConfiguration}),
             .not_found = "Configuration not found",
             .rights = {.key = "syncs"},
             .hooks = {
                 .before_write =
                     [](server::Call&, datastore::Executor&, rm::Configuration& row, const rm::Configuration* stored) {
                       // A client reads connection rows with the password blanked by the redact
                       // hook below, so a row it sends back may lack the password. The stored row
                       // is passed along so that the password can be kept. With no stored row, as
                       // for a new one, there is nothing to keep.
                       if (stored != nullptr) plugins::KeepRowPassword(row, *stored);
                       return grpc::Status::OK;
                     },
                 .redact = [](const model::Caller&, rm::Configuration& row) { plugins::BlankRowPassword(row); }},
             .no_data = "the request has no data",
         }));
  // The synchronisation definitions; a run writes people.
  rows.push_back(
      In(Part::Plugins, Row<rm::Synchronization>{
                            .service = "Rurove.api.syncs.Syncs",
                            .store = record::StoreOf(record::Functions{.list = &datastore::GetSyncs,
                                                                       .get = &datastore::GetSync,
                                                                       .write = &datastore::CreateOrUpdateSync,
                                                                       .remove = &datastore::DeleteSync}),
                            .not_found = "synchronization not found",
                            .rights = {.key = "syncs"},
                            .no_data = "the request has no data",
                            .update_without_data_looks_up = false,
                            .extra = record::Extra<rm::Synchronization>{.method = "SynchronizeSync",
                                                                        .not_found = "Sync not found",
                                                                        .run = Synchronize,
                                                                        .bit = server::kUpdate},
                            .kind = "Sync",
                        }));
  // The catalogue of access rights. The schema drops a level's assignments with it, but the
  // grants they record stay in the outside access-control system; so a level still assigned is
  // not deleted (FAILED_PRECONDITION).
  rows.push_back(In(Part::Plugins, Row<rm::AccessLevel>{
                                       .service = "Rurove.api.accesslevels.AccessLevels",
                                       .store = FamilyOps<rm::AccessLevel, &datastore::AccessLevelFamily>(
                                           {.remove = &datastore::DeleteUnassignedAccessLevel}),
                                       .not_found = "AccessLevel not found",
                                       .rights = {.key = "devices"},
                                   }));
  // The groups of terminals, paired with user groups by code.
  rows.push_back(In(Part::Plugins, Row<rm::DeviceGroup>{
                                       .service = "Rurove.api.devicegroups.DeviceGroups",
                                       .store = FamilyOps<rm::DeviceGroup, &datastore::DeviceGroupFamily>(),
                                       .not_found = "Device group not found",
                                       .export_name = "list.deviceGroups",
                                       .rights = {.key = "devicegroups"},
                                   }));
  return rows;
}

}  // namespace

// A part without rows registers nothing and reports no error. Parts already registered are not
// remembered, so a second call with the same part and dispatcher would add the same services
// again.
void Register(server::Dispatcher& dispatcher, const std::shared_ptr<datastore::Store>& store, Part part) {
  // Built on the first call, once even if threads race for it. It holds neither dispatcher nor
  // store, as both arrive as arguments, so one table serves any number of servers in a process.
  static const std::vector<Entry> table = Table();
  for (const Entry& row : table)
    if (row.part == part) row.add(dispatcher, store);
}

}  // namespace api::records
