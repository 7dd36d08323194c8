/*
 * Registers the DuvivuvDatabases service by describing it as one record::Row and handing that to
 * record::Register, so no request handling is written here. The row joins the datastore functions
 * for these records with the shared connection hooks, which keep or clear passwords, and adds one
 * extra method that passes its record to Probe.
 */
#include "api/plugins/duvivuv/databases/databases.h"

#include "api/plugins/connection.h"
#include "api/record/record.h"
#include "datastore/configuration.h"

namespace api::plugins::duvivuv::databases {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using Rurove::model::Database;
  // The four data functions are specific to this record type, while the lock is the one named for
  // configurations in general. The method name given to Probe repeats the extra method's own name,
  // so keep the two equal or failures will be reported under another name.
  record::Register(
      dispatcher, std::move(store),
      record::Row<Database>{
          .service = "Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetDuvivuvDatabases,
                                                     .get = &datastore::GetDuvivuvDatabase,
                                                     .write = &datastore::CreateOrUpdateDuvivuvDatabase,
                                                     .remove = &datastore::DeleteDuvivuvDatabase,
                                                     .lock = &datastore::LockConfiguration}),
          .not_found = "Databases not found",
          .rights = {.key = "duvivuvdatabases"},
          .hooks = ConnectionHooks(),
          .no_data = "the request has no data",
          .update_without_data_looks_up = false,
          .extra = record::Extra<Database>{.method = "TestDuvivuvDatabase",
                                           .not_found = "Databases not found",
                                           .run = [](server::Call&, datastore::Store&,
                                                     const Database& d) { return Probe(d, "TestDuvivuvDatabase"); },
                                           .bit = server::kRead},
          .kind = "DuvivuvDatabase",
      });
}

}  // namespace api::plugins::duvivuv::databases
